// What the picture-reader targets share: the bytes as a stream, an image written to
// memory, and the comparison of two images.
#ifndef POINTKIT_FUZZ_IMAGE_READ_CHECK_H
#define POINTKIT_FUZZ_IMAGE_READ_CHECK_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/image.h"

namespace fuzzimage {

// Small pictures only, so that one run stays fast and within the memory limit.
const size_t kMaxPixels = size_t{1} << 20;

// Reads `size` bytes with `read`; NULL for empty input (fmemopen refuses it on some C
// libraries). A NULL result must come with a reason.
template <typename Read>
Image *readBytes(const void *data, size_t size, Read read)
{
    if (size == 0) return nullptr;
    FILE *fp = fmemopen(const_cast<void *>(data), size, "rb");
    if (fp == nullptr) return nullptr;
    Image *im = read(fp);
    std::fclose(fp);
    if (im == nullptr && imReadError()[0] == '\0') std::abort();
    return im;
}

// The bytes `write` makes of `im`; aborts when writing fails, which a read image never may.
inline std::string written(const Image *im, int (*write)(const Image *, FILE *))
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    if (fp == nullptr) std::abort();
    const int rc = write(im, fp);
    std::fclose(fp);
    std::string out(buf, size);
    std::free(buf);
    if (rc != 0) std::abort();
    return out;
}

// True when both images have the same type, origin, size and pixels.
inline bool samePixels(const Image *a, const Image *b)
{
    const ImageHeader *ha = a->header, *hb = b->header;
    if (ha->type != hb->type || ha->width != hb->width || ha->height != hb->height ||
        ha->xbase != 0 || hb->xbase != 0 || ha->ybase != 0 || hb->ybase != 0)
        return false;
    const size_t rowBytes = static_cast<size_t>(ha->width) * (ha->type == IMAGE_COLOR ? 3 : 1);
    for (int32_t y = 0; y < ha->height; y++)
        if (std::memcmp(a->rows[y], b->rows[y], rowBytes) != 0) return false;
    return true;
}

// True when both images have the same type, size and comment: the reads of one file with
// alpha composited and with alpha dropped.
inline bool sameKind(const Image *a, const Image *b)
{
    const ImageHeader *ha = a->header, *hb = b->header;
    return ha->type == hb->type && ha->width == hb->width && ha->height == hb->height &&
           std::strcmp(strGet(ha->comment), strGet(hb->comment)) == 0;
}

inline void release(Image *im)
{
    if (im != nullptr) im_Free_(im, im->header->type);
}

} // namespace fuzzimage

#endif
