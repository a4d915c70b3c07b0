// TIFF files in memory: libtiff seeks back and forth as it reads and writes, and a stream
// (a pipe, the standard input) cannot, so the readers and writers keep the whole file here.
#ifndef POINTKIT_PLATFORM_IMAGE_TIFF_PRIVATE_H
#define POINTKIT_PLATFORM_IMAGE_TIFF_PRIVATE_H

#include <cstddef>

#include <tiffio.h>

// The bytes of a file; `data` is the caller's (allocated with malloc) and grows as libtiff
// writes past `size`. A read past the end gets what is there, so a truncated file fails
// in libtiff, cleanly.
struct TiffMemory {
    unsigned char *data;
    size_t size, capacity;
    size_t at; // where libtiff reads or writes next
};

// Opens `file` with libtiff in `mode` ("r" or "w") with `options`; NULL as TIFFClientOpenExt.
TIFF *tiff_open_memory(TiffMemory *file, const char *mode, TIFFOpenOptions *options);

#endif
