// JPEG reader target: the bytes as a JPEG through imReadJpegF. A picture that reads has
// an orientation of 0 to 8, and writes as JPEG and reads back with the same size, kind
// and comment.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image_read_check.h"
#include "platform/image.h"

namespace {

Image *readJpeg(const void *data, size_t size)
{
    return fuzzimage::readBytes(data, size,
                                [](FILE *fp) { return imReadJpegF(fp, fuzzimage::kMaxPixels); });
}

int writeJpeg(const Image *im, FILE *fp)
{
    return imWriteJpegF(im, fp, 90);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Image *im = readJpeg(data, size);
    if (im == nullptr) return 0;
    if (imReadOrientation() < 0 || imReadOrientation() > 8) std::abort();
    const ImageHeader *h = im->header;
    const std::string jpeg = fuzzimage::written(im, writeJpeg);
    Image *again = readJpeg(jpeg.data(), jpeg.size());
    if (again == nullptr || again->header->type != h->type || again->header->width != h->width ||
        again->header->height != h->height ||
        std::strcmp(strGet(h->comment), strGet(again->header->comment)) != 0)
        std::abort();
    fuzzimage::release(again);
    fuzzimage::release(im);
    return 0;
}
