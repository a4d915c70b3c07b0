// What the picture readers share: the thread's error text and the pixel limit.
#ifndef POINTKIT_PLATFORM_IMAGE_READ_PRIVATE_H
#define POINTKIT_PLATFORM_IMAGE_READ_PRIVATE_H

#include <cstddef>
#include <cstdint>

#include "platform/image.h"

// Sets the text imReadError() returns, printf style (cut to fit its buffer).
void read_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Empties the error text and forgets the orientation; every read starts with it. False
// when the thread's error text cannot be had (no memory): the read then fails at once, and
// imReadError() says so.
[[nodiscard]] bool read_clear();

// Records the orientation (1 to 8) that the picture just read gives; imReadOrientation()
// returns it.
void read_orientation(int orientation);

// The limit a reader applies for the caller's `maxPixels` (0 means the default).
size_t pixel_limit(size_t maxPixels);

// True when a `width` x `height` picture fits in an image and within `limit` pixels;
// otherwise sets the error text naming the size and returns false.
bool size_acceptable(uint64_t width, uint64_t height, size_t limit);

#endif
