// Colour rasteriser: points, lines and ellipse outlines drawn as discs of single-pixel
// hits, each hit blended into the colour image in hue, saturation and value, weighted by
// the pixel's coverage count (hits so far in this rendering, modulo 256).
//
// Where the arithmetic says single precision, values are stored in float variables; where
// it says double, the expression is written in double and stored back. One exception, with
// the same result: a sum, difference, product or quotient of two single-precision values
// (2, 4, 60, 256 and 360 among them) that is computed in double and stored straight back
// equals the single-precision operation, since double carries more than twice the digits
// of single precision; such steps are written in single precision. Products that are
// followed by a sum are kept in statements of their own so that nothing is contracted.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/check.h"
#include "platform/image.h"
#include "platform/thread_record_private.h"
#include "pointlist/mrk_private.h"
#include "pointlist/raster_walk_private.h"

namespace mrkpriv {
namespace {

// Whether a coordinate or radius is finite and below 2^24. Plotters refuse the others:
// from there on one-pixel steps no longer advance in single precision.
bool within_limit(float v)
{
    return std::fabs(v) < kCoordinateLimit;
}

// A disc centred below kCoordinateLimit reaches no pixel with a 32-bit coordinate from an
// offset of this size on, so its loops stop here. i^2 + j^2 then still fits in 64 bits.
const int64_t kMaxOffset = (int64_t(1) << 31) + (int64_t(1) << 25);

// Both images of a plotting call, and the pixels that exist in both of them.
struct Target {
    Image *im;
    Image *counts;
    Layout layout;
    Coverage *coverage; // told which counts change, or NULL
    int64_t xlo, xhi, ylo, yhi;     // the clip: the pixels that may be hit
    int64_t fxlo, fxhi, fylo, fyhi; // the frame: a hit beyond it is reported
    bool whole;                     // the clip is the frame

    bool in_clip(double px, double py) const
    {
        return px >= double(xlo) && py >= double(ylo) && px <= double(xhi) && py <= double(yhi);
    }
    bool in_frame(double px, double py) const
    {
        return px >= double(fxlo) && py >= double(fylo) && px <= double(fxhi) && py <= double(fyhi);
    }
    Window window() const { return {{xlo, ylo, xhi, yhi}, {fxlo, fylo, fxhi, fyhi}, whole}; }

    unsigned char *pixel(int64_t x, int64_t y) const { return im->rows[y] + layout.step * x; }
    unsigned char *count(int64_t x, int64_t y) const { return counts->rows[y] + x; }
    // Pixels x0..x1 of rows y0..y1, all in the target, are about to be hit.
    void touch(int64_t x0, int64_t x1, int64_t y0, int64_t y1) const
    {
        if (coverage != nullptr) coverage->touch(x0, x1, y0, y1);
    }
    // A pixel's count came back to 0.
    void wrapped() const
    {
        if (coverage != nullptr) coverage->note_wrap();
    }
};

Target target_of(const ColourCanvas &canvas)
{
    Image *im = canvas.im, *counts = canvas.counts;
    PK_ASSERT(im != NULL);
    PK_ASSERT(counts != NULL);
    PK_ASSERT(im->header->type == IMAGE_COLOR);
    PK_ASSERT(counts->header->type == IMAGE_GRAY);
    const ImageHeader *c = im->header;
    const ImageHeader *n = counts->header;
    // A hit must find both its colour and its count; a coverage image of another
    // geometry than the colour image leaves only the pixels the two share.
    Target t;
    t.im = im;
    t.counts = counts;
    t.layout = canvas.layout;
    t.coverage = canvas.coverage;
    t.xlo = std::max<int64_t>(c->xbase, n->xbase);
    t.ylo = std::max<int64_t>(c->ybase, n->ybase);
    t.xhi = std::min<int64_t>(int64_t(c->xbase) + c->width, int64_t(n->xbase) + n->width) - 1;
    t.yhi = std::min<int64_t>(int64_t(c->ybase) + c->height, int64_t(n->ybase) + n->height) - 1;
    t.fxlo = t.xlo, t.fxhi = t.xhi, t.fylo = t.ylo, t.fyhi = t.yhi;
    if (canvas.frame != nullptr) {
        const Frame &f = *canvas.frame;
        t.fxlo = f.xlo, t.fxhi = f.xhi, t.fylo = f.ylo, t.fyhi = f.yhi;
    }
    t.whole = t.fxlo == t.xlo && t.fxhi == t.xhi && t.fylo == t.ylo && t.fyhi == t.yhi;
    return t;
}

// ---- the blend ----
//
// The arithmetic runs on four lanes at once, each lane one pixel: every step is the same
// single- or double-precision operation in every lane, and the branches of the plain
// arithmetic become selections. Four pixels of one disc blend in the time of one, and no
// branch depends on a colour. A lane gives exactly the bits of the plain arithmetic.

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef double D2 __attribute__((vector_size(16)));

inline F4 splat(float v) { return F4{v, v, v, v}; }
inline I4 splat_int(int32_t v) { return I4{v, v, v, v}; }

// a where the mask is set, else b.
inline F4 pick(I4 mask, F4 a, F4 b) { return (F4)((mask & (I4)a) | (~mask & (I4)b)); }
inline I4 pick(I4 mask, I4 a, I4 b) { return (mask & a) | (~mask & b); }

// v where the mask is set, else 0. Adding or subtracting masked(m, 360) is the plain
// arithmetic's conditional step: x + 0 and x - 0 are x for every x other than -0, which
// no hue here is.
inline F4 masked(I4 mask, F4 v) { return (F4)(mask & (I4)v); }

inline bool any(I4 mask)
{
#if defined(__SSE2__)
    return _mm_movemask_ps(__m128(mask)) != 0;
#else
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
#endif
}

// The greater and the lesser of a and b; b when either is NaN.
inline F4 max(F4 a, F4 b)
{
#if defined(__SSE2__)
    return F4(_mm_max_ps(__m128(a), __m128(b)));
#else
    return pick(a > b, a, b); // false for a NaN: b
#endif
}

inline F4 min(F4 a, F4 b)
{
#if defined(__SSE2__)
    return F4(_mm_min_ps(__m128(a), __m128(b)));
#else
    return pick(a < b, a, b); // false for a NaN: b
#endif
}

// The lanes widened to double, and back to single precision. The conversions are the
// instructions' own: a compiler must not take a lane's double for the single-precision
// value it was stored as.
inline void widen(F4 a, D2 *lo, D2 *hi)
{
#if defined(__SSE2__)
    *lo = D2(_mm_cvtps_pd(__m128(a)));
    *hi = D2(_mm_cvtps_pd(_mm_movehl_ps(__m128(a), __m128(a))));
#else
    *lo = D2{double(a[0]), double(a[1])};
    *hi = D2{double(a[2]), double(a[3])};
#endif
}

inline F4 narrow(D2 lo, D2 hi)
{
#if defined(__SSE2__)
    return F4(_mm_movelh_ps(_mm_cvtpd_ps(__m128d(lo)), _mm_cvtpd_ps(__m128d(hi))));
#else
    return F4{float(lo[0]), float(lo[1]), float(hi[0]), float(hi[1])};
#endif
}

struct Hsv {
    float h, s, v;
};

struct Hsv4 {
    F4 h, s, v;
};

// byte / 255.0 in single precision, for every byte.
struct UnitTable {
    float v[256];
    constexpr UnitTable() : v()
    {
        for (int i = 0; i < 256; i++) v[i] = static_cast<float>(i / 255.0);
    }
};
constexpr UnitTable kUnit;

// Hue in degrees (-1 for a grey), saturation and value in 0..1, of the colours whose
// channels are r, g and b (bytes / 255.0). byte / 255.0 grows with the byte, so the
// channel equal to the greatest is the byte equal to the greatest.
inline Hsv4 to_hsv(F4 r, F4 g, F4 b)
{
    const F4 hi = max(r, max(g, b));
    const F4 lo = min(r, min(g, b));
    const F4 delta = hi - lo;
    Hsv4 out;
    out.v = hi;
    out.s = delta / max(hi, splat(FLT_MIN)); // black: 0 / FLT_MIN, which is 0
    const I4 redTop = r == hi;
    const I4 greenTop = ~redTop & (g == hi);
    const F4 q = pick(redTop, g - b, pick(greenTop, b - r, r - g)) / delta;
    // q, 2.0 + q or 4.0 + q; 0 + q is q, as q is not -0 (x - x is +0).
    const F4 sixth = masked(greenTop, splat(2)) + masked(~redTop & ~greenTop, splat(4));
    F4 h = sixth + q;
    h = h * 60.0f;
    h = h + masked(h < 0, splat(360));
    out.h = pick(out.s == 0, splat(-1), h);
    return out;
}

Hsv to_hsv(ColorTriple c)
{
    const Hsv4 h = to_hsv(splat(kUnit.v[c.red]), splat(kUnit.v[c.green]), splat(kUnit.v[c.blue]));
    return {h.h[0], h.s[0], h.v[0]};
}

// hsv_to_rgb's arithmetic, one colour. floor of a hue's sixth that is not below 0 is its
// truncation, which needs no call.
inline void to_rgb(float *red, float *green, float *blue, float hue, float sat, float value)
{
    if (sat == 0) {
        *red = *green = *blue = value;
        return;
    }
    if (hue >= 360) hue = hue - 360.0;
    const float h6 = hue / 60.0;
    const double whole = h6 >= 0 && h6 < 6 ? double(static_cast<int>(h6)) : std::floor(double(h6));
    const float f = h6 - whole;
    // Only 0..5 are sectors; anything else (a NaN included) must not reach the int.
    const int sector = whole >= 0 && whole < 6 ? static_cast<int>(whole) : -1;
    const float sf = sat * f;
    const double sg = sat * (1.0 - f);
    const float p = value * (1.0 - sat);
    const float q = value * (1.0 - sf);
    const float tt = value * (1.0 - sg);
    switch (sector) {
    case 0: *red = value; *green = tt; *blue = p; break;
    case 1: *red = q; *green = value; *blue = p; break;
    case 2: *red = p; *green = value; *blue = tt; break;
    case 3: *red = p; *green = q; *blue = value; break;
    case 4: *red = tt; *green = p; *blue = value; break;
    case 5: *red = value; *green = p; *blue = q; break;
    default: PK_ASSERT(0);
    }
}

// The same on four lanes. For a hue in 0..360 the sixth's floor is its truncation and
// its fraction is exact in single precision; a lane whose sixth lies outside 0..6 (hues
// from 360 on among them; the blend makes none) takes the path of one colour, which
// wraps, floors or asserts.
inline void to_rgb(F4 *red, F4 *green, F4 *blue, F4 hue, F4 sat, F4 value)
{
    const I4 grey = sat == 0;
    const F4 h6 = hue / 60.0f;
    const I4 inRange = (h6 >= 0) & (h6 < 6);
    // A lane out of range takes whatever the conversion gives: its colour is replaced below.
#if defined(__SSE2__)
    const I4 sector = I4(_mm_cvttps_epi32(__m128(h6)));
#else
    const I4 sector = __builtin_convertvector(masked(inRange, h6), I4);
#endif
    const F4 f = h6 - __builtin_convertvector(sector, F4);
    const F4 sf = sat * f;
    // 1 - sat and what follows are not single-precision operands: these stay in double.
    D2 vLo, vHi, sLo, sHi, sfLo, sfHi, fLo, fHi;
    widen(value, &vLo, &vHi);
    widen(sat, &sLo, &sHi);
    widen(sf, &sfLo, &sfHi);
    widen(f, &fLo, &fHi);
    const D2 one = {1.0, 1.0};
    const F4 p = narrow(vLo * (one - sLo), vHi * (one - sHi));
    const F4 q = narrow(vLo * (one - sfLo), vHi * (one - sfHi));
    const F4 t = narrow(vLo * (one - sLo * (one - fLo)), vHi * (one - sHi * (one - fHi)));
    // Each channel is value, p, or q in odd sectors and t in even ones.
    const I4 s0 = sector == 0, s1 = sector == 1, s2 = sector == 2;
    const I4 s3 = sector == 3, s4 = sector == 4, s5 = sector == 5;
    const F4 mid = pick((sector & 1) != 0, q, t);
    *red = pick(grey | s0 | s5, value, pick(s1 | s4, mid, p));
    *green = pick(grey | s1 | s2, value, pick(s0 | s3, mid, p));
    *blue = pick(grey | s3 | s4, value, pick(s2 | s5, mid, p));
    const I4 odd = ~grey & ~inRange;
    if (any(odd)) {
        for (int k = 0; k < 4; k++) {
            if (!odd[k]) continue;
            float r, g, b;
            to_rgb(&r, &g, &b, hue[k], sat[k], value[k]);
            (*red)[k] = r, (*green)[k] = g, (*blue)[k] = b;
        }
    }
}

// Channels in 0..1 as bytes: times 256 (so 1.0 clamps to 255), halves away from zero.
// Below 0 (and NaN) the rounded value is at most 0, which clamps to 0.
inline I4 to_byte(F4 channel)
{
    const F4 x = channel * splat(256.0f);
    // From 0.5 to 255, x + 0.5 truncates to x rounded half up: the sum is exact unless it
    // reaches the next power of two, where rounding stays on or above it (a comparison
    // with the whole part plus one for a fraction of a half or more agrees for every
    // single-precision value from 0.5 to 255). From 255 on the byte is 255; below 0.5,
    // where the sum may round up to 1, and for a NaN, it is 0.
    const I4 low = ~I4(x >= 0.5f), high = x >= 255.0f;
#if defined(__SSE2__)
    const I4 whole = I4(_mm_cvttps_epi32(__m128(x + 0.5f))); // any value converts
#else
    const I4 whole = __builtin_convertvector(pick(low | high, splat(0), x) + 0.5f, I4);
#endif
    return pick(high, splat_int(255), whole & ~low);
}

// The hits of one element: its colour, in HSV too, with its hue raised and lowered by
// 360 for the wrap; and the colours a pixel takes over the 256 hits that follow a hit
// made at count 0, which sets the colour itself. They are the same for every pixel, so
// many hits on one pixel blend at once. Made as far as needed.
struct Ink {
    ColorTriple color;
    Hsv hsv;
    float hueUp, hueDown;
    bool cycles;            // the cycle may be made as far as hits need it
    int known;              // cycle[0..known-1] are made
    ColorTriple cycle[256]; // cycle[k]: the colour after the hit made at count k
};

// Makes `ink` the ink of `color`, its cycle not yet made.
void make_ink(Ink &ink, ColorTriple color)
{
    ink.color = color;
    ink.hsv = to_hsv(color);
    ink.hueUp = ink.hsv.h + 360.0;
    ink.hueDown = ink.hsv.h - 360.0;
    ink.cycles = false;
    ink.known = 0;
}

Ink ink_of(ColorTriple color)
{
    Ink ink;
    make_ink(ink, color);
    return ink;
}

// What a hit of `ink` makes of four colours with channels r, g, b (bytes / 255.0), hit
// count (0..255) times before: combine, lane by lane, as bytes.
inline void blend(F4 r, F4 g, F4 b, I4 count, const Ink &ink, I4 *outR, I4 *outG, I4 *outB)
{
    const Hsv4 o = to_hsv(r, g, b);
    const F4 hn = splat(ink.hsv.h);
    const I4 up = (o.h - hn) > 180;
    const I4 down = ~up & ((hn - o.h) > 180);
    // hn + 360 and hn - 360 as the plain arithmetic makes them, once per ink.
    const F4 hue = pick(up, splat(ink.hueUp), pick(down, splat(ink.hueDown), hn));
    const F4 c = __builtin_convertvector(count, F4);
    const F4 c1 = __builtin_convertvector(count + 1, F4);
    const F4 wh = c * o.h;
    const F4 ws = c * o.s;
    const F4 wv = c * o.v;
    F4 h = (wh + hue) / c1;
    const F4 s = (ws + splat(ink.hsv.s)) / c1;
    const F4 v = (wv + splat(ink.hsv.v)) / c1;
    for (I4 m = h >= 360; any(m); m = h >= 360)
        h = h - masked(m, splat(360));
    for (I4 m = h < 0; any(m); m = h < 0)
        h = h + masked(m, splat(360));
    F4 red, green, blue;
    to_rgb(&red, &green, &blue, h, s, v);
    const I4 fresh = count == 0; // count 0 takes the new colour as it is
    *outR = pick(fresh, splat_int(ink.color.red), to_byte(red));
    *outG = pick(fresh, splat_int(ink.color.green), to_byte(green));
    *outB = pick(fresh, splat_int(ink.color.blue), to_byte(blue));
}

// What a hit of `ink` makes of `old`, hit `count` (0..255) times before: combine.
inline ColorTriple blend(ColorTriple old, int count, const Ink &ink)
{
    if (count == 0) return ink.color;
    I4 r, g, b;
    blend(splat(kUnit.v[old.red]), splat(kUnit.v[old.green]), splat(kUnit.v[old.blue]),
          splat_int(count), ink, &r, &g, &b);
    return {static_cast<unsigned char>(r[0]), static_cast<unsigned char>(g[0]),
            static_cast<unsigned char>(b[0])};
}

// cycle[k], making the entries up to it.
inline ColorTriple cycle_at(Ink &ink, int k)
{
    for (; ink.known <= k; ink.known++)
        ink.cycle[ink.known] =
            ink.known == 0 ? ink.color : blend(ink.cycle[ink.known - 1], ink.known, ink);
    return ink.cycle[k];
}

// The ink of the last colour a thread drew with.
struct LastInk {
    bool made = false;
    Ink ink;
};

// The ink of `color`, made again only when the thread's colour changes: elements mostly
// share their colour, and the cycle made for one serves the next. *again tells whether
// the colour is that of the thread's last element.
Ink &ink_for(LastInk &last, ColorTriple color, bool *again)
{
    const ColorTriple &c = last.ink.color;
    *again = last.made && c.red == color.red && c.green == color.green && c.blue == color.blue;
    if (!*again) {
        make_ink(last.ink, color);
        last.made = true;
    }
    return last.ink;
}

// Pixels inside that take a number of hits of one ink each, blended four at a time: each
// step hits every pixel that has hits left once. A pixel must not be added again before
// finish(), since its hits are made in no particular order with the others'. A lane with
// no pixel blends a spare one, so that every step runs the four lanes alike.
class Lanes {
public:
    // Counts that come back to 0 are told to `coverage` (when not NULL).
    Lanes(Ink &ink, const Layout &layout, Coverage *coverage)
        : ink_(ink), coverage_(coverage), r_(layout.red), g_(layout.green), b_(layout.blue)
    {
        for (int k = 0; k < 4; k++) pixel_[k] = spare_, count_[k] = spare_ + 4;
    }
    Lanes(const Lanes &) = delete;
    Lanes &operator=(const Lanes &) = delete;

    // A pixel that holds what `start` hits of the ink leave on a fresh pixel (any pixel
    // at count 0) goes on along the ink's cycle without blending, where the cycle is made
    // that far or the ink may make it; the first hit on a fresh pixel never blends.
    [[gnu::always_inline]] void add(unsigned char *pixel, unsigned char *count, int hits)
    {
        const int start = *count;
        if (start == 0 && hits <= ink_.known) { // the common case: a fresh pixel, cycle made
            const ColorTriple c = ink_.cycle[hits - 1];
            pixel[r_] = c.red, pixel[g_] = c.green, pixel[b_] = c.blue;
            *count = static_cast<unsigned char>(hits);
            if (hits == 256) wrapped();
            return;
        }
        add_any(pixel, count, hits);
    }

    void finish()
    {
        while (idle_ != 15) step();
    }

private:
    [[gnu::noinline]] void add_any(unsigned char *pixel, unsigned char *count, int hits)
    {
        const int start = *count, end = start + hits;
        if (end <= 256 && (end <= ink_.known || ink_.cycles) && on_cycle(pixel, start)) {
            const ColorTriple c = cycle_at(ink_, end - 1);
            pixel[r_] = c.red, pixel[g_] = c.green, pixel[b_] = c.blue;
            *count = static_cast<unsigned char>(end);
            if (end == 256) wrapped();
            return;
        }
        if (start == 0) {
            pixel[r_] = ink_.color.red, pixel[g_] = ink_.color.green, pixel[b_] = ink_.color.blue;
            *count = 1;
            if (--hits == 0) return;
        }
        while (idle_ == 0) step();
        const int k = __builtin_ctz(idle_);
        idle_ &= idle_ - 1;
        pixel_[k] = pixel, count_[k] = count, left_[k] = hits;
    }

    bool on_cycle(const unsigned char *pixel, int start) const
    {
        if (start == 0) return true;
        if (start > ink_.known) return false;
        const ColorTriple &c = ink_.cycle[start - 1];
        return pixel[r_] == c.red && pixel[g_] == c.green && pixel[b_] == c.blue;
    }

    void step()
    {
        unsigned char *const *p = pixel_;
        const int R = r_, G = g_, B = b_;
        const F4 r = {kUnit.v[p[0][R]], kUnit.v[p[1][R]], kUnit.v[p[2][R]], kUnit.v[p[3][R]]};
        const F4 g = {kUnit.v[p[0][G]], kUnit.v[p[1][G]], kUnit.v[p[2][G]], kUnit.v[p[3][G]]};
        const F4 b = {kUnit.v[p[0][B]], kUnit.v[p[1][B]], kUnit.v[p[2][B]], kUnit.v[p[3][B]]};
        const I4 c = {*count_[0], *count_[1], *count_[2], *count_[3]};
        I4 nr, ng, nb;
        blend(r, g, b, c, ink_, &nr, &ng, &nb);
        for (int k = 0; k < 4; k++) {
            pixel_[k][R] = static_cast<unsigned char>(nr[k]);
            pixel_[k][G] = static_cast<unsigned char>(ng[k]);
            pixel_[k][B] = static_cast<unsigned char>(nb[k]);
            *count_[k] = static_cast<unsigned char>(c[k] + 1);
            if (c[k] == 255 && pixel_[k] != spare_) wrapped();
            if (left_[k] != 0 && --left_[k] == 0) {
                pixel_[k] = spare_, count_[k] = spare_ + 4;
                idle_ |= 1u << k;
            }
        }
    }

    // A count came back to 0: whoever looks at the counts can no longer tell such a pixel
    // from one never hit.
    void wrapped()
    {
        if (coverage_ != nullptr) coverage_->note_wrap();
    }

    Ink &ink_;
    Coverage *coverage_;
    const int r_, g_, b_; // the layout's channel offsets
    unsigned char *pixel_[4];
    unsigned char *count_[4];
    int left_[4] = {};
    unsigned idle_ = 15; // lanes without a pixel, one bit each
    unsigned char spare_[8] = {}; // a pixel of any layout, and a count after it
};

// Pixel coordinate of v, halves away from zero. It stays a double so that huge and
// non-finite values compare as outside instead of overflowing an integer.
double pixel_of(float v)
{
    double d = v;
    const double r = d >= 0 ? d + 0.5 : d - 0.5;
    // Truncated through an integer where one holds it (no call); from 2^52 on a double
    // is whole already, and infinities and NaN stay as they are.
    return std::fabs(r) < 0x1p52 ? double(int64_t(r)) : r;
}

// One blended hit when the pixel lies in the clip; 1 when it lies outside the frame.
int hit(const Target &t, float x, float y, const Ink &ink)
{
    double px = pixel_of(x);
    double py = pixel_of(y);
    if (!t.in_clip(px, py)) return !t.in_frame(px, py);
    const int64_t ix = int64_t(px);
    const int64_t iy = int64_t(py);
    t.touch(ix, ix, iy, iy);
    const Layout &l = t.layout;
    unsigned char *pixel = t.pixel(ix, iy);
    unsigned char *count = t.count(ix, iy);
    const ColorTriple blended = blend({pixel[l.red], pixel[l.green], pixel[l.blue]}, *count, ink);
    pixel[l.red] = blended.red;
    pixel[l.green] = blended.green;
    pixel[l.blue] = blended.blue;
    *count = static_cast<unsigned char>(*count + 1);
    if (*count == 0) t.wrapped();
    return 0;
}

// Whether offset (i, j) belongs to a disc of squared radius r2. Below 2^31 the 64-bit
// sum equals the 32-bit one; kMaxOffset keeps it from wrapping.
bool in_disc(int64_t i, int64_t j, float r2)
{
    const uint64_t sum = uint64_t(i) * uint64_t(i) + uint64_t(j) * uint64_t(j);
    return static_cast<float>(sum) <= r2;
}

// The offsets k in 0..last whose hits at c + k or c - k land in lo..hi, as one range
// (empty when first > last). Both pixel sequences are monotonic in k, and when both have
// inside pixels, c itself is inside, so the two ranges meet at 0.
struct Span {
    int64_t first, last;
};

Span axis_span(float c, int64_t last, int64_t lo, int64_t hi)
{
    auto up = [c](int64_t k) { return pixel_of(c + static_cast<float>(k)); };
    auto down = [c](int64_t k) { return pixel_of(c - static_cast<float>(k)); };
    const double l = double(lo), h = double(hi);
    Span s{last + 1, -1};
    const int64_t a0 = first_holding(last, [&](int64_t k) { return up(k) >= l; });
    const int64_t a1 = first_holding(last, [&](int64_t k) { return up(k) > h; }) - 1;
    if (a0 <= a1) s = {a0, a1};
    const int64_t b0 = first_holding(last, [&](int64_t k) { return down(k) <= h; });
    const int64_t b1 = first_holding(last, [&](int64_t k) { return down(k) < l; }) - 1;
    if (b0 <= b1) s = {std::min(s.first, b0), std::max(s.last, b1)};
    return s;
}

// `n` hits on the pixel (x, y) inside: exactly what n single hits leave.
void hit_many(const Target &t, Ink &ink, int64_t x, int64_t y, uint64_t n)
{
    t.touch(x, x, y, y);
    const Layout &l = t.layout;
    unsigned char *pixel = t.pixel(x, y);
    unsigned char *count = t.count(x, y);
    const unsigned start = *count;
    const uint64_t untilWrap = (256 - start) % 256; // hits made before the count is 0
    ColorTriple c = {pixel[l.red], pixel[l.green], pixel[l.blue]};
    if (n <= untilWrap) {
        for (uint64_t k = 0; k < n; k++) c = blend(c, int(start + k), ink);
    } else {
        c = cycle_at(ink, int((n - untilWrap - 1) % 256));
    }
    pixel[l.red] = c.red;
    pixel[l.green] = c.green;
    pixel[l.blue] = c.blue;
    *count = static_cast<unsigned char>((start + n) % 256);
    if (*count == 0) t.wrapped();
}

// A pen's disc: offsets 0 to n - 1 within r2 are hit; `reach` is the largest offset of
// an axis that is hit (-1 when n is 0). The same for every disc of an element.
// Discs of pens whose offsets reach at most this far have a table of their rows.
constexpr int64_t kSmallReach = 63;

// Discs whose offsets reach at most this far also have a stamp: the hits of each pixel.
constexpr int kStampReach = 7;
constexpr int kStampWidth = 16; // a stamp's row, padded with 0

struct DiscShape {
    int64_t n;
    float r2;
    int64_t reach;
    bool small;                    // 1 <= n <= kSmallReach + 1: half is made
    bool stamped;                  // small, and n - 1 <= kStampReach: stamp is made
    int64_t half[kSmallReach + 1]; // half[j]: the largest i with (i, j) within r2
    // stamp[j + n - 1][i + n - 1]: the hits of offset (i, j) from the centre, for i, j in
    // -(n - 1)..n - 1: one per sign of i and of j that reaches it (two for a zero one),
    // the centre one more.
    uint16_t stamp[2 * kStampReach + 1][kStampWidth];
    // prefix[j][k]: the sum of stamp[j][0..k-1]. The stamp is symmetric (stamp[j][i] is
    // stamp[i][j]), so the sums serve its columns too.
    uint16_t prefix[2 * kStampReach + 1][kStampWidth + 1];
};

// The disc of a finite pen.
DiscShape shape_of(float pen)
{
    const double r = pen * 0.5 + 0.5;
    const int64_t n = r < 1.0 ? 0 : r >= double(kMaxOffset) ? kMaxOffset : int64_t(r);
    const double rr = r * r;
    // Beyond this a double rounds to infinity as a float; said explicitly, not relied on.
    const float r2 = rr >= 0x1.ffffffp127 ? INFINITY : static_cast<float>(rr);
    DiscShape d;
    d.n = n;
    d.r2 = r2;
    d.reach = last_holding(0, n - 1, [r2](int64_t k) { return in_disc(k, 0, r2); });
    d.small = n >= 1 && n - 1 <= kSmallReach;
    if (d.small) {
        int64_t i = n - 1; // rows shrink as j grows
        for (int64_t j = 0; j < n; j++) {
            while (i >= 0 && !in_disc(i, j, r2)) i--;
            d.half[j] = i;
        }
    }
    d.stamped = d.small && n - 1 <= kStampReach;
    if (d.stamped) {
        const int64_t last = n - 1;
        std::memset(d.stamp, 0, sizeof d.stamp);
        for (int64_t j = -last; j <= last; j++)
            for (int64_t i = -d.half[j < 0 ? -j : j]; i <= d.half[j < 0 ? -j : j]; i++)
                d.stamp[j + last][i + last] = uint16_t((i == 0 ? 2 : 1) * (j == 0 ? 2 : 1));
        d.stamp[last][last]++;
        for (int64_t j = 0; j <= 2 * last; j++) {
            d.prefix[j][0] = 0;
            for (int64_t i = 0; i < kStampWidth; i++)
                d.prefix[j][i + 1] = uint16_t(d.prefix[j][i] + d.stamp[j][i]);
        }
    }
    return d;
}

// The disc of the last pen a thread drew with.
struct LastDisc {
    float pen = NAN; // equal to no pen: the first call makes its disc
    DiscShape shape;
};

// The disc of a finite pen, made again only when the thread's pen changes: elements mostly
// share their pen. Equal pens (0 and -0 among them) make the same disc.
const DiscShape &shape_for(LastDisc &last, float pen)
{
    if (!(pen == last.pen)) {
        last.shape = shape_of(pen);
        last.pen = pen;
    }
    return last.shape;
}

// Whether the hits at offsets -last..last from c land on the pixels of c's own one after
// the other, known without computing them: every sum c + k is exact when it stays below
// the top of c's binade (at most 2^24), and then, with c + k of one sign throughout,
// rounding half away from zero moves with k. *centre is then c's pixel. False only means
// "not known".
inline bool plainly_regular(float c, int64_t last, int64_t *centre)
{
    if (!offsets_exact(c, last)) return false;
    const double d = c, l = static_cast<double>(last);
    if ((d - l >= 0) != (d + l >= 0)) return false;
    *centre = static_cast<int64_t>(d >= 0 ? d + 0.5 : d - 0.5);
    return true;
}

// Whether the hits at offsets -last..last from c (below the coordinate limit) land on
// the pixels of c's own one after the other; *centre is then c's pixel. Mostly known at
// once; otherwise the hits are rounded one by one.
inline bool regular_axis(float c, int64_t last, int64_t *centre)
{
    if (plainly_regular(c, last, centre)) return true;
    const double p = pixel_of(c);
    for (int64_t k = 1; k <= last; k++) {
        const double kd = static_cast<double>(k);
        if (pixel_of(c + static_cast<float>(k)) != p + kd) return false;
        if (pixel_of(c - static_cast<float>(k)) != p - kd) return false;
    }
    *centre = static_cast<int64_t>(p);
    return true;
}

// Hits of one ink gathered per pixel over a square of the image, then blended pixel by
// pixel. The hits on one pixel all blend the same colour, so only their number matters,
// and a pixel's hits may come before or after other hits of the ink made elsewhere: a
// line's discs, one pixel apart, blend each pixel once with all the hits they leave on it,
// and the pixels of a square run side by side in the lanes. The square's counts belong to
// the thread, and every one is 0 between batches.
struct HitGrid {
    static constexpr int kSide = 2 * kSmallReach + 2; // holds any small disc
    // The cells of each row, with room after them for a stamp's padding.
    uint16_t n[kSide][kSide + kStampWidth];
    // Per row of the square: the cells from..end-1 may hold hits; from kSide and end 0
    // for none.
    int16_t from[kSide], end[kSide];
    HitGrid()
    {
        for (int row = 0; row < kSide; row++) from[row] = kSide, end[row] = 0;
    }
};

// What a thread's colour plotting keeps between elements, its per-thread record
// (platform/thread_record_private.h), made by its first colour rendering.
struct ColorScratch {
    LastInk ink;
    LastDisc disc;
    HitGrid grid;
};
using MyScratch = threadrec::ThreadRecord<ColorScratch>;

// The row offsets jlo..jhi and the columns xfrom..xto of a disc about (cx, cy) whose
// offsets reach `last` that lie in the target; empty ranges when none do.
struct DiscClip {
    int64_t jlo, jhi, xfrom, xto;
};

DiscClip clip_of(const Target &t, int64_t last, int64_t cx, int64_t cy)
{
    return {std::max(-last, t.ylo - cy), std::min(last, t.yhi - cy), std::max(cx - last, t.xlo),
            std::min(cx + last, t.xhi)};
}

// Adds `n` to each of the `count` cells from `cells`.
inline void add_to(uint16_t *cells, int64_t count, uint16_t n)
{
    typedef uint16_t U8 __attribute__((vector_size(16)));
    const U8 eight = {n, n, n, n, n, n, n, n};
    int64_t k = 0;
    for (; k + 8 <= count; k += 8) {
        U8 sum;
        std::memcpy(&sum, cells + k, sizeof sum);
        sum += eight;
        std::memcpy(cells + k, &sum, sizeof sum);
    }
    for (; k < count; k++) cells[k] = uint16_t(cells[k] + n);
}

// Whether every one of eight cells holds at most n.
inline bool all_at_most(uint16_t __attribute__((vector_size(16))) cells, int n)
{
    typedef uint16_t U8 __attribute__((vector_size(16)));
    typedef int16_t S8 __attribute__((vector_size(16)));
    const uint16_t top = uint16_t(std::min(n, 0xffff));
    const S8 over = cells > U8{top, top, top, top, top, top, top, top};
    uint64_t halves[2];
    std::memcpy(halves, &over, sizeof halves);
    return (halves[0] | halves[1]) == 0;
}

// Whether any of eight cells is not 0.
inline bool any_nonzero(uint16_t __attribute__((vector_size(16))) cells)
{
    uint64_t halves[2];
    std::memcpy(halves, &cells, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

class Batch {
public:
    Batch(const Target &t, Ink &ink, HitGrid &grid) : t_(t), ink_(ink), grid_(grid) {}
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    ~Batch() { flush(); }

    Ink &ink() { return ink_; }

    // Discs this many at most go into one square, so that no count passes 16 bits.
    static constexpr int kMaxDiscs = 10000;

    // A small disc's hits: pixel (cx + i, cy + j) for i up to half[|j|] takes one hit per
    // sign of a nonzero i and of a nonzero j that reaches it, two each for a zero one, and
    // the centre one more. The extreme pixels lie on the axes, next to the centre, so they
    // alone decide the report.
    int add_disc(const DiscShape &d, int64_t cx, int64_t cy)
    {
        const Target &t = t_;
        const int64_t last = d.n - 1;
        const int flag = !(cx - last >= t.fxlo && cx + last <= t.fxhi && cy - last >= t.fylo &&
                           cy + last <= t.fyhi);
        const auto [jlo, jhi, xfrom, xto] = clip_of(t, last, cx, cy);
        if (xfrom > xto || jlo > jhi) return flag;
        t.touch(xfrom, xto, cy + jlo, cy + jhi);
        // Blending is slow next to a fetch from memory: ask for every row now, so that the
        // rows arrive together, while later discs are gathered.
        for (int64_t j = jlo; j <= jhi; j++) {
            __builtin_prefetch(t.pixel(xfrom, cy + j), 1);
            __builtin_prefetch(t.pixel(xto, cy + j) + t.layout.step - 1, 1);
            __builtin_prefetch(t.count(xfrom, cy + j), 1);
            __builtin_prefetch(t.count(xto, cy + j), 1);
        }
        // A first disc waits outside the square: alone, it blends straight from its shape.
        if (lone_ == nullptr && rows_ == 0) {
            lone_ = &d, loneX_ = cx, loneY_ = cy;
            return flag;
        }
        if (lone_ != nullptr) {
            const DiscShape &first = *lone_;
            lone_ = nullptr;
            gather(first, loneX_, loneY_);
        }
        gather(d, cx, cy);
        return flag;
    }

    // `hits` hits on the pixel (x, y), which is inside: a disc of one pixel.
    void add_pixel(int64_t x, int64_t y, int hits)
    {
        const Target &t = t_;
        t.touch(x, x, y, y);
        __builtin_prefetch(t.pixel(x, y), 1);
        __builtin_prefetch(t.count(x, y), 1);
        if (lone_ != nullptr) {
            const DiscShape &first = *lone_;
            lone_ = nullptr;
            gather(first, loneX_, loneY_);
        }
        make_room(x, x, y, y);
        HitGrid &g = grid_;
        const int row = int(y - y0_), col = int(x - x0_);
        g.n[row][col] = uint16_t(g.n[row][col] + hits);
        extend(g, row, col, col + 1);
    }

    // Discs of a stamped shape wholly inside, centred on row cy at columns x0..x1 (along a
    // row) or on column cx at rows y0..y1 (along a column): a run of a line's discs. A cell
    // takes the hits of every disc of the run that reaches it, which the stamp's prefix
    // sums give at once.
    void add_run(const DiscShape &d, int64_t along0, int64_t along1, int64_t across, bool rowWise)
    {
        const Target &t = t_;
        const int64_t last = d.n - 1;
        const int width = int(2 * last + 1);
        // Runs longer than this go in pieces, each one within the square.
        constexpr int64_t kPiece = HitGrid::kSide - 2 * kStampReach - 2;
        for (int64_t a0 = along0; a0 <= along1; a0 += kPiece) {
            const int64_t a1 = std::min(along1, a0 + kPiece - 1);
            const int64_t lo = a0 - last, hi = a1 + last; // cells along the run
            if (rowWise) t.touch(lo, hi, across - last, across + last);
            else t.touch(across - last, across + last, lo, hi);
            // The run's pixels and counts are asked for at once, as a disc's are.
            const int64_t px0 = rowWise ? lo : across - last, px1 = rowWise ? hi : across + last;
            const int64_t py0 = rowWise ? across - last : lo, py1 = rowWise ? across + last : hi;
            for (int64_t y = py0; y <= py1; y++) {
                const unsigned char *row = t.pixel(px0, y);
                const size_t lastByte = size_t(t.pixel(px1, y) - row) + size_t(t.layout.step) - 1;
                for (size_t at = 0; at < lastByte; at += 64) __builtin_prefetch(row + at, 1);
                __builtin_prefetch(row + lastByte, 1);
                const unsigned char *counts = t.count(px0, y);
                for (int64_t at = 0; at < px1 - px0; at += 64) __builtin_prefetch(counts + at, 1);
                __builtin_prefetch(counts + (px1 - px0), 1);
            }
            if (lone_ != nullptr) {
                const DiscShape &first = *lone_;
                lone_ = nullptr;
                gather(first, loneX_, loneY_);
            }
            if (rowWise) make_room(lo, hi, across - last, across + last, int(a1 - a0 + 1));
            else make_room(across - last, across + last, lo, hi, int(a1 - a0 + 1));
            HitGrid &g = grid_;
            for (int j = 0; j < width; j++) {
                const uint16_t *sums = d.prefix[j];
                // The discs at a0..a1 whose stamp reaches v: stamp cells v - a + last.
                auto hits = [&](int64_t v) {
                    const int64_t first = std::max<int64_t>(v - a1 + last, 0);
                    const int64_t end = std::min<int64_t>(v - a0 + last, width - 1) + 1;
                    return uint16_t(sums[end] - sums[first]);
                };
                if (rowWise) {
                    const int row = int(across - last + j - y0_);
                    uint16_t *cells = g.n[row];
                    auto cell = [&](int64_t v) -> uint16_t & { return cells[v - x0_]; };
                    // Cells a0 + last .. a1 - last take every disc's whole stamp row.
                    const int64_t in0 = std::min(a0 + last, hi + 1), in1 = std::max(a1 - last, in0 - 1);
                    for (int64_t v = lo; v < in0; v++) cell(v) = uint16_t(cell(v) + hits(v));
                    add_to(cells + (in0 - x0_), in1 - in0 + 1, sums[width]);
                    for (int64_t v = in1 + 1; v <= hi; v++) cell(v) = uint16_t(cell(v) + hits(v));
                    extend(g, row, int(lo - x0_), int(hi - x0_ + 1));
                    continue;
                }
                const int col = int(across - last + j - x0_);
                for (int64_t v = lo; v <= hi; v++) {
                    const int row = int(v - y0_);
                    g.n[row][col] = uint16_t(g.n[row][col] + hits(v));
                    extend(g, row, col, col + 1);
                }
            }
        }
    }

    // Blends every pixel's gathered hits and empties the square.
    void flush()
    {
        if (lone_ != nullptr) {
            blend_alone(*lone_, loneX_, loneY_);
            lone_ = nullptr;
            return;
        }
        if (rows_ == 0) return;
        HitGrid &g = grid_;
        Lanes lanes(ink_, t_.layout, t_.coverage);
        const int step = t_.layout.step;
        const int r = t_.layout.red, gr = t_.layout.green, b = t_.layout.blue;
        const int known = ink_.known;
        const ColorTriple *cycle = ink_.cycle;
        for (int row = row0_; row < row0_ + rows_; row++) {
            const int from = g.from[row], end = g.end[row];
            if (end == 0) continue;
            unsigned char *pixels = t_.pixel(x0_, y0_ + row);
            unsigned char *counts = t_.count(x0_, y0_ + row);
            uint16_t *cells = g.n[row];
            for (int k0 = from; k0 < end; k0 += 8) { // eight cells looked at at once
                typedef uint16_t U8 __attribute__((vector_size(16)));
                U8 eight;
                std::memcpy(&eight, cells + k0, sizeof eight);
                if (!any_nonzero(eight)) continue;
                const int k1 = std::min(k0 + 8, end);
                unsigned char *pixel = pixels + step * k0;
                uint64_t fresh;
                if (k1 == k0 + 8 && (std::memcpy(&fresh, counts + k0, 8), fresh == 0) &&
                    all_at_most(eight, known)) {
                    // Eight fresh pixels whose hits the cycle holds: each takes its colour.
                    for (int k = 0; k < 8; k++, pixel += step) {
                        const int hits = eight[k];
                        if (hits == 0) continue;
                        const ColorTriple c = cycle[hits - 1];
                        pixel[r] = c.red, pixel[gr] = c.green, pixel[b] = c.blue;
                    }
                    typedef unsigned char B8 __attribute__((vector_size(8)));
                    const B8 newCounts = __builtin_convertvector(eight, B8);
                    std::memcpy(counts + k0, &newCounts, 8);
                    if (!all_at_most(eight, 255)) t_.wrapped();
                    std::memset(cells + k0, 0, 8 * sizeof cells[0]);
                    continue;
                }
                for (int k = k0; k < k1; k++, pixel += step) {
                    const int hits = cells[k];
                    if (hits == 0) continue;
                    cells[k] = 0;
                    unsigned char *count = counts + k;
                    if (*count == 0 && hits <= known) { // a fresh pixel: the ink's cycle
                        const ColorTriple c = cycle[hits - 1];
                        pixel[r] = c.red, pixel[gr] = c.green, pixel[b] = c.blue;
                        *count = static_cast<unsigned char>(hits);
                        if (hits == 256) t_.wrapped();
                    } else {
                        lanes.add(pixel, count, hits);
                    }
                }
            }
            g.from[row] = HitGrid::kSide, g.end[row] = 0;
        }
        lanes.finish();
        rows_ = 0;
        discs_ = 0;
    }

private:
    // Row `row` of the square holds hits in cells a..b-1 too.
    static void extend(HitGrid &g, int row, int a, int b)
    {
        g.from[row] = std::min(g.from[row], int16_t(a));
        g.end[row] = std::max(g.end[row], int16_t(b));
    }

    // A disc's hits counted in the square.
    void gather(const DiscShape &d, int64_t cx, int64_t cy)
    {
        const Target &t = t_;
        const int64_t last = d.n - 1;
        if (d.stamped && cx - last >= t.xlo && cx + last <= t.xhi && cy - last >= t.ylo &&
            cy + last <= t.yhi) {
            // Wholly inside: its stamp added row by row, padding and all.
            make_room(cx - last, cx + last, cy - last, cy + last);
            HitGrid &g = grid_;
            const int a = int(cx - last - x0_), width = int(2 * last + 1);
            for (int j = 0; j < width; j++) {
                const int row = int(cy - last - y0_) + j;
                uint16_t *cells = g.n[row] + a;
                const uint16_t *stamp = d.stamp[j];
                for (int k = 0; k < kStampWidth; k += 8) { // eight cells at once
                    typedef uint16_t U8 __attribute__((vector_size(16)));
                    U8 sum, add;
                    std::memcpy(&sum, cells + k, sizeof sum);
                    std::memcpy(&add, stamp + k, sizeof add);
                    sum += add;
                    std::memcpy(cells + k, &sum, sizeof sum);
                }
                extend(g, row, a, a + width);
            }
            return;
        }
        const auto [jlo, jhi, xfrom, xto] = clip_of(t, last, cx, cy);
        make_room(xfrom, xto, cy + jlo, cy + jhi);
        HitGrid &g = grid_;
        for (int64_t j = jlo; j <= jhi; j++) {
            const int64_t h = d.half[j < 0 ? -j : j];
            const int64_t from = std::max(cx - h, t.xlo), to = std::min(cx + h, t.xhi);
            if (from > to) continue;
            const int row = int(cy + j - y0_);
            const int a = int(from - x0_), b = int(to - x0_);
            uint16_t *cells = g.n[row];
            const uint16_t perSign = j == 0 ? 2 : 1;
            for (int k = a; k <= b; k++) cells[k] = uint16_t(cells[k] + perSign);
            if (cx >= from && cx <= to) cells[cx - x0_] = uint16_t(cells[cx - x0_] + perSign);
            extend(g, row, a, b + 1);
        }
        if (cx >= t.xlo && cx <= t.xhi && cy >= t.ylo && cy <= t.yhi)
            g.n[cy - y0_][cx - x0_]++;
    }

    // A disc's hits blended pixel by pixel: first the centre and the axes, which take the
    // most hits, so that their hits run beside the others'.
    void blend_alone(const DiscShape &d, int64_t cx, int64_t cy)
    {
        const Target &t = t_;
        const DiscClip c = clip_of(t, d.n - 1, cx, cy);
        const int64_t jlo = c.jlo, jhi = c.jhi;
        Lanes lanes(ink_, t.layout, t.coverage);
        const bool columnInside = cx >= t.xlo && cx <= t.xhi;
        if (columnInside && cy >= t.ylo && cy <= t.yhi)
            lanes.add(t.pixel(cx, cy), t.count(cx, cy), 5);
        for (int64_t j = jlo; columnInside && j <= jhi; j++)
            if (j != 0) lanes.add(t.pixel(cx, cy + j), t.count(cx, cy + j), 2);
        for (int64_t j = jlo; j <= jhi; j++) {
            const int64_t h = d.half[j < 0 ? -j : j];
            const int64_t from = std::max(cx - h, t.xlo), to = std::min(cx + h, t.xhi);
            const int n = j == 0 ? 2 : 1;
            for (int64_t x = from; x <= to; x++)
                if (x != cx) lanes.add(t.pixel(x, cy + j), t.count(x, cy + j), n);
        }
        lanes.finish();
    }

    // Makes the square hold pixels xa..xb x ya..yb, blending what it holds first if they
    // do not fit in it; a new square has the first of them at its middle.
    void make_room(int64_t xa, int64_t xb, int64_t ya, int64_t yb, int discs = 1)
    {
        const int64_t side = HitGrid::kSide;
        if (rows_ != 0 && (xa < x0_ || xb >= x0_ + side || ya < y0_ || yb >= y0_ + side ||
                           discs_ + discs > kMaxDiscs))
            flush();
        if (rows_ == 0) {
            x0_ = (xa + xb) / 2 - side / 2;
            y0_ = (ya + yb) / 2 - side / 2;
            row0_ = int(ya - y0_);
            rows_ = int(yb - ya + 1);
        } else {
            const int lo = std::min(row0_, int(ya - y0_));
            const int hi = std::max(row0_ + rows_, int(yb - y0_ + 1));
            row0_ = lo, rows_ = hi - lo;
        }
        discs_ += discs;
    }

    const Target &t_;
    Ink &ink_;
    HitGrid &grid_;
    int64_t x0_ = 0, y0_ = 0; // the square's first pixel
    int row0_ = 0, rows_ = 0; // its rows that may hold hits; none when rows_ is 0
    int discs_ = 0;
    const DiscShape *lone_ = nullptr; // a first disc not yet in the square
    int64_t loneX_ = 0, loneY_ = 0;
};

// The hits of offsets (i, j) in is x js within r2, one by one in the loop's order.
int hits_one_by_one(const Target &t, float x, float y, float r2, Span is, Span js,
                    const Ink &ink)
{
    int flag = 0;
    for (int64_t i = is.first; i <= is.last; i++) {
        if (!in_disc(i, js.first, r2)) break; // no larger i reaches the first row either
        const float xp = x + static_cast<float>(i);
        const float xm = x - static_cast<float>(i);
        for (int64_t j = js.first; j <= js.last; j++) {
            if (!in_disc(i, j, r2)) break; // nor does any larger j
            const float yp = y + static_cast<float>(j);
            const float ym = y - static_cast<float>(j);
            flag |= hit(t, xp, yp, ink);
            flag |= hit(t, xp, ym, ink);
            flag |= hit(t, xm, yp, ink);
            flag |= hit(t, xm, ym, ink);
        }
    }
    return flag;
}

// `n` hits on each of the four pixels whose axis keys are given; keys outside report.
int hits_of_keys(const Target &t, Ink &ink, std::pair<int64_t, int64_t> xk,
                 std::pair<int64_t, int64_t> yk, uint64_t n)
{
    auto inside = [](int64_t k) { return k != INT64_MIN && k != INT64_MAX; };
    int flag = 0;
    for (int64_t px : {xk.first, xk.second})
        for (int64_t py : {yk.first, yk.second}) {
            if (inside(px) && inside(py)) hit_many(t, ink, px, py, n);
            else flag = 1;
        }
    return flag;
}

// Offsets in a run of columns that are counted together; longer runs are split.
constexpr int64_t kRunChunk = 1024;

// The same hits as hits_one_by_one, counted per pixel: offsets in a run land on the same
// columns, or rows, and the hits on a pixel need only their number. For a run of columns
// and a run of rows, the hits are those of the pairs (i, j) within r2.
int hits_in_runs(const Target &t, Ink &ink, float x, float y, float r2, Span is, Span js)
{
    auto xkey = [&](int64_t i) {
        return std::pair{axis_key(pixel_of(x + static_cast<float>(i)), t.xlo, t.xhi),
                         axis_key(pixel_of(x - static_cast<float>(i)), t.xlo, t.xhi)};
    };
    auto ykey = [&](int64_t j) {
        return std::pair{axis_key(pixel_of(y + static_cast<float>(j)), t.ylo, t.yhi),
                         axis_key(pixel_of(y - static_cast<float>(j)), t.ylo, t.yhi)};
    };
    int flag = 0;
    int64_t jmax[kRunChunk]; // per column offset of the chunk: its last row offset within r2
    for (int64_t i = is.first; i <= is.last && in_disc(i, js.first, r2);) {
        const int64_t end = std::min(run_end(i, is.last, xkey), i + kRunChunk - 1);
        int64_t top = js.last;
        for (int64_t k = 0; k <= end - i; k++) {
            top = last_holding(js.first, top, [&](int64_t j) { return in_disc(i + k, j, r2); });
            jmax[k] = top;
        }
        for (int64_t j = js.first; j <= jmax[0];) {
            const int64_t jend = run_end(j, jmax[0], ykey);
            uint64_t n = 0;
            for (int64_t k = 0; k <= end - i && jmax[k] >= j; k++)
                n += uint64_t(std::min(jmax[k], jend) - j + 1);
            flag |= hits_of_keys(t, ink, xkey(i), ykey(j), n);
            j = jend + 1;
        }
        i = end + 1;
    }
    return flag;
}

// Whether a hit of the disc at (x, y) lies outside the frame, besides its centre: the hits
// farthest out lie on its axes, `reach` offsets from the centre.
inline bool disc_crosses_frame(const Target &t, const DiscShape &d, float x, float y)
{
    if (d.n == 0) return false;
    const float far = static_cast<float>(d.reach);
    return !t.in_frame(pixel_of(x - far), pixel_of(y)) || !t.in_frame(pixel_of(x + far), pixel_of(y)) ||
           !t.in_frame(pixel_of(x), pixel_of(y - far)) || !t.in_frame(pixel_of(x), pixel_of(y + far));
}

// A disc of diameter `pen`: the centre, then for i, j in 0..n-1 with i^2 + j^2 <= r^2
// the hits (x+i, y+j), (x+i, y-j), (x-i, y+j), (x-i, y-j). Only the offsets that can
// reach an inside pixel are visited, so a huge pen costs no more than the image; the
// offsets skipped only ever report outside, and the axes tell whether any of them would
// have. Far from the origin the hits are counted per pixel (hits_in_runs).
int disc(const Target &t, Batch &batch, const DiscShape &d, float x, float y)
{
    if (!(within_limit(x) && within_limit(y))) return 1;
    if (d.n <= 1) { // one pixel: the centre's hit, and four more at offset (0, 0)
        const double px = pixel_of(x), py = pixel_of(y);
        if (!t.in_clip(px, py)) return !t.in_frame(px, py);
        batch.add_pixel(int64_t(px), int64_t(py), d.n == 0 ? 1 : 5);
        return 0;
    }
    int64_t cx, cy;
    if (d.small && regular_axis(x, d.n - 1, &cx) && regular_axis(y, d.n - 1, &cy))
        return batch.add_disc(d, cx, cy);
    Ink &ink = batch.ink();
    const int flag = hit(t, x, y, ink) | disc_crosses_frame(t, d, x, y);
    const float far = static_cast<float>(d.reach);
    const bool crosses = pixel_of(x - far) < double(t.xlo) || pixel_of(x + far) > double(t.xhi) ||
                         pixel_of(y - far) < double(t.ylo) || pixel_of(y + far) > double(t.yhi);
    // The offsets that miss the clip are only looked for where it cuts the disc; what they
    // report, the axes have told.
    const Span whole{0, d.reach};
    const Span is = crosses ? axis_span(x, d.reach, t.xlo, t.xhi) : whole;
    const Span js = crosses ? axis_span(y, d.reach, t.ylo, t.yhi) : whole;
    if (far_from_origin({t.xlo, t.ylo, t.xhi, t.yhi})) hits_in_runs(t, ink, x, y, d.r2, is, js);
    else hits_one_by_one(t, x, y, d.r2, is, js, ink);
    return flag;
}

// What disc() reports for a disc at (x, y), without drawing it.
int disc_flag(const Target &t, const DiscShape &d, float x, float y)
{
    if (!(within_limit(x) && within_limit(y))) return 1;
    return !t.in_frame(pixel_of(x), pixel_of(y)) || disc_crosses_frame(t, d, x, y);
}

// Whether every disc of `d` centred between the centres a and b, each coordinate moving one
// way from one to the other, hits only pixels inside the target.
bool wholly_inside(const Target &t, const DiscShape &d, Centre a, Centre b)
{
    const double last = double(d.n - 1) + 1; // one pixel more for the rounding of a sum
    const double x0 = pixel_of(std::min(a.x, b.x)), x1 = pixel_of(std::max(a.x, b.x));
    const double y0 = pixel_of(std::min(a.y, b.y)), y1 = pixel_of(std::max(a.y, b.y));
    return x0 - last >= double(t.xlo) && x1 + last <= double(t.xhi) &&
           y0 - last >= double(t.ylo) && y1 + last <= double(t.yhi);
}

// Lines inside the frame and across the clip's edge this long or shorter are walked step
// by step, their discs inside in runs (runs_of_discs with a clip); longer ones pass over
// the stretches that miss.
constexpr double kShortLine = 4096;

// A line's discs one pixel apart from `from` to `to` along its major axis (the rows when
// `rowWise`): the discs whose pixels follow one another along the major axis on one row
// (or column) go in runs; any other disc is drawn by `draw`. The walk is that of
// walk_line, without stretches to pass over. Every disc lies wholly inside, or, with
// `clip` (a line inside the frame across a band's or a tile's edge), those that do not are
// drawn by `draw` too, but for those that miss the clip: they change nothing.
// Runs of fewer discs than this add the discs' stamps one by one.
constexpr int64_t kShortRun = 4;

template <class CentreOf, class Draw>
int runs_of_discs(Batch &batch, const DiscShape &d, float from, float to, CentreOf centre,
                  Draw draw, bool rowWise, const Target *clip = nullptr)
{
    const int64_t last = d.n - 1;
    auto inside = [&](int64_t cx, int64_t cy) {
        return clip == nullptr || (cx - last >= clip->xlo && cx + last <= clip->xhi &&
                                   cy - last >= clip->ylo && cy + last <= clip->yhi);
    };
    // A disc wholly outside the clip (and inside the frame, as the line is): it hits
    // nothing and reports nothing.
    auto passed = [&](int64_t cx, int64_t cy) {
        return cx + last < clip->xlo || cx - last > clip->xhi || cy + last < clip->ylo ||
               cy - last > clip->yhi;
    };
    int flag = 0;
    bool open = false;
    int64_t along0 = 0, along1 = 0, across = 0;
    auto close = [&] {
        if (!open) return;
        open = false;
        if (along1 - along0 >= kShortRun) {
            batch.add_run(d, along0, along1, across, rowWise);
            return;
        }
        for (int64_t a = along0; a <= along1; a++) // a few discs: their stamps
            batch.add_disc(d, rowWise ? a : across, rowWise ? across : a);
    };
    const Centre a = centre(from), b = centre(to);
    if (clip == nullptr && (rowWise ? a.y == b.y : a.x == b.x)) {
        // Along a row or a column: every centre has the same row (column), and its other
        // coordinate is the step itself. With the first and last steps plainly regular,
        // of one sign and in one binade, every step between is, and the discs' pixels
        // follow one another: one run from the first step's to the last step's.
        float v = from;
        for (float next = v + 1.0f; next <= to && next > v; next = v + 1.0f) v = next;
        const float across0 = rowWise ? a.y : a.x;
        int64_t first, end, side;
        if (v + 1.0f > v && plainly_regular(from, last, &first) && plainly_regular(v, last, &end) &&
            std::ilogb(from) == std::ilogb(v) && (from >= 0) == (v >= 0) &&
            regular_axis(across0, last, &side)) {
            batch.add_run(d, first, end, side, rowWise);
            return 0;
        }
    }
    for (float v = from; v <= to;) {
        const Centre c = centre(v);
        int64_t cx, cy;
        if (!(regular_axis(c.x, last, &cx) && regular_axis(c.y, last, &cy))) {
            flag |= draw(c);
        } else if (inside(cx, cy)) {
            const int64_t along = rowWise ? cx : cy, side = rowWise ? cy : cx;
            if (open && side == across && along == along1 + 1) {
                along1 = along;
            } else {
                close();
                open = true, along0 = along1 = along, across = side;
            }
        } else if (!passed(cx, cy)) {
            flag |= draw(c);
        }
        const float next = v + 1.0f;
        if (!(next > v)) { // a step that no longer advances ends the walk
            flag = 1;
            break;
        }
        v = next;
    }
    close();
    return flag;
}

// The outline of discs of one pixel (pen below 3) of a short sweep about (cx, cy), drawn
// when every pixel it can hit lies inside and within a small box: the hits are counted
// in the box, and every pixel hit is blended once. False, drawing nothing, otherwise.
bool one_pixel_ring(const Target &t, Ink &ink, const DiscShape &d, const QuarterSweep &sweep,
                    float cx, float cy)
{
    constexpr int kBox = 64;
    // Every centre lies within the semi-axes of (cx, cy): the sums and their pixels move
    // one way with the offsets.
    const float ax = std::fabs(sweep.a), by = std::fabs(sweep.b);
    const double x0 = pixel_of(cx - ax), x1 = pixel_of(cx + ax);
    const double y0 = pixel_of(cy - by), y1 = pixel_of(cy + by);
    if (!(x0 >= double(t.xlo) && x1 <= double(t.xhi) && y0 >= double(t.ylo) &&
          y1 <= double(t.yhi) && x1 - x0 < kBox && y1 - y0 < kBox))
        return false;
    const int64_t bx = int64_t(x0), by0 = int64_t(y0);
    const int w = int(x1 - x0) + 1, h = int(y1 - y0) + 1;
    // The counts and pixels are fetched from memory while the hits are counted.
    for (int64_t y = by0; y < by0 + h; y++) {
        __builtin_prefetch(t.count(bx, y), 1);
        __builtin_prefetch(t.count(bx + w - 1, y), 1);
        __builtin_prefetch(t.pixel(bx, y), 1);
        __builtin_prefetch(t.pixel(bx + w - 1, y) + t.layout.step - 1, 1);
    }
    uint16_t cells[kBox * kBox];
    std::memset(cells, 0, sizeof cells[0] * size_t(w) * size_t(h));
    uint16_t hit[kBox * kBox]; // the cells hit, each once
    int hitCount = 0;
    const uint16_t hits = d.n == 0 ? 1 : 5; // the centre, and four more at offset (0, 0)
    auto at = [](float v) { // pixel_of for a value known to be inside
        const double r = v >= 0 ? double(v) + 0.5 : double(v) - 0.5;
        return int64_t(r);
    };
    auto add = [&](float x, float y) {
        const int cell = int(at(y) - by0) * w + int(at(x) - bx);
        if (cells[cell] == 0) hit[hitCount++] = uint16_t(cell);
        // A pixel takes at most four discs a step, over at most kMaxSteps steps.
        cells[cell] = uint16_t(cells[cell] + hits);
    };
    for (int k = 0; k < sweep.count; k++) {
        const Centre o = sweep.offset[k];
        const float xr = cx + o.x, xl = cx - o.x, yd = cy + o.y, yu = cy - o.y;
        add(xr, yd), add(xr, yu), add(xl, yd), add(xl, yu);
    }
    t.touch(bx, bx + w - 1, by0, by0 + h - 1);
    Lanes lanes(ink, t.layout, t.coverage);
    for (int k = 0; k < hitCount; k++) {
        const int cell = hit[k];
        const int64_t x = bx + cell % w, y = by0 + cell / w;
        lanes.add(t.pixel(x, y), t.count(x, y), cells[cell]);
    }
    lanes.finish();
    return true;
}

} // namespace

// One hit at (x, y), rounded half away from zero; 1, writing nothing, when the pixel is
// outside the colour image or the coverage image.
int plot_color_point_1(Image *im, Image *counts, float x, float y, ColorTriple color)
{
    return hit(target_of({im, kRgbLayout, counts, nullptr, nullptr}), x, y, ink_of(color));
}

// Disc of diameter s centred on (x, y); 1 when a hit fell outside. Non-finite input or a
// centre of magnitude 2^24 or more draws nothing and gives 1.
signed char plot_color_point(const ColourCanvas &c, float x, float y, float s, ColorTriple color)
{
    ColorScratch *scratch = MyScratch::get();
    if (scratch == nullptr) return 1; // refused: no memory
    const Target t = target_of(c);
    if (!std::isfinite(s)) return 1;
    bool again;
    Ink &ink = ink_for(scratch->ink, color, &again);
    // The cycle costs blends to make: worth it once elements share the colour.
    ink.cycles = again;
    const DiscShape &shape = shape_for(scratch->disc, s);
    Batch batch(t, ink, scratch->grid);
    return static_cast<signed char>(disc(t, batch, shape, x, y));
}

// Discs one pixel apart along the major axis (y on ties), from the lower end. Non-finite
// input or a coordinate of magnitude 2^24 or more draws nothing and gives 1.
signed char plot_color_line(const ColourCanvas &c, float x1, float y1, float x2, float y2,
                            float s, ColorTriple color)
{
    ColorScratch *scratch = MyScratch::get();
    if (scratch == nullptr) return 1; // refused: no memory
    const Target t = target_of(c);
    if (!(within_limit(x1) && within_limit(y1) && within_limit(x2) && within_limit(y2) &&
          std::isfinite(s)))
        return 1;
    bool again;
    Ink &ink = ink_for(scratch->ink, color, &again);
    ink.cycles = true; // its discs hit the same pixels again
    const DiscShape &shape = shape_for(scratch->disc, s);
    Batch batch(t, ink, scratch->grid);
    const float dx = x2 - x1;
    const float dy = y2 - y1;
    if (dx == 0 && dy == 0) return static_cast<signed char>(disc(t, batch, shape, x1, y1));
    auto walk = [&](float from, float to, auto centre) {
        auto draw = [&](Centre c) { return disc(t, batch, shape, c.x, c.y); };
        auto flagOf = [&](Centre c) { return disc_flag(t, shape, c.x, c.y); };
        const bool rowWise = std::fabs(dx) > std::fabs(dy);
        if (shape.stamped && wholly_inside(t, shape, centre(from), centre(to)))
            return runs_of_discs(batch, shape, from, to, centre, draw, rowWise);
        // A short line inside the frame across the clip's edge: its discs inside still go
        // in runs. Others are left to walk_line, which passes over the stretches that miss.
        const Window window = t.window();
        const double reach = double(std::max<int64_t>(shape.reach, 0));
        const Centre a = centre(from), b = centre(to);
        if (shape.stamped && !window.whole && double(to) - double(from) <= kShortLine &&
            discs_inside(window.frame, reach, std::min(a.x, b.x), std::max(a.x, b.x),
                         std::min(a.y, b.y), std::max(a.y, b.y)))
            return runs_of_discs(batch, shape, from, to, centre, draw, rowWise, &t);
        return walk_line(window, reach, from, to, 1.0f, centre, draw, flagOf);
    };
    if (std::fabs(dx) > std::fabs(dy)) {
        const float slope = dy / dx;
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        return static_cast<signed char>(walk(x1, x2, [=](float x) {
            const float rise = (x - x1) * slope;
            return Centre{x, rise + y1};
        }));
    }
    const float slope = dx / dy;
    if (y1 > y2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    return static_cast<signed char>(walk(y1, y2, [=](float y) {
        const float run = (y - y1) * slope;
        return Centre{run + x1, y};
    }));
}

// Discs along the quarter arc, each mirrored into the four quadrants, about one pixel
// apart on the larger semi-axis. Non-finite input, a centre or semi-axis of magnitude
// 2^24 or more, or an angle step too small to advance draws nothing and gives 1.
signed char plot_color_ellipse(const ColourCanvas &c, float cx, float cy, float rx, float ry,
                               float s, ColorTriple color)
{
    ColorScratch *scratch = MyScratch::get();
    if (scratch == nullptr) return 1; // refused: no memory
    const Target t = target_of(c);
    if (!(within_limit(cx) && within_limit(cy) && within_limit(rx) && within_limit(ry) &&
          std::isfinite(s)))
        return 1;
    const DiscShape &shape = shape_for(scratch->disc, s);
    const double reach = double(std::max<int64_t>(shape.reach, 0));
    const PixelBox box{t.xlo, t.ylo, t.xhi, t.yhi};
    // A sweep that reaches the image takes its steps from the thread's kept sweep when
    // the last ellipse had these semi-axes too.
    const QuarterSweep *kept = nullptr;
    if (!discs_miss(box, reach, double(cx) - std::fabs(double(rx)), double(cx) + std::fabs(double(rx)),
                    double(cy) - std::fabs(double(ry)), double(cy) + std::fabs(double(ry))))
        kept = sweep_if_repeated(rx, ry);
    const float step = kept != nullptr ? kept->step : sweep_step(rx, ry);
    // Below π/2 the angle's unit in the last place is at most 2^-23: a step of half that
    // or less would leave the angle where it is and the sweep would never end. Semi-axes
    // below the coordinate limit keep the step above it; the check keeps that true.
    if (!(step > 0x1p-24f)) return 1;
    bool again;
    Ink &ink = ink_for(scratch->ink, color, &again);
    ink.cycles = true; // its discs hit the same pixels again
    if (kept != nullptr && shape.n <= 1 && one_pixel_ring(t, ink, shape, *kept, cx, cy)) return 0;
    Batch batch(t, ink, scratch->grid);
    auto draw = [&](Centre c) { return disc(t, batch, shape, c.x, c.y); };
    if (kept != nullptr) {
        // A short sweep that reaches the image: every step drawn from the kept offsets.
        const QuarterSweep &sweep = *kept;
        int flag = 0;
        for (int k = 0; k < sweep.count; k++) {
            const Centre d = sweep.offset[k];
            flag |= draw(Centre{cx + d.x, cy + d.y});
            flag |= draw(Centre{cx + d.x, cy - d.y});
            flag |= draw(Centre{cx - d.x, cy + d.y});
            flag |= draw(Centre{cx - d.x, cy - d.y});
        }
        return static_cast<signed char>(flag);
    }
    auto offset = [rx, ry](float a) { return sweep_offset(rx, ry, a); };
    auto flagOf = [&](Centre c) { return disc_flag(t, shape, c.x, c.y); };
    return static_cast<signed char>(
        walk_quarter(t.window(), reach, cx, cy, rx, ry, step, offset, draw, flagOf));
}

// The same onto an IMAGE_COLOR image in its own layout, with counts of no thread.
signed char plot_color_point(Image *im, Image *counts, float x, float y, float s,
                             ColorTriple color)
{
    return plot_color_point({im, kRgbLayout, counts, nullptr, nullptr}, x, y, s, color);
}

signed char plot_color_line(Image *im, Image *counts, float x1, float y1, float x2, float y2,
                            float s, ColorTriple color)
{
    return plot_color_line({im, kRgbLayout, counts, nullptr, nullptr}, x1, y1, x2, y2, s, color);
}

signed char plot_color_ellipse(Image *im, Image *counts, float cx, float cy, float rx,
                               float ry, float s, ColorTriple color)
{
    return plot_color_ellipse({im, kRgbLayout, counts, nullptr, nullptr}, cx, cy, rx, ry, s, color);
}

bool color_scratch_ready()
{
    return MyScratch::get() != nullptr;
}

// Fills leave no trace in colour: 0, and neither image changes.
signed char do_color_fill(Image *im, Image *counts, float x, float y, ColorTriple color)
{
    (void)im;
    (void)counts;
    (void)x;
    (void)y;
    (void)color;
    return 0;
}

// `next` blended into `old`, already hit `count` (0..255) times: count 0 gives `next`
// itself; otherwise the HSV mean weighted count : 1, the hue along the shorter arc.
ColorTriple combine(ColorTriple old, int count, ColorTriple next)
{
    PK_ASSERT(count >= 0 && count <= 255);
    return blend(old, count, ink_of(next));
}

// Hue in degrees (360 or more wraps once), saturation and value in 0..1, to red, green
// and blue in 0..1. With sat not 0, a hue below 0 or from 720 on is a broken contract and
// aborts.
void hsv_to_rgb(float *red, float *green, float *blue, float hue, float sat, float value)
{
    to_rgb(red, green, blue, hue, sat, value);
}

} // namespace mrkpriv
