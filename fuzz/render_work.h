// What the render targets share: an estimate of what one element costs to draw, so that
// a fuzz input stays small. Lines and ellipses pass cheaply over the steps whose discs miss
// the image, so their cost is a small share per step plus the pen's area inside the image
// for each disc that reaches it. Huge pens along long paths through the image still cost
// that area per step, by design, and are kept out by the budget. The targets stop adding
// elements at kWorkBudget.
#ifndef POINTKIT_FUZZ_RENDER_WORK_H
#define POINTKIT_FUZZ_RENDER_WORK_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "pointlist/mrk.h"

namespace fuzzwork {

// A scale from one byte: most give 1/32 to 7.5 pixels per unit, the last ones the values a
// caller should not pass but might.
inline float scaleOf(uint8_t b)
{
    static const float special[] = {
        0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        1e-30f, 1e30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(), 0.5f, 1.0f, 2.0f, 3.0f, 100.0f, 1000.0f,
    };
    if (b < 240) return static_cast<float>(b + 1) / 32.0f;
    return special[b - 240];
}


// A disc that covers the image costs about 150 ns per pixel natively and several times
// that under the sanitizers: about a second at most under them.
constexpr double kWorkBudget = 1e6;

// Far from the origin single-precision coordinates are spaced more than a pixel apart, so
// a disc's offsets land on the same pixel many times: up to 256 x 256 times near 2^31.
// The hits a disc may make per pixel of an image whose coordinates reach magnitude `mx`
// along x and `my` along y.
inline double hitsPerPixel(double mx, double my)
{
    auto spacing = [](double m) {
        const float f = static_cast<float>(std::fabs(m));
        return std::max(1.0, static_cast<double>(std::nextafter(f, 2 * f + 1) - f));
    };
    return spacing(mx) * spacing(my);
}

// Steps whose discs miss the image cost about this share of a drawn pixel each.
constexpr double kPassedStep = 0.01;

// The cost of one element: drawn pixels, about. The scaled values are formed as the
// driver forms them; 0 when it refuses them (not finite, or 2^24 and beyond), since a
// refusal costs nothing. `area` and `sides` (width plus height) are the image's, `hits`
// its hitsPerPixel: repeated hits on a pixel are counted along a run of offsets and
// blended at once.
inline double elemWork(const PointListElemRec &e, unsigned short type, float sx, float sy,
                       double area, double sides, double hits)
{
    const float limit = 16777216.0f;
    const float s = static_cast<float>(static_cast<double>((sx + sy) * e.size) / 2.0);
    const float x = sx * e.x1, y = sy * e.y1, x2 = sx * e.x2, y2 = sy * e.y2;
    auto ok = [&](float v) { return std::fabs(v) < limit; };  // false for NaN
    if (!ok(x) || !ok(y)) return 0;
    if (e.kind == ELEM_FILL) return type == IMAGE_BINARY ? area : 1;
    if (!std::isfinite(s)) return 0;
    const double pen = std::fabs(static_cast<double>(s)) + 2;
    const double disc = std::min(pen * pen, area * std::sqrt(hits)) + 1;
    if (e.kind == ELEM_POINT) return disc;
    if (e.kind != ELEM_LINE && e.kind != ELEM_ELLIPSE) return 0;
    if (!ok(x2) || !ok(y2)) return 0;
    // Discs that reach the image: about one per pixel of path within a pen of it, and an
    // ellipse's four quarters each cross it; near the end of an axis the steps crowd
    // together (for a flat ellipse, sqrt(2 m) of them within a pixel of the end).
    const double side = sides + 2 * pen + 4;
    if (e.kind == ELEM_ELLIPSE) {
        const double a = std::fabs(static_cast<double>(x2)), b = std::fabs(static_cast<double>(y2));
        const double m = std::max(a, b);
        const double steps = m * 1.6 + 2;
        auto nearEnd = [&](double along, double across) {
            return m * std::min(std::sqrt(2 * side / std::max(along, 1.0)),
                                side / std::max(across, 1e-9));
        };
        const double reaching = 4 * (2 * side + nearEnd(a, b) + nearEnd(b, a) + 2);
        return steps * kPassedStep + std::min(4 * steps, reaching) * disc;
    }
    const double run = std::max(std::fabs(static_cast<double>(x2) - x),
                                std::fabs(static_cast<double>(y2) - y));
    const double steps = 2 * run + 2;
    return steps * kPassedStep + std::min(steps, 4 * side) * disc;
}

} // namespace fuzzwork

#endif
