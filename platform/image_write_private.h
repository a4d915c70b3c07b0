// What the picture writers share.
#ifndef POINTKIT_PLATFORM_IMAGE_WRITE_PRIVATE_H
#define POINTKIT_PLATFORM_IMAGE_WRITE_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/image.h"

// Whether `im` is an image a writer can write: a known type, a size, rows.
bool writable(const Image *im);

// The first pixel of row `row`, counted from the image's top row.
const unsigned char *row_start(const Image *im, int64_t row);

// Packs a binary row into bits, most significant first; `drawnBit` is the bit of a
// nonzero pixel.
void pack_bits(unsigned char *out, const unsigned char *row, size_t width, int drawnBit);

// Opens `path`, runs `write(fp)`, closes, and removes the file unless everything
// succeeded; 0 or -1.
template <typename Write>
int write_file(const Image *im, const char *path, Write write)
{
    if (path == nullptr || !writable(im)) return -1;
    FILE *fp = std::fopen(path, "wb");
    if (fp == nullptr) return -1;
    int rc = write(fp);
    if (std::fclose(fp) != 0) rc = -1;
    if (rc != 0) std::remove(path);
    return rc;
}

#endif
