// TIFF reader target: the bytes as a TIFF through imReadTiffF, once with alpha composited
// on a background and once with alpha dropped. Both reads must agree on whether the file
// is good and on its size, type and comment. A picture that reads must write as TIFF and
// read back as the same pixels and comment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_read_check.h"
#include "platform/image.h"

namespace {

Image *readTiff(const void *data, size_t size, const unsigned char *background)
{
    return fuzzimage::readBytes(data, size, [background](FILE *fp) {
        return imReadTiffF(fp, fuzzimage::kMaxPixels, background);
    });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const unsigned char background[3] = {200, 120, 40};
    Image *composited = readTiff(data, size, background);
    Image *plain = readTiff(data, size, nullptr);
    if ((composited == nullptr) != (plain == nullptr)) std::abort();
    if (plain == nullptr) return 0;
    const ImageHeader *h = plain->header;
    if (!fuzzimage::sameKind(plain, composited)) std::abort();
    fuzzimage::release(composited);

    const std::string tiff = fuzzimage::written(plain, imWriteTiffF);
    Image *again = readTiff(tiff.data(), tiff.size(), nullptr);
    if (again == nullptr || !fuzzimage::samePixels(plain, again) ||
        std::strcmp(strGet(h->comment), strGet(again->header->comment)) != 0)
        std::abort();
    fuzzimage::release(again);
    fuzzimage::release(plain);
    return 0;
}
