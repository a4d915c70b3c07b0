// Binary rasterisation: discs, lines of discs, ellipse outlines of discs and 4-connected
// flood fills, drawn by setting pixels: to 1 in IMAGE_BINARY images (a picture, or the mask
// of a drawing that fills flood), to an ink in colour pictures, or both. Pixels outside the
// image are skipped and reported.
#include "platform/check.h"
#include "pointlist/mrk_private.h"
#include "pointlist/raster_walk_private.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <algorithm>
#include <bit>

namespace {

using mrkpriv::axis_key;
using mrkpriv::BinaryCanvas;
using mrkpriv::Centre;
using mrkpriv::first_holding;
using mrkpriv::kHalfPi;
using mrkpriv::last_holding;
using mrkpriv::Layout;
using mrkpriv::offsets_exact;
using mrkpriv::PixelBox;
using mrkpriv::run_end;

// Stands for every coordinate far outside any image (32-bit coordinates), NaN included.
constexpr int64_t kFarAway = int64_t{1} << 40;

// Disc offsets are cut at this value, so that i * i + j * j fits an unsigned 64-bit sum.
// Every offset that can reach a 32-bit pixel from a centre the driver accepts is below it.
constexpr int64_t kMaxOffset = 3000000000;

// `d` truncated toward zero, or ±kFarAway beyond that (NaN gives -kFarAway).
int64_t truncate(double d)
{
    if (!(d > -static_cast<double>(kFarAway))) return -kFarAway;
    if (d >= static_cast<double>(kFarAway)) return kFarAway;
    return static_cast<int64_t>(d);
}

// The pixel of a disc at offset `offset` from `c`: the single-precision sum, then 0.5
// added in double and truncated. This is not rounding: -1.2 and -0.7 both give 0.
int64_t disc_pixel(float c, int64_t offset)
{
    const float at = c + static_cast<float>(offset);
    return truncate(static_cast<double>(at) + 0.5);
}

// Rounds half away from zero, as fill seeds do.
int64_t round_half_away(float v)
{
    const double d = v;
    return truncate(d >= 0 ? d + 0.5 : d - 0.5);
}

struct Bounds {
    int64_t xmin, ymin, xmax, ymax;
};

Bounds bounds_of(const Image *im)
{
    const ImageHeader *h = im->header;
    return {h->xbase, h->ybase, int64_t{h->xbase} + h->width - 1,
            int64_t{h->ybase} + h->height - 1};
}

bool inside(const Bounds &b, int64_t px, int64_t py)
{
    return px >= b.xmin && py >= b.ymin && px <= b.xmax && py <= b.ymax;
}

// Sets pixel (px, py) when it lies in the clip `b`; 1 when it lies outside the frame (the
// whole rendering), else 0.
template <class Sink>
int set_pixel(const Sink &sink, const Bounds &b, const Bounds &frame, int64_t px, int64_t py)
{
    if (inside(b, px, py)) {
        sink.set(px, py);
        return 0;
    }
    return !inside(frame, px, py);
}

// The offsets o in [0, last] for which disc_pixel(c, o) or disc_pixel(c, -o) lies in
// [lo, hi]. Both pixels move monotonically with o, so the offsets form one interval:
// [*from, *to], empty when *from > *to.
void offsets_inside(float c, int64_t last, int64_t lo, int64_t hi, int64_t *from, int64_t *to)
{
    const int64_t centre = disc_pixel(c, 0);
    auto up = [c](int64_t o) { return disc_pixel(c, o); };
    auto down = [c](int64_t o) { return disc_pixel(c, -o); };
    if (centre < lo) { // only the offsets toward larger pixels can reach the image
        *from = first_holding(last, [&](int64_t o) { return up(o) >= lo; });
        *to = first_holding(last, [&](int64_t o) { return up(o) > hi; }) - 1;
    } else if (centre > hi) {
        *from = first_holding(last, [&](int64_t o) { return down(o) <= hi; });
        *to = first_holding(last, [&](int64_t o) { return down(o) < lo; }) - 1;
    } else {
        *from = 0;
        *to = std::max(first_holding(last, [&](int64_t o) { return up(o) > hi; }),
                       first_holding(last, [&](int64_t o) { return down(o) < lo; })) - 1;
    }
}

// Sets the four pixels at offsets (±i, ±j) that lie inside.
template <class Sink>
void set_quad(const Sink &sink, const Bounds &b, float x, float y, int64_t i, int64_t j)
{
    set_pixel(sink, b, b, disc_pixel(x, i), disc_pixel(y, j));
    set_pixel(sink, b, b, disc_pixel(x, i), disc_pixel(y, -j));
    set_pixel(sink, b, b, disc_pixel(x, -i), disc_pixel(y, j));
    set_pixel(sink, b, b, disc_pixel(x, -i), disc_pixel(y, -j));
}

PixelBox box_of(const Bounds &b)
{
    return {b.xmin, b.ymin, b.xmax, b.ymax};
}

// The largest offset of a disc of pen `s` (offsets run from 0 to it on each side); -1 when
// the disc is its centre alone.
int64_t disc_last(float s)
{
    const double r = s * 0.5 + 0.5;
    const double count = std::trunc(r); // offsets run from 0 to count - 1
    if (!(count >= 1)) return -1;
    return count - 1 >= static_cast<double>(kMaxOffset) ? kMaxOffset
                                                        : static_cast<int64_t>(count - 1);
}

// How far the disc of pen `s` reaches from its centre, in offsets.
double disc_reach(float s)
{
    return static_cast<double>(std::max<int64_t>(disc_last(s), 0));
}

// The disc's pixels when offsets land on columns and rows in runs. A run of offsets sets
// the same pixels, and the first offset of a run of columns reaches every row that the
// others reach: one pixel per pair of a column run and a row run is set.
template <class Sink, typename Within>
void set_disc_runs(const Sink &sink, const Bounds &b, float x, float y, int64_t i0, int64_t i1,
                   int64_t j0, int64_t j1, Within within)
{
    auto xkey = [&](int64_t i) {
        return std::pair{axis_key(double(disc_pixel(x, i)), b.xmin, b.xmax),
                         axis_key(double(disc_pixel(x, -i)), b.xmin, b.xmax)};
    };
    auto ykey = [&](int64_t j) {
        return std::pair{axis_key(double(disc_pixel(y, j)), b.ymin, b.ymax),
                         axis_key(double(disc_pixel(y, -j)), b.ymin, b.ymax)};
    };
    for (int64_t i = i0; i <= i1 && within(i, j0); i = run_end(i, i1, xkey) + 1) {
        const int64_t jmax = last_holding(j0, j1, [&](int64_t j) { return within(i, j); });
        for (int64_t j = j0; j <= jmax; j = run_end(j, jmax, ykey) + 1)
            set_quad(sink, b, x, y, i, j);
    }
}

// Discs whose offsets reach at most this far are drawn from tables of their columns and
// rows; larger ones search for the offsets that reach the image (big_disc).
constexpr int64_t kSmallReach = 63;

// What every disc of an element shares: the pixels it may set (the clip: the image's
// bounds) and those of the whole rendering (the frame: what lies beyond them is
// reported), and for a small pen the extent of each row of offsets. A disc that lands on
// the same pixels as the disc before it sets nothing new and reports what that one
// reported.
struct Pen {
    Bounds b, frame;
    float s;
    int64_t last;                  // disc_last(s)
    int64_t half[kSmallReach + 1]; // half[j]: the largest i with (i, j) in the disc
    bool havePrev = false;         // the previous disc was regular (prev* are valid)
    int64_t prevX = 0, prevY = 0;
    int prevFlag = 0;
    int64_t cols[2 * kSmallReach + 1], rows[2 * kSmallReach + 1]; // the disc's, in small_disc
};

void pen_of(Pen &pen, const Image *geometry, const mrkpriv::Frame *frame, float s)
{
    // Both from their sources, made long before: read back from values just written, a
    // copy would wait for those writes to land (a stall on every disc).
    pen.b = bounds_of(geometry);
    if (frame != nullptr) pen.frame = {frame->xlo, frame->ylo, frame->xhi, frame->yhi};
    else pen.frame = bounds_of(geometry);
    pen.s = s;
    pen.last = disc_last(s);
    if (pen.last < 0 || pen.last > kSmallReach) return;
    const double r = s * 0.5 + 0.5;
    const float limit = static_cast<float>(r * r);
    int64_t i = pen.last; // i^2 + j^2 grows with both, so each row's extent shrinks with j
    for (int64_t j = 0; j <= pen.last; j++) {
        while (i >= 0 && static_cast<float>(static_cast<uint64_t>(i * i + j * j)) > limit) i--;
        pen.half[j] = i;
    }
}

// The disc of a huge pen: only offsets whose column or row can lie inside are visited,
// so it costs no more than the image; the pixels set are those of the whole loop.
// Offset (last, 0) and (0, last) always pass the distance test, and every other pixel
// of the disc lies between these four and the centre: they alone decide whether any
// pixel falls outside `box`.
bool axes_inside(const Bounds &box, float x, float y, int64_t last)
{
    return inside(box, disc_pixel(x, last), disc_pixel(y, 0)) &&
           inside(box, disc_pixel(x, -last), disc_pixel(y, 0)) &&
           inside(box, disc_pixel(x, 0), disc_pixel(y, last)) &&
           inside(box, disc_pixel(x, 0), disc_pixel(y, -last));
}

template <class Sink>
int big_disc(const Sink &sink, const Pen &pen, float x, float y)
{
    const Bounds &b = pen.b;
    const double r = pen.s * 0.5 + 0.5;
    const float limit = static_cast<float>(r * r);
    int result = set_pixel(sink, b, pen.frame, disc_pixel(x, 0), disc_pixel(y, 0));
    const int64_t last = pen.last;
    if (last < 0) return result;
    result |= !axes_inside(pen.frame, x, y, last);

    // A disc wholly inside needs no search.
    int64_t i0 = 0, i1 = last, j0 = 0, j1 = last;
    if (!inside(b, disc_pixel(x, 0), disc_pixel(y, 0)) || !axes_inside(b, x, y, last)) {
        offsets_inside(x, last, b.xmin, b.xmax, &i0, &i1);
        offsets_inside(y, last, b.ymin, b.ymax, &j0, &j1);
    }
    auto within = [limit](int64_t i, int64_t j) {
        const uint64_t d2 = static_cast<uint64_t>(i) * i + static_cast<uint64_t>(j) * j;
        return !(static_cast<float>(d2) > limit);
    };
    if (far_from_origin(box_of(b))) {
        set_disc_runs(sink, b, x, y, i0, i1, j0, j1, within);
        return result;
    }
    for (int64_t i = i0; i <= i1; i++)
        for (int64_t j = j0; j <= j1; j++) {
            if (!within(i, j)) continue;
            set_quad(sink, b, x, y, i, j);
        }
    return result;
}

// The pixels of offsets -last..last from c, at [k + last]; true when they are the
// pixels of c's own one after the other (the rounding of c + k may otherwise merge or
// skip one).
bool axis_pixels(float c, int64_t last, int64_t *out)
{
    const int64_t centre = disc_pixel(c, 0);
    bool regular = true;
    for (int64_t k = -last; k <= last; k++) {
        out[k + last] = disc_pixel(c, k);
        regular &= out[k + last] == centre + k;
    }
    return regular;
}

// Whether the offsets -last..last from c land on the pixels of c's own one after the
// other, known without computing them: every sum c + k is exact when it stays below the
// top of c's binade (at most 2^24), and then, with c + k + 0.5 of one sign throughout,
// truncation moves with k. *centre is then c's pixel. False only means "not known".
[[gnu::always_inline]] inline bool plainly_regular(float c, int64_t last, int64_t *centre)
{
    if (!offsets_exact(c, last)) return false;
    const double d = c;
    if ((d - static_cast<double>(last) + 0.5 >= 0) != (d + static_cast<double>(last) + 0.5 >= 0))
        return false;
    *centre = static_cast<int64_t>(d + 0.5);
    return true;
}

// Sets the `n` bytes from p to 1; spans of a few pixels, the common ones, without a call.
[[gnu::always_inline]] inline void fill_ones(unsigned char *p, size_t n)
{
    const uint32_t four = 0x01010101u;
    const uint16_t two = 0x0101u;
    if (n > 8) {
        std::memset(p, 1, n);
    } else if (n >= 4) { // two stores of four that overlap when n < 8
        std::memcpy(p, &four, 4);
        std::memcpy(p + n - 4, &four, 4);
    } else if (n >= 2) {
        std::memcpy(p, &two, 2);
        std::memcpy(p + n - 2, &two, 2);
    } else if (n == 1) {
        *p = 1;
    }
}

// ---- where the pixels go ----
// A sink sets pixel (x, y) with set(x, y) and the n pixels from (x, y) along the row with
// span(x, y, n), all of them inside. Sinks that fills can flood also give the rows of the
// byte image the fill reads (mask()), which the sink's own pixels reach.

// Pixels become 1 in a byte image: a binary picture, or the mask of a drawing.
struct ByteSink {
    static constexpr bool kFloods = true;
    unsigned char *const *rows;
    unsigned char *const *mask() const { return rows; }
    [[gnu::always_inline]] void set(int64_t x, int64_t y) const { rows[y][x] = 1; }
    void prefetch(int64_t x0, int64_t x1, int64_t y) const
    {
        __builtin_prefetch(rows[y] + x0, 1);
        __builtin_prefetch(rows[y] + x1, 1);
    }
    [[gnu::always_inline]] void span(int64_t x, int64_t y, size_t n) const { fill_ones(rows[y] + x, n); }
};

// Pixels become 1 in a byte image whose tiles a Coverage clears when they are first
// touched (so a tile is touched before it is written) and records.
struct TrackedSink {
    static constexpr bool kFloods = true;
    unsigned char *const *rows;
    mrkpriv::Coverage *tracker;
    unsigned char *const *mask() const { return rows; }
    [[gnu::always_inline]] void set(int64_t x, int64_t y) const
    {
        tracker->touch(x, x, y, y);
        rows[y][x] = 1;
    }
    void prefetch(int64_t x0, int64_t x1, int64_t y) const { ByteSink{rows}.prefetch(x0, x1, y); }
    [[gnu::always_inline]] void span(int64_t x, int64_t y, size_t n) const
    {
        tracker->touch(x, x + int64_t(n) - 1, y, y);
        fill_ones(rows[y] + x, n);
    }
};

// Pixels set as bits of the words of a smooth rendering's band (FineBits).
struct BitSink {
    static constexpr bool kFloods = false;
    const mrkpriv::FineBits *bits;
    [[gnu::always_inline]] void set(int64_t x, int64_t y) const { bits->set(x, y, 1); }
    void prefetch(int64_t x0, int64_t x1, int64_t y) const { bits->prefetch(x0, x1, y); }
    [[gnu::always_inline]] void span(int64_t x, int64_t y, size_t n) const { bits->set(x, y, n); }
    [[gnu::always_inline]] void block(int64_t x, int64_t y0, int64_t y1, size_t n) const
    {
        bits->set_rows(x, y0, y1, n);
    }
};

// Columns x .. x + n - 1 of rows y0 .. y1 (n >= 1, y0 <= y1, all inside): at once where the
// sink can.
template <class Sink>
[[gnu::always_inline]] inline void span_rows(const Sink &sink, int64_t x, int64_t y0, int64_t y1, size_t n)
{
    if constexpr (requires { sink.block(x, y0, y1, n); })
        sink.block(x, y0, y1, n);
    else
        for (int64_t y = y0; y <= y1; y++) sink.span(x, y, n);
}

// Pixels take an ink in a colour picture of any layout.
class InkSink {
public:
    static constexpr bool kFloods = false;

    InkSink(unsigned char *const *rows, const Layout &layout, mrkpriv::ColorTriple ink)
        : rows_(rows), layout_(layout)
    {
        // The colour bytes lie at 0..2 in every layout; a fourth byte is the one kept. One
        // sink is made per element: its pattern is built in registers where the bytes'
        // order allows, as bytes stored one by one and read back as a wider word wait for
        // the stores to complete. Little-endian: pixel bytes c0 c1 c2, pattern
        // c0 c1 c2 c0 c1 c2 c0 c1 | c2 c0 c1 c2.
        if constexpr (std::endian::native == std::endian::little) {
            const uint64_t p = uint64_t(ink.red) << (8 * layout.red) |
                               uint64_t(ink.green) << (8 * layout.green) |
                               uint64_t(ink.blue) << (8 * layout.blue);
            const uint64_t low = p | p << 24 | p << 48, high = p >> 16 | p << 8;
            std::memcpy(pattern_, &low, 8);
            std::memcpy(pattern_ + 8, &high, 4);
            word_ = uint32_t(p);
        } else {
            unsigned char pixel[4] = {};
            pixel[layout.red] = ink.red, pixel[layout.green] = ink.green, pixel[layout.blue] = ink.blue;
            std::memcpy(pattern_, pixel, 3);
            std::memcpy(pattern_ + 3, pixel, 3);
            std::memcpy(pattern_ + 6, pattern_, 6);
            std::memcpy(&word_, pixel, 4);
        }
    }

    [[gnu::always_inline]] void set(int64_t x, int64_t y) const
    {
        unsigned char *p = rows_[y] + layout_.step * x;
        std::memcpy(p, pattern_, 3);
    }

    void prefetch(int64_t x0, int64_t x1, int64_t y) const
    {
        __builtin_prefetch(rows_[y] + layout_.step * x0, 1);
        __builtin_prefetch(rows_[y] + layout_.step * x1 + 2, 1);
    }

    [[gnu::always_inline]] void span(int64_t x, int64_t y, size_t n) const
    {
        unsigned char *p = rows_[y] + layout_.step * x;
        if (layout_.step == 3) { // four pixels a store of twelve bytes
            for (; n >= 4; n -= 4, p += 12) std::memcpy(p, pattern_, 12);
            for (; n > 0; n--, p += 3) std::memcpy(p, pattern_, 3);
            return;
        }
        for (; n > 0; n--, p += 4) { // the fourth byte kept
            uint32_t pixel;
            std::memcpy(&pixel, p, 4);
            pixel = (pixel & fourth()) | word_;
            std::memcpy(p, &pixel, 4);
        }
    }

private:
    unsigned char *const *rows_;
    Layout layout_;
    unsigned char pattern_[12]; // four pixels of three bytes
    uint32_t word_;             // one pixel of four bytes, its fourth byte 0
    // The mask of a pixel's fourth byte in memory: layouts keep their colour in the first three.
    static uint32_t fourth()
    {
        const unsigned char bytes[4] = {0, 0, 0, 0xff};
        uint32_t mask;
        std::memcpy(&mask, bytes, 4);
        return mask;
    }
};

// Pixels set in the drawing's mask, which fills flood, and in a picture alike.
template <class Picture>
struct MaskedSink {
    static constexpr bool kFloods = true;
    ByteSink drawn;
    Picture picture;
    unsigned char *const *mask() const { return drawn.rows; }
    [[gnu::always_inline]] void set(int64_t x, int64_t y) const { drawn.set(x, y), picture.set(x, y); }
    void prefetch(int64_t x0, int64_t x1, int64_t y) const
    {
        drawn.prefetch(x0, x1, y), picture.prefetch(x0, x1, y);
    }
    [[gnu::always_inline]] void span(int64_t x, int64_t y, size_t n) const
    {
        drawn.span(x, y, n), picture.span(x, y, n);
    }
};

// The discs whose columns and rows follow one another, centred on row cy at every column
// from x0 to x1: row cy + j spans the columns x0 - half[|j|] .. x1 + half[|j|], cut to the
// image. 1 when any of them reaches outside.
template <class Sink>
[[gnu::always_inline]] inline int regular_run(const Sink &sink, const Pen &pen, int64_t x0,
                                             int64_t x1, int64_t cy)
{
    const Bounds &b = pen.b, &f = pen.frame;
    const int64_t last = pen.last; // half[0]: the widest row reaches the report
    auto half = [&pen](int64_t j) { return pen.half[j < 0 ? -j : j]; }; // of row cy + j
    const int flag = !(x0 - last >= f.xmin && x1 + last <= f.xmax && cy - last >= f.ymin &&
                       cy + last <= f.ymax);
    if (x0 - last >= b.xmin && x1 + last <= b.xmax && cy - last >= b.ymin && cy + last <= b.ymax) {
        // the common case: no row or column to cut
        if constexpr (requires { sink.block(x0, cy, cy, size_t(1)); }) {
            // Rows of one extent that follow one another set at once.
            for (int64_t j = -last, j1; j <= last; j = j1 + 1) {
                const int64_t h = half(j);
                for (j1 = j; j1 < last && half(j1 + 1) == h;) j1++;
                sink.block(x0 - h, cy + j, cy + j1, static_cast<size_t>(x1 - x0 + 2 * h + 1));
            }
            return flag;
        }
        for (int64_t j = -last; j <= last; j++) {
            const int64_t h = half(j);
            sink.span(x0 - h, cy + j, static_cast<size_t>(x1 - x0 + 2 * h + 1));
        }
        return flag;
    }
    const int64_t jlo = std::max(-last, b.ymin - cy), jhi = std::min(last, b.ymax - cy);
    for (int64_t j = jlo; j <= jhi; j++) {
        const int64_t h = half(j);
        const int64_t from = std::max(x0 - h, b.xmin), to = std::min(x1 + h, b.xmax);
        if (from <= to) sink.span(from, cy + j, static_cast<size_t>(to - from + 1));
    }
    return flag;
}

// The discs whose columns and rows follow one another, centred on column cx at every row
// from y0 to y1: row r spans the columns cx - half[d] .. cx + half[d], d being how far r
// lies from y0..y1 (the nearest centre's row is the widest), cut to the image. 1 when any
// of them reaches outside.
template <class Sink>
[[gnu::always_inline]] inline int regular_column(const Sink &sink, const Pen &pen, int64_t cx,
                                                int64_t y0, int64_t y1)
{
    const Bounds &b = pen.b, &f = pen.frame;
    const int64_t last = pen.last;
    const int flag = !(cx - last >= f.xmin && cx + last <= f.xmax && y0 - last >= f.ymin &&
                       y1 + last <= f.ymax);
    const int64_t from = std::max(y0 - last, b.ymin), to = std::min(y1 + last, b.ymax);
    auto row = [&](int64_t r) {
        const int64_t h = pen.half[r < y0 ? y0 - r : r > y1 ? r - y1 : 0];
        const int64_t lo = std::max(cx - h, b.xmin), hi = std::min(cx + h, b.xmax);
        if (lo <= hi) sink.span(lo, r, static_cast<size_t>(hi - lo + 1));
    };
    int64_t r = from;
    for (; r <= to && r < y0; r++) row(r);
    if (r <= to && r <= y1) { // the centres' own rows, all the widest
        const int64_t end = std::min(y1, to);
        const int64_t lo = std::max(cx - pen.half[0], b.xmin), hi = std::min(cx + pen.half[0], b.xmax);
        if (lo <= hi) span_rows(sink, lo, r, end, static_cast<size_t>(hi - lo + 1));
        r = end + 1;
    }
    for (; r <= to; r++) row(r);
    return flag;
}

template <class Sink>
[[gnu::always_inline]] inline int regular_disc(const Sink &sink, const Pen &pen, int64_t cx,
                                              int64_t cy)
{
    return regular_run(sink, pen, cx, cx, cy);
}

// regular_disc, unless the disc before it was regular and on the same pixels.
template <class Sink>
[[gnu::always_inline]] inline int regular_disc_once(const Sink &sink, Pen &pen, int64_t cx,
                                                   int64_t cy)
{
    if (!(pen.havePrev && cx == pen.prevX && cy == pen.prevY)) {
        pen.prevFlag = regular_disc(sink, pen, cx, cy);
        pen.havePrev = true;
        pen.prevX = cx, pen.prevY = cy;
    }
    return pen.prevFlag;
}

// Whether every centre coordinate between lo and hi (with room for the rounding of a
// centre computed from them) is plainly regular for offsets up to `last`: all of them in
// one binade from 1 and `last` on, with room for `last` above them.
bool range_plainly_regular(float a, float b, int64_t last)
{
    const double room = 1 + (std::fabs(double(a)) + std::fabs(double(b))) * 0x1p-20;
    const double lo = std::min(a, b) - room, hi = std::max(a, b) + room + double(last);
    if (!(lo >= 1 && lo >= double(last) && hi < 16777216.0)) return false;
    int elo, ehi;
    std::frexp(lo, &elo);
    std::frexp(hi, &ehi);
    return elo == ehi;
}

// A disc of a small pen: its pixels are those of the pairs (column of i or -i, row of j or
// -j) with i up to half[j]; the extreme columns and rows lie on its axes, next to the
// centre, so they alone decide the report.
template <class Sink>
int small_disc(const Sink &sink, Pen &pen, float x, float y)
{
    const Bounds &b = pen.b;
    const int64_t last = pen.last;
    int64_t cx, cy;
    if (plainly_regular(x, last, &cx) && plainly_regular(y, last, &cy))
        return regular_disc_once(sink, pen, cx, cy);
    int64_t *cols = pen.cols, *rows = pen.rows;
    const bool regularX = axis_pixels(x, last, cols); // both tables are needed below
    const bool regularY = axis_pixels(y, last, rows);
    const bool regular = regularX && regularY;
    if (regular) return regular_disc_once(sink, pen, cols[last], rows[last]);
    const Bounds &f = pen.frame;
    const int flag = !(cols[0] >= f.xmin && cols[2 * last] <= f.xmax && rows[0] >= f.ymin &&
                       rows[2 * last] <= f.ymax);
    for (int64_t j = 0; j <= last; j++) {
        const int64_t h = pen.half[j];
        for (int64_t py : {rows[last + j], rows[last - j]}) {
            if (py < b.ymin || py > b.ymax) continue;
            for (int64_t i = -h; i <= h; i++) {
                const int64_t px = cols[last + i];
                if (px >= b.xmin && px <= b.xmax) sink.set(px, py);
            }
        }
    }
    pen.havePrev = false;
    return flag;
}

template <class Sink>
int disc(const Sink &sink, Pen &pen, float x, float y)
{
    if (pen.last <= 0) return set_pixel(sink, pen.b, pen.frame, disc_pixel(x, 0), disc_pixel(y, 0));
    if (pen.last <= kSmallReach) return small_disc(sink, pen, x, y);
    return big_disc(sink, pen, x, y);
}

// What disc() reports for a disc at (x, y), without drawing it.
int disc_flag(const Pen &pen, float x, float y)
{
    if (!inside(pen.frame, disc_pixel(x, 0), disc_pixel(y, 0))) return 1;
    return pen.last > 0 && !axes_inside(pen.frame, x, y, pen.last);
}

// The clip and the frame of a pen's walks.
mrkpriv::Window window_of(const Pen &pen)
{
    const Bounds &b = pen.b, &f = pen.frame;
    return {{b.xmin, b.ymin, b.xmax, b.ymax}, {f.xmin, f.ymin, f.xmax, f.ymax},
            b.xmin == f.xmin && b.ymin == f.ymin && b.xmax == f.xmax && b.ymax == f.ymax};
}

// disc, with the common case of a small disc that is plainly regular drawn in place. A
// disc drawn before on the same pixels is still there: pixels are only ever set.
template <class Sink>
[[gnu::always_inline]] inline int disc_inline(const Sink &sink, Pen &pen, float x, float y)
{
    int64_t cx, cy;
    if (pen.last >= 1 && pen.last <= kSmallReach && plainly_regular(x, pen.last, &cx) &&
        plainly_regular(y, pen.last, &cy))
        return regular_disc_once(sink, pen, cx, cy);
    return disc(sink, pen, x, y);
}

template <class Sink>
[[gnu::always_inline]] inline int point(const Sink &sink, const Image *geometry,
                                        const mrkpriv::Frame *frame, float x, float y, float s)
{
    Pen pen;
    pen_of(pen, geometry, frame, s);
    return disc(sink, pen, x, y);
}

template <class Sink>
int line(const Sink &sink, const Image *geometry, const mrkpriv::Frame *frame, float x1, float y1,
         float x2, float y2, float s)
{
    const float dx = x2 - x1, dy = y2 - y1;
    if (dx == 0 && dy == 0) return point(sink, geometry, frame, x1, y1, s);
    Pen pen;
    pen_of(pen, geometry, frame, s);
    const mrkpriv::Window window = window_of(pen);
    auto flagOf = [&pen](Centre c) { return disc_flag(pen, c.x, c.y); };
    // Half-pixel steps along the major axis; a step that no longer advances ends the walk
    // (the driver refuses such lines before they get here). When every disc is plainly
    // regular, a centre's pixel is all a disc needs.
    const bool plain = pen.last >= 0 && pen.last <= kSmallReach &&
                       range_plainly_regular(x1, x2, pen.last) &&
                       range_plainly_regular(y1, y2, pen.last);
    // `rowWise`: the walk is along the rows (x-major), else along the columns.
    auto walk = [&](float from, float to, auto centre, bool rowWise) {
        auto draw = [&](Centre c) { return disc_inline(sink, pen, c.x, c.y); };
        // Discs on one row whose centres are each within a column of the one before
        // cover every column between the outermost centres: together they are each row
        // of the disc widened to those columns, drawn once when the run ends. Along a
        // column, the same with rows and columns exchanged.
        struct {
            int64_t across = 0, lo = 0, hi = 0, prev = 0;
            bool open = false;
        } run;
        auto flush = [&] {
            if (!run.open) return 0;
            return rowWise ? regular_run(sink, pen, run.lo, run.hi, run.across)
                           : regular_column(sink, pen, run.across, run.lo, run.hi);
        };
        auto drawPlain = [&](Centre c) {
            const int64_t cx = static_cast<int64_t>(double(c.x) + 0.5);
            const int64_t cy = static_cast<int64_t>(double(c.y) + 0.5);
            const int64_t along = rowWise ? cx : cy, across = rowWise ? cy : cx;
            if (run.open && across == run.across && along - run.prev <= 1 && run.prev - along <= 1) {
                run.lo = std::min(run.lo, along), run.hi = std::max(run.hi, along), run.prev = along;
                return 0;
            }
            const int flag = flush();
            run.across = across, run.lo = run.hi = run.prev = along, run.open = true;
            return flag;
        };
        if (plain) {
            auto at = [](float v) { return static_cast<int64_t>(double(v) + 0.5); };
            const Centre first = centre(from), end = centre(to);
            if (rowWise ? first.y == end.y : first.x == end.x) {
                // Along a row or a column: the centres' pixels follow one another from the
                // first step's to the last step's, one run, cut where it is drawn. Below
                // 2^23 every step of the one binade is exact, and the last is from + n / 2;
                // above, a step advances once at most.
                float v = from;
                int stuck = 0;
                if (std::fabs(to) < 0x1p23f) {
                    v = float(double(from) + 0.5 * std::floor((double(to) - double(from)) * 2));
                } else {
                    for (;;) {
                        const float next = v + 0.5f;
                        if (!(next > v)) { // a step that no longer advances
                            stuck = 1;
                            break;
                        }
                        if (!(next <= to)) break;
                        v = next;
                    }
                }
                const Centre z = centre(v);
                const int64_t along0 = rowWise ? at(first.x) : at(first.y);
                const int64_t along1 = rowWise ? at(z.x) : at(z.y);
                run.open = true;
                run.across = rowWise ? at(first.y) : at(first.x);
                run.lo = std::min(along0, along1), run.hi = std::max(along0, along1);
                return stuck | flush();
            }
            // Each coordinate of a centre moves one way from `from` to `to`, and so does its
            // pixel: when the discs at both ends are inside, all are, and the walk needs no
            // look ahead for stretches that miss.
            const int64_t x0 = std::min(at(first.x), at(end.x)), x1 = std::max(at(first.x), at(end.x));
            const int64_t y0 = std::min(at(first.y), at(end.y)), y1 = std::max(at(first.y), at(end.y));
            const Bounds &b = pen.b;
            if (x0 - pen.last >= b.xmin && x1 + pen.last <= b.xmax && y0 - pen.last >= b.ymin &&
                y1 + pen.last <= b.ymax) {
                for (float v = from; v <= to;) {
                    drawPlain(centre(v));
                    const float next = v + 0.5f;
                    if (!(next > v)) return 1 | flush(); // a step that no longer advances
                    v = next;
                }
                return flush();
            }
            const int flag = mrkpriv::walk_line(window, disc_reach(s), from, to, 0.5f, centre,
                                                drawPlain, flagOf);
            return flag | flush();
        }
        return mrkpriv::walk_line(window, disc_reach(s), from, to, 0.5f, centre, draw, flagOf);
    };
    if (std::fabs(dx) > std::fabs(dy)) {
        const float slope = dy / dx;
        if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
        return walk(x1, x2, [=](float x) { return Centre{x, (x - x1) * slope + y1}; }, true);
    }
    const float slope = dx / dy;
    if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
    return walk(y1, y2, [=](float y) { return Centre{(y - y1) * slope + x1, y}; }, false);
}

// The regular discs of an outline gathered into runs of columns, one a row on each side of
// the outline's centre, and drawn run by run: a row of an outline then costs one span
// instead of one a disc. Discs come in four sequences, one a quarter of the outline; a
// quarter's discs whose centres follow one another along a row (each within a column of
// those before) or along a column are together the disc stretched over the centres, and
// are gathered as one. A binary drawing only sets pixels, so drawing a run once, or a piece
// of it early, sets what its discs set: a piece of a row that neither overlaps nor touches
// the row's run first draws that run, then starts the row anew.
class OutlineRuns {
public:
    static constexpr int64_t kMaxRows = 512;

    // Gathers discs whose rows lie in top..bottom; false when these are too many to keep.
    bool cover(int64_t top, int64_t bottom)
    {
        if (!(top <= bottom && bottom - top < kMaxRows)) return false;
        top_ = top, rows_ = bottom - top + 1;
        for (int side = 0; side < 2; side++)
            for (int64_t r = 0; r < rows_; r++) lo_[side][r] = kEmptyLo, hi_[side][r] = kEmptyHi;
        return true;
    }

    // Gathers the regular disc of `pen` at pixel (px, py) into `quarter` (0 to 3; quarters
    // 0 and 1 on one side, 2 and 3 on the other); false, with nothing done, when its rows
    // are not all covered.
    template <class Sink>
    [[gnu::always_inline]] bool add(const Sink &sink, const Pen &pen, int quarter, int64_t px, int64_t py)
    {
        if (py - pen.last < top_ || py + pen.last >= top_ + rows_) return false;
        Centres &c = pending_[quarter];
        if (c.ylo == py && c.yhi == py && px >= c.xlo - 1 && px <= c.xhi + 1) { // along a row
            c.xlo = std::min(c.xlo, px), c.xhi = std::max(c.xhi, px);
        } else if (c.xlo == px && c.xhi == px && py >= c.ylo - 1 && py <= c.yhi + 1) { // a column
            c.ylo = std::min(c.ylo, py), c.yhi = std::max(c.yhi, py);
        } else {
            gather(sink, pen, quarter);
            c = Centres{px, px, py, py};
        }
        return true;
    }

    // Draws the runs; 1 when a gathered disc reaches outside the frame (what its own
    // drawing reports), else 0.
    template <class Sink>
    int finish(const Sink &sink, const Pen &pen)
    {
        for (int quarter = 0; quarter < 4; quarter++) gather(sink, pen, quarter);
        if (xmin_ > xmax_) return 0; // nothing gathered
        for (int side = 0; side < 2; side++)
            for (int64_t r = 0; r < rows_; r++) draw(sink, pen.b, top_ + r, lo_[side][r], hi_[side][r]);
        const Bounds &f = pen.frame;
        const int64_t last = pen.last;
        return !(xmin_ - last >= f.xmin && xmax_ + last <= f.xmax && ymin_ - last >= f.ymin &&
                 ymax_ + last <= f.ymax);
    }

private:
    // Far enough apart that every run is apart from an empty row, without overflow.
    static constexpr int64_t kEmptyLo = int64_t(1) << 61, kEmptyHi = -(int64_t(1) << 61);

    // Centres at every column xlo..xhi of row ylo == yhi, or every row ylo..yhi of column
    // xlo == xhi; none when xlo > xhi.
    struct Centres {
        int64_t xlo = 1, xhi = 0, ylo = kEmptyLo, yhi = kEmptyLo;
    };

    // The pending centres of `quarter` into their side's runs: row r of their discs spans
    // the columns xlo - half[d] .. xhi + half[d], d being how far r lies from ylo..yhi.
    template <class Sink>
    void gather(const Sink &sink, const Pen &pen, int quarter)
    {
        const Centres &c = pending_[quarter];
        if (c.xlo > c.xhi) return;
        xmin_ = std::min(xmin_, c.xlo), xmax_ = std::max(xmax_, c.xhi);
        ymin_ = std::min(ymin_, c.ylo), ymax_ = std::max(ymax_, c.yhi);
        const int side = quarter >> 1;
        for (int64_t r = c.ylo - pen.last; r <= c.yhi + pen.last; r++) {
            const int64_t h = pen.half[r < c.ylo ? c.ylo - r : r > c.yhi ? r - c.yhi : 0];
            const int64_t from = c.xlo - h, to = c.xhi + h;
            int64_t &l = lo_[side][r - top_], &u = hi_[side][r - top_];
            if (from > u + 1 || to < l - 1) { // apart, or the row still empty
                draw(sink, pen.b, r, l, u);
                l = from, u = to;
            } else {
                l = std::min(l, from), u = std::max(u, to);
            }
        }
    }

    // Columns l..u of row y, cut to the clip `b`; nothing for an empty row.
    template <class Sink>
    static void draw(const Sink &sink, const Bounds &b, int64_t y, int64_t l, int64_t u)
    {
        if (y < b.ymin || y > b.ymax) return;
        l = std::max(l, b.xmin), u = std::min(u, b.xmax);
        if (l <= u) sink.span(l, y, static_cast<size_t>(u - l + 1));
    }

    int64_t top_ = 0, rows_ = 0;
    int64_t lo_[2][kMaxRows], hi_[2][kMaxRows];
    Centres pending_[4];
    int64_t xmin_ = INT64_MAX, xmax_ = INT64_MIN, ymin_ = INT64_MAX, ymax_ = INT64_MIN;
};

template <class Sink>
int ellipse(const Sink &sink, const Image *geometry, const mrkpriv::Frame *frame, float cx, float cy,
            float a, float b, float s)
{
    float m = a > b ? a : b;
    m = std::fabs(m);
    // From 2^24 on the angle step no longer advances (the driver refuses these).
    if (!(m < mrkpriv::kCoordinateLimit)) return 1;
    auto offset = [a, b](float t) { return mrkpriv::sweep_offset(a, b, t); };
    Pen pen;
    pen_of(pen, geometry, frame, s);
    const mrkpriv::Window window = window_of(pen);
    // |a * cos t| <= |a| and |b * sin t| <= |b| survive the rounding, and the sums and
    // the pixels move one way with the offset: the discs at these four corners, widened
    // by the pen, bound every pixel drawn.
    const float ax = std::fabs(a), by = std::fabs(b);
    const int64_t reach = std::max<int64_t>(pen.last, 0);
    const bool wholly = inside(pen.b, disc_pixel(cx - ax, -reach), disc_pixel(cy - by, -reach)) &&
                        inside(pen.b, disc_pixel(cx + ax, reach), disc_pixel(cy + by, reach));
    // A wholly inside sweep has no stretch to pass over; its steps come from the thread's
    // kept sweep when the last ellipse had these semi-axes too.
    const mrkpriv::QuarterSweep *kept = wholly ? mrkpriv::sweep_if_repeated(a, b) : nullptr;
    const float step = kept != nullptr ? kept->step : mrkpriv::sweep_step(a, b);
    if (pen.last <= 0) { // discs of one pixel, set in place
        if (wholly) {
            // No step can miss or be cut, and every pixel is in range. The outline's rows
            // are fetched from memory at once.
            const Sink local = sink; // not reread after every pixel set
            for (int64_t y = disc_pixel(cy - by, 0); y <= disc_pixel(cy + by, 0); y++)
                local.prefetch(disc_pixel(cx - ax, 0), disc_pixel(cx + ax, 0), y);
            auto at = [](float v) { return static_cast<int64_t>(static_cast<double>(v) + 0.5); };
            auto four = [&](Centre d) {
                const int64_t xr = at(cx + d.x), xl = at(cx - d.x);
                const int64_t yd = at(cy + d.y), yu = at(cy - d.y);
                local.set(xr, yd), local.set(xr, yu), local.set(xl, yd), local.set(xl, yu);
            };
            if (kept != nullptr) {
                for (int k = 0; k < kept->count; k++) four(kept->offset[k]);
                return 0;
            }
            for (float t = 0.0f; t < kHalfPi;) {
                four(offset(t));
                const float next = t + step;
                if (!(next > t)) return 1; // the angle no longer advances
                t = next;
            }
            return 0;
        }
        auto dot = [&](Centre c) {
            return set_pixel(sink, pen.b, pen.frame, disc_pixel(c.x, 0), disc_pixel(c.y, 0));
        };
        auto dotFlag = [&](Centre c) {
            return int(!inside(pen.frame, disc_pixel(c.x, 0), disc_pixel(c.y, 0)));
        };
        return walk_quarter(window, disc_reach(s), cx, cy, a, b, step, offset, dot, dotFlag);
    }
    // Regular discs of a small pen are gathered into runs (the centres' rows lie between
    // those of the corners above); the others are drawn as they come.
    OutlineRuns runs;
    const int64_t top = disc_pixel(cy - by, 0) - pen.last, bottom = disc_pixel(cy + by, 0) + pen.last;
    const bool gather = pen.last <= kSmallReach && runs.cover(top, bottom);
    if (gather) { // the rows' pixels asked for from memory meanwhile
        const int64_t left = std::max(disc_pixel(cx - ax, 0) - pen.last, pen.b.xmin);
        const int64_t right = std::min(disc_pixel(cx + ax, 0) + pen.last, pen.b.xmax);
        if (left <= right)
            for (int64_t y = std::max(top, pen.b.ymin); y <= std::min(bottom, pen.b.ymax); y++)
                sink.prefetch(left, right, y);
    }
    // When every centre is plainly regular, a centre's pixel is all its disc needs.
    const bool regular = gather && range_plainly_regular(cx - ax, cx + ax, pen.last) &&
                         range_plainly_regular(cy - by, cy + by, pen.last);
    auto draw = [&](Centre c) {
        int64_t px, py;
        if (regular) {
            px = static_cast<int64_t>(double(c.x) + 0.5), py = static_cast<int64_t>(double(c.y) + 0.5);
            if (runs.add(sink, pen, (c.x < cx) << 1 | (c.y < cy), px, py)) return 0;
        } else if (gather && plainly_regular(c.x, pen.last, &px) && plainly_regular(c.y, pen.last, &py) &&
                   runs.add(sink, pen, (c.x < cx) << 1 | (c.y < cy), px, py)) {
            return 0;
        }
        return disc(sink, pen, c.x, c.y);
    };
    // Regular discs are gathered whole and cut where they are drawn: an outline partly
    // outside takes its steps from the kept sweep too, passing over none.
    if (kept == nullptr && regular && !wholly) kept = mrkpriv::sweep_if_repeated(a, b);
    int flag = 0;
    if (kept != nullptr && regular) {
        // The quarters as `draw` numbers them, each centre's pixel computed once.
        auto at = [](float v) { return static_cast<int64_t>(double(v) + 0.5); };
        auto put = [&](int quarter, float x, float y, int64_t px, int64_t py) {
            if (!runs.add(sink, pen, quarter, px, py)) flag |= disc(sink, pen, x, y);
        };
        for (int k = 0; k < kept->count; k++) {
            const Centre d = kept->offset[k];
            const float r = cx + d.x, l = cx - d.x, down = cy + d.y, up = cy - d.y;
            const int64_t xr = at(r), xl = at(l), yd = at(down), yu = at(up);
            put(0, r, down, xr, yd), put(1, r, up, xr, yu), put(2, l, down, xl, yd), put(3, l, up, xl, yu);
        }
    } else if (kept != nullptr) {
        for (int k = 0; k < kept->count; k++) {
            const Centre d = kept->offset[k];
            flag |= draw(Centre{cx + d.x, cy + d.y});
            flag |= draw(Centre{cx + d.x, cy - d.y});
            flag |= draw(Centre{cx - d.x, cy + d.y});
            flag |= draw(Centre{cx - d.x, cy - d.y});
        }
    } else {
        auto flagOf = [&pen](Centre c) { return disc_flag(pen, c.x, c.y); };
        flag = walk_quarter(window, disc_reach(s), cx, cy, a, b, step, offset, draw, flagOf);
    }
    return flag | runs.finish(sink, pen);
}

// A pending pixel of the fill.
struct FillEntry {
    int32_t x, y;
};

// The fill's first block of pending pixels, on the caller's stack: most fills stay in it.
constexpr size_t kFillLocal = 1024;

// Doubles the room of the fill's stack `*entries` (holding `size` of `*capacity`),
// moving it off the first block `local`; false when no memory is left.
bool grow_fill_stack(FillEntry **entries, size_t *capacity, size_t size, FillEntry *local)
{
    if (*capacity > SIZE_MAX / 2 / sizeof(FillEntry)) return false;
    const size_t n = *capacity * 2;
    FillEntry *grown = static_cast<FillEntry *>(
        *entries == local ? std::malloc(n * sizeof(FillEntry))
                          : std::realloc(*entries, n * sizeof(FillEntry)));
    if (grown == nullptr) return false;
    if (*entries == local) std::memcpy(grown, local, size * sizeof(FillEntry));
    *entries = grown;
    *capacity = n;
    return true;
}

// The seed is set whatever it holds and each of its 0 neighbours starts a flood. A
// pending pixel still 0 when its turn comes is widened to its row's run of 0 pixels, which
// is set at once, and each run of 0 pixels beside that run in the rows above and below
// becomes pending by its first pixel. This sets the same pixels as flooding pixel by
// pixel: the seed and every 0 pixel 4-connected to it through 0 pixels. The pending
// pixels grow on demand: one run can leave many runs beside it pending. The pixels read
// are those of the sink's mask.
template <class Sink>
int fill(const Sink &sink, const Bounds &b, float x, float y)
{
    const int64_t seedX = round_half_away(x), seedY = round_half_away(y);
    if (!inside(b, seedX, seedY)) return 1; // a seed outside draws nothing
    FillEntry local[kFillLocal];
    FillEntry *entries = local;
    size_t size = 0, capacity = kFillLocal;
    auto push = [&](int64_t px, int64_t py) {
        if (size == capacity && !grow_fill_stack(&entries, &capacity, size, local)) return false;
        entries[size++] = {static_cast<int32_t>(px), static_cast<int32_t>(py)};
        return true;
    };
    unsigned char *const *rows = sink.mask();
    sink.set(seedX, seedY);
    bool grown = (seedX <= b.xmin || rows[seedY][seedX - 1] != 0 || push(seedX - 1, seedY)) &&
                 (seedX >= b.xmax || rows[seedY][seedX + 1] != 0 || push(seedX + 1, seedY)) &&
                 (seedY <= b.ymin || rows[seedY - 1][seedX] != 0 || push(seedX, seedY - 1)) &&
                 (seedY >= b.ymax || rows[seedY + 1][seedX] != 0 || push(seedX, seedY + 1));
    while (size > 0 && grown) {
        const FillEntry p = entries[--size];
        const unsigned char *row = rows[p.y];
        if (row[p.x] != 0) continue; // set by a run since it became pending
        int64_t lo = p.x, hi = p.x;
        while (lo > b.xmin && row[lo - 1] == 0) lo--;
        while (hi < b.xmax && row[hi + 1] == 0) hi++;
        sink.span(lo, p.y, static_cast<size_t>(hi - lo + 1));
        for (const int64_t ny : {int64_t{p.y} - 1, int64_t{p.y} + 1}) {
            if (ny < b.ymin || ny > b.ymax) continue;
            const unsigned char *beside = rows[ny];
            for (int64_t nx = lo; nx <= hi && grown; nx++) {
                if (beside[nx] != 0) continue;
                grown = push(nx, ny);
                while (nx < hi && beside[nx + 1] == 0) nx++; // the rest of this run
            }
        }
    }
    if (entries != local) std::free(entries);
    return grown ? 0 : 1; // 1: the pending pixels could not grow and the fill stopped part way
}

// One element drawn through `sink` within the image `geometry`.
template <class Sink>
[[gnu::always_inline]] inline int element(const Sink &sink, const Image *geometry,
                                          const mrkpriv::Frame *frame, unsigned char kind, float x,
                                          float y, float x2, float y2, float s)
{
    switch (kind) {
    case ELEM_POINT: return point(sink, geometry, frame, x, y, s);
    case ELEM_LINE: return line(sink, geometry, frame, x, y, x2, y2, s);
    case ELEM_ELLIPSE: return ellipse(sink, geometry, frame, x, y, x2, y2, s);
    default:
        if constexpr (Sink::kFloods) return fill(sink, bounds_of(geometry), x, y);
        PK_ASSERT(!"a fill drawn without a mask"); // the driver gives fills a mask
        return 1;
    }
}

} // namespace

namespace mrkpriv {

signed char plot_binary_point(Image *im, float x, float y, float s)
{
    return static_cast<signed char>(point(ByteSink{im->rows}, im, nullptr, x, y, s));
}

signed char plot_binary_line(Image *im, float x1, float y1, float x2, float y2, float s)
{
    return static_cast<signed char>(line(ByteSink{im->rows}, im, nullptr, x1, y1, x2, y2, s));
}

signed char plot_binary_ellipse(Image *im, float cx, float cy, float a, float b, float s)
{
    return static_cast<signed char>(ellipse(ByteSink{im->rows}, im, nullptr, cx, cy, a, b, s));
}

signed char do_binary_fill(Image *im, float x, float y)
{
    return static_cast<signed char>(fill(ByteSink{im->rows}, bounds_of(im), x, y));
}

signed char plot_binary(const BinaryCanvas &c, unsigned char kind, float x, float y, float x2,
                        float y2, float s)
{
    const Image *b = c.mask != nullptr ? c.mask : c.picture; // the geometry of both
    const bool colour = c.picture != nullptr && c.picture->header->type == IMAGE_COLOR;
    const mrkpriv::Frame *f = c.frame;
    // A fill floods the whole rendering: it is drawn in one piece.
    PK_ASSERT(kind != ELEM_FILL || f == NULL ||
              (f->xlo == bounds_of(b).xmin && f->ylo == bounds_of(b).ymin &&
               f->xhi == bounds_of(b).xmax && f->yhi == bounds_of(b).ymax));
    int flag;
    if (c.bits != nullptr) {
        PK_ASSERT(c.mask != nullptr && c.picture == nullptr && kind != ELEM_FILL);
        flag = element(BitSink{c.bits}, b, f, kind, x, y, x2, y2, s);
    } else if (c.tracker != nullptr) {
        PK_ASSERT(c.mask != nullptr && c.picture == nullptr);
        flag = element(TrackedSink{c.mask->rows, c.tracker}, b, f, kind, x, y, x2, y2, s);
    } else if (c.mask == nullptr) {
        if (colour) flag = element(InkSink{c.picture->rows, c.layout, c.ink}, b, f, kind, x, y, x2, y2, s);
        else flag = element(ByteSink{c.picture->rows}, b, f, kind, x, y, x2, y2, s);
    } else if (c.picture == nullptr) {
        flag = element(ByteSink{c.mask->rows}, b, f, kind, x, y, x2, y2, s);
    } else if (colour) {
        flag = element(MaskedSink<InkSink>{{c.mask->rows}, {c.picture->rows, c.layout, c.ink}}, b,
                       f, kind, x, y, x2, y2, s);
    } else {
        flag = element(MaskedSink<ByteSink>{{c.mask->rows}, {c.picture->rows}}, b, f, kind, x, y,
                       x2, y2, s);
    }
    return static_cast<signed char>(flag);
}

} // namespace mrkpriv
