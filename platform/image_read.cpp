// Reading pictures: the error text and orientation of each thread, the pixel limit, and
// imRead, which tells the formats apart by the first byte.
#include "platform/image.h"
#include "platform/image_read_private.h"
#include "platform/thread_record_private.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// Threads read pictures independently, so each keeps its own reason, in a per-thread
// record.
struct ReadError {
    char text[512];
    int orientation; // of the last picture read, 0 for none
};
using MyReadError = threadrec::ThreadRecord<ReadError>;

// Whether this thread's last read failed at once for want of its record: its reason is
// then this text. A plain word in the initial-exec model, which never allocates.
[[gnu::tls_model("initial-exec")]] thread_local bool reasonLost = false;
const char kNoMemory[] = "out of memory";

} // namespace

void read_fail(const char *format, ...)
{
    ReadError *error = MyReadError::get();
    if (error == nullptr) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->text, sizeof error->text, format, args);
    va_end(args);
}

bool read_clear()
{
    ReadError *error = MyReadError::get();
    reasonLost = error == nullptr;
    if (error == nullptr) return false;
    error->text[0] = '\0';
    error->orientation = 0;
    return true;
}

void read_orientation(int value)
{
    if (ReadError *error = MyReadError::find()) error->orientation = value;
}

int imReadOrientation(void)
{
    const ReadError *error = MyReadError::find();
    return error == nullptr ? 0 : error->orientation;
}

size_t pixel_limit(size_t maxPixels)
{
    return maxPixels == 0 ? IMAGE_DEFAULT_MAX_PIXELS : maxPixels;
}

bool size_acceptable(uint64_t width, uint64_t height, size_t limit)
{
    if (width == 0 || height == 0) {
        read_fail("picture of %llu x %llu pixels is empty", (unsigned long long)width,
                  (unsigned long long)height);
        return false;
    }
    if (width > limit / height) {
        read_fail("picture of %llu x %llu pixels is over the limit of %zu",
                  (unsigned long long)width, (unsigned long long)height, limit);
        return false;
    }
    // An image indexes its rows and columns with 32-bit signed numbers.
    if (width > INT32_MAX || height > INT32_MAX) {
        read_fail("picture of %llu x %llu pixels is too large for an image",
                  (unsigned long long)width, (unsigned long long)height);
        return false;
    }
    return true;
}

const char *imReadError(void)
{
    if (reasonLost) return kNoMemory;
    const ReadError *error = MyReadError::find();
    return error == nullptr ? "" : error->text;
}

Image *imRead(const char *path, size_t maxPixels, const unsigned char *background)
{
    if (!read_clear()) return nullptr;
    FILE *fp = path == nullptr ? stdin : std::fopen(path, "rb");
    if (fp == nullptr) {
        read_fail("cannot open %s: %s", path, std::strerror(errno));
        return nullptr;
    }
    // One byte decides; each reader checks the rest of its signature. One byte is all a
    // stream is sure to take back, and the standard input cannot be rewound.
    const int first = std::getc(fp);
    Image *im = nullptr;
    if (first == 0x89 || first == 'P' || first == 0xFF || first == 'I' || first == 'M') {
        std::ungetc(first, fp);
        if (first == 0x89) im = imReadPngF(fp, maxPixels, background);
        else if (first == 'P') im = imReadPnmF(fp, maxPixels);
        else if (first == 0xFF) im = imReadJpegF(fp, maxPixels);
        else im = imReadTiffF(fp, maxPixels, background);
    } else if (first == EOF && std::ferror(fp)) {
        read_fail("cannot read %s: %s", path == nullptr ? "the standard input" : path,
                  std::strerror(errno));
    } else {
        read_fail(first == EOF ? "empty file, not a PNG, PNM, JPEG or TIFF picture"
                               : "not a PNG, PNM, JPEG or TIFF picture");
    }
    if (path != nullptr) std::fclose(fp);
    return im;
}
