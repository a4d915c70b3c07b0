// Element renderer target: element records built from raw bytes (any kind, any float bit
// pattern, so NaN, infinities, huge, tiny and negative values) drawn by mrk_RenderElem_
// into a small binary or colour image, at any origin (negative, or at the ends of the
// 32-bit range) and any scales. Elements are drawn until their estimated cost reaches the
// budget of render_work.h.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pointlist/mrk.h"
#include "render_work.h"

namespace {

const size_t kImageBytes = 7;   // type and modes, sx, sy, width, height, xbase, ybase
const size_t kElemBytes = 25;   // kind, red, green, blue, value modes, five values

// An origin coordinate from a signed byte, for an image `length` pixels long: near 0,
// spread out, or at either end of the 32-bit range.
int32_t originOf(uint8_t b, unsigned mode, int32_t length)
{
    const int32_t v = static_cast<int8_t>(b);
    switch (mode % 4) {
    case 0: return v;
    case 1: return v * 100000;
    case 2: return INT32_MAX - length + 1 - (v < 0 ? -v : v);
    default: return INT32_MIN + (v < 0 ? -v : v);
    }
}

// A value from four bytes: the raw bit pattern, or a small multiple of 1/8 that lands
// near the image.
float valueOf(const uint8_t *p, bool raw)
{
    if (raw) {
        float f;
        std::memcpy(&f, p, sizeof f);
        return f;
    }
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<float>(v) / 8.0f;
}

PointListElemRec elemOf(const uint8_t *p)
{
    PointListElemRec e;
    // Mostly the four kinds; a set high bit keeps the byte as it is, kind or not.
    e.kind = p[0] & 0x80 ? p[0] : static_cast<unsigned char>(p[0] % 4 + 1);
    e.red = p[1];
    e.green = p[2];
    e.blue = p[3];
    const uint8_t modes = p[4];
    e.size = valueOf(p + 5, modes & 1);
    e.x1 = valueOf(p + 9, modes & 2);
    e.y1 = valueOf(p + 13, modes & 4);
    e.x2 = valueOf(p + 17, modes & 8);
    e.y2 = valueOf(p + 21, modes & 16);
    return e;
}

// Prepares the coverage image for a colour image of this geometry, or for another one:
// shifted right by half the width and up by one row, one row taller. Hits the coverage
// image cannot count are skipped.
bool startCoverage(bool other, float sx, float sy, int32_t xbase, int32_t ybase,
                   int32_t width, int32_t height)
{
    if (!other) return mrkStartRendering(IMAGE_COLOR, sx, sy, xbase, ybase, width, height) == 0;
    // xbase + width - 1 fits in 32 bits, so does xbase + width / 2.
    const int64_t x = int64_t{xbase} + width / 2, y = int64_t{ybase} - 1;
    if (y < INT32_MIN) return false;
    return mrkStartRendering(IMAGE_COLOR, sx, sy, static_cast<int32_t>(x),
                             static_cast<int32_t>(y), width, height + 1) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kImageBytes) return 0;
    const unsigned short type = data[0] % 4 == 0 ? IMAGE_GRAY  // refused by the renderer
                                : data[0] % 4 == 1 ? IMAGE_BINARY : IMAGE_COLOR;
    const unsigned mode = data[0] >> 2;
    const float sx = fuzzwork::scaleOf(data[1]), sy = fuzzwork::scaleOf(data[2]);
    const int32_t width = data[3] % 64 + 1, height = data[4] % 64 + 1;
    const int32_t xbase = originOf(data[5], mode, width);
    const int32_t ybase = originOf(data[6], mode >> 2, height);

    Image *im = im_NewOrWrap_(type, width, height, xbase, ybase, 0, 0, 0, 0);
    if (im == nullptr) std::abort();  // a small image at a valid origin
    // A colour image is drawn once a coverage image is ready (bad scales are refused
    // there): of its own geometry as the contract asks, or of another one when the top
    // bit of the first byte says so.
    const bool ready = type != IMAGE_COLOR ||
                       startCoverage((data[0] & 0x80) != 0, sx, sy, xbase, ybase, width, height);
    double work = 0;
    const double area = static_cast<double>(width) * height;
    const double hits = fuzzwork::hitsPerPixel(
        std::max(std::fabs(double(xbase)), std::fabs(double(xbase) + width)),
        std::max(std::fabs(double(ybase)), std::fabs(double(ybase) + height)));
    for (size_t at = kImageBytes; ready && at + kElemBytes <= size; at += kElemBytes) {
        PointListElemRec elem = elemOf(data + at);
        if (type != IMAGE_GRAY) {
            work += fuzzwork::elemWork(elem, type, sx, sy, area, double(width) + height, hits);
            if (work > fuzzwork::kWorkBudget) break;
        }
        const signed char r = mrk_RenderElem_(&elem, im, im->header, sx, sy);
        if (r < -1 || r > 1) std::abort();
        if (type == IMAGE_GRAY && r != -1) std::abort();
    }
    // A binary image holds only 0 and 1.
    if (type == IMAGE_BINARY) {
        // 64-bit counters: the last row or column may be INT32_MAX.
        for (int64_t y = ybase; y < int64_t{ybase} + height; y++)
            for (int64_t x = xbase; x < int64_t{xbase} + width; x++)
                if (im->rows[y][x] > 1) std::abort();
    }
    im_Free_(im, type);
    return 0;
}
