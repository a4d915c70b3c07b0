// One element of a rendering scaled and handed to the plotter of its kind: what the
// rendering driver, tiles and bands of rows share. Not installed.
#ifndef POINTKIT_POINTLIST_DRAW_PRIVATE_H
#define POINTKIT_POINTLIST_DRAW_PRIVATE_H

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pointlist/mrk_private.h"

namespace mrkpriv {

// Image origin and size in pixels; `fits` is false when one of them has no 32-bit value.
struct Geometry {
    int32_t xbase, ybase, width, height;
    bool fits;
};

inline bool to_int32(double d, int32_t *out)
{
    if (!(d >= INT32_MIN && d <= INT32_MAX)) return false; // NaN too
    *out = static_cast<int32_t>(d);
    return true;
}

// Each product is formed in single precision, then widened. Origins round half away from
// zero; sizes round up.
inline Geometry geometry_of(float x0, float y0, float w, float h, float sx, float sy)
{
    const double xb = static_cast<double>(x0 * sx), yb = static_cast<double>(y0 * sy);
    Geometry g{};
    g.fits = to_int32(std::trunc(xb >= 0 ? xb + 0.5 : xb - 0.5), &g.xbase) &&
             to_int32(std::trunc(yb >= 0 ? yb + 0.5 : yb - 0.5), &g.ybase) &&
             to_int32(std::ceil(static_cast<double>(w * sx)), &g.width) &&
             to_int32(std::ceil(static_cast<double>(h * sy)), &g.height);
    return g;
}

inline bool below(float v, float limit) { return std::fabs(v) < limit; } // false for NaN

// Whether a plotter can take these scaled values. Everything it reads must be finite;
// coordinates and radii stay below 2^24, where the colour line's and the ellipse's steps
// stop advancing; a binary line, stepping half a pixel, stays below 2^23 along the axis
// it walks. A pen only needs to be finite.
[[gnu::always_inline]] inline bool drawable(unsigned char kind, unsigned short type, float x,
                                           float y, float x2, float y2, float s)
{
    const bool centre = below(x, kCoordinateLimit) && below(y, kCoordinateLimit);
    if (kind == ELEM_FILL) return centre;
    if (!centre || !std::isfinite(s)) return false;
    if (kind == ELEM_POINT) return true;
    if (!below(x2, kCoordinateLimit) || !below(y2, kCoordinateLimit)) return false;
    if (kind == ELEM_ELLIPSE || type != IMAGE_BINARY) return true;
    const float dx = x2 - x, dy = y2 - y;
    if (dx == 0 && dy == 0) return true; // one disc, no walk
    if (std::fabs(dx) > std::fabs(dy)) return below(x, kBinaryLineLimit) && below(x2, kBinaryLineLimit);
    return below(y, kBinaryLineLimit) && below(y2, kBinaryLineLimit);
}

// Where one rendering's elements go, and at which scales: colour elements blend into a
// colour picture with coverage counts; everything else is drawn as a binary rendering
// draws it.
struct Drawing {
    bool blends;
    ColourCanvas colour; // when blending
    BinaryCanvas binary; // otherwise
    float sx, sy;
};

// An element's values in pixels, as the plotters take them.
struct Scaled {
    float x, y, x2, y2, s;
};

[[gnu::always_inline]] inline Scaled scaled(const PointListElemRec &elem, float sx, float sy)
{
    const unsigned char kind = elem.kind;
    // The pen: sum and product in single precision, the halving in double.
    const float sum = sx + sy;
    const float product = sum * elem.size;
    const float s = static_cast<float>(static_cast<double>(product) / 2.0);
    // Points and fills leave x2, y2 unset: read them only for lines and ellipses.
    const bool twoPairs = kind == ELEM_LINE || kind == ELEM_ELLIPSE;
    return {sx * elem.x1, sy * elem.y1, twoPairs ? sx * elem.x2 : 0, twoPairs ? sy * elem.y2 : 0, s};
}

// An element's colour, read as one word where the bytes' order allows: built from bytes
// read one by one, it is stored and read back wider, which waits for the stores.
[[gnu::always_inline]] inline ColorTriple colour_of(const PointListElemRec &elem)
{
    ColorTriple c;
    if constexpr (std::endian::native == std::endian::little) {
        static_assert(offsetof(PointListElemRec, red) == 1 && offsetof(PointListElemRec, blue) == 3);
        uint32_t word;
        std::memcpy(&word, &elem, 4); // kind, red, green, blue
        word >>= 8;
        std::memcpy(&c, &word, 3);
    } else {
        c = {elem.red, elem.green, elem.blue};
    }
    return c;
}

// One element scaled and drawn: 0 all inside, 1 when something fell outside, a fill got no
// memory or the element was refused.
[[gnu::always_inline]] inline signed char draw(const Drawing &d, const PointListElemRec &elem)
{
    const unsigned char kind = elem.kind;
    if (kind < ELEM_POINT || kind > ELEM_FILL) return 1; // refused
    const auto [x, y, x2, y2, s] = scaled(elem, d.sx, d.sy);
    if (!drawable(kind, d.blends ? IMAGE_COLOR : IMAGE_BINARY, x, y, x2, y2, s)) return 1;
    if (!d.blends) return plot_binary(d.binary, kind, x, y, x2, y2, s);
    const ColorTriple colour = colour_of(elem);
    switch (kind) {
    case ELEM_POINT: return plot_color_point(d.colour, x, y, s, colour);
    case ELEM_LINE: return plot_color_line(d.colour, x, y, x2, y2, s, colour);
    case ELEM_ELLIPSE: return plot_color_ellipse(d.colour, x, y, x2, y2, s, colour);
    default: return 0; // fills leave no trace in colour
    }
}

} // namespace mrkpriv

#endif
