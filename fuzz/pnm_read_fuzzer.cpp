// PNM reader target: the bytes as a PNM through imReadPnmF. A picture that reads must
// write as PNM and read back as the same pixels and comment, up to empty comment lines at
// the end, of which the writer keeps at most one.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_read_check.h"
#include "platform/image.h"

namespace {

Image *readPnm(const void *data, size_t size)
{
    return fuzzimage::readBytes(data, size, [](FILE *fp) {
        return imReadPnmF(fp, fuzzimage::kMaxPixels);
    });
}

std::string withoutTrailingLineFeeds(std::string text)
{
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Image *im = readPnm(data, size);
    if (im == nullptr) return 0;
    const std::string pnm = fuzzimage::written(im, imWritePnmF);
    Image *again = readPnm(pnm.data(), pnm.size());
    if (again == nullptr || !fuzzimage::samePixels(im, again) ||
        withoutTrailingLineFeeds(strGet(im->header->comment)) !=
            withoutTrailingLineFeeds(strGet(again->header->comment)))
        std::abort();
    fuzzimage::release(again);
    fuzzimage::release(im);
    return 0;
}
