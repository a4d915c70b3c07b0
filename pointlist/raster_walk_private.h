/* What the binary and colour rasterisers share about the cost of drawing: walking the
 * centres of a line's or an ellipse's discs while passing over the stretches whose discs
 * all miss the pixels drawn, searching a disc's offsets for those that reach them, and
 * grouping the offsets that land on the same column or row. Every pixel and every report
 * stay exactly what the plain loops give; only the cost changes, following what lands
 * inside the pixels drawn instead of the element's extent.
 *
 * The pixels drawn (the clip) may be a window of the whole rendering (the frame): a tile
 * or a band of rows. Reports are about the frame, so stretches that miss the clip are
 * passed over only once they are known to lie wholly inside the frame or wholly outside
 * it; the others report disc by disc, without drawing. */
#ifndef POINTKIT_POINTLIST_RASTER_WALK_PRIVATE_H
#define POINTKIT_POINTLIST_RASTER_WALK_PRIVATE_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace mrkpriv {

// The pixels a plotting call may write, both ends included.
struct PixelBox {
    int64_t xlo, ylo, xhi, yhi;
};

// Whether every disc whose hits reach at most `reach` offsets from a centre in
// [xlo, xhi] x [ylo, yhi] lands wholly outside `box`. The bounds allow for the rounding of
// single-precision sums up to 2^33, so true is certain; false (NaN bounds included) only
// means the discs must be drawn to know.
inline bool discs_miss(const PixelBox &box, double reach, double xlo, double xhi,
                       double ylo, double yhi)
{
    // Relative rounding of at most two single-precision steps, a pixel's rounding, and room.
    auto slack = [reach](double lo, double hi) {
        return 4 + (std::fabs(lo) + std::fabs(hi) + reach) * 0x1p-21;
    };
    const double sx = slack(xlo, xhi), sy = slack(ylo, yhi);
    return xhi + reach + sx < double(box.xlo) || xlo - reach - sx > double(box.xhi) ||
           yhi + reach + sy < double(box.ylo) || ylo - reach - sy > double(box.yhi);
}

// Whether every disc whose hits reach at most `reach` offsets from a centre in
// [xlo, xhi] x [ylo, yhi] lands wholly inside `box`, with the same room for rounding as
// discs_miss: true is certain, false only means "not known".
inline bool discs_inside(const PixelBox &box, double reach, double xlo, double xhi,
                         double ylo, double yhi)
{
    auto slack = [reach](double lo, double hi) {
        return 4 + (std::fabs(lo) + std::fabs(hi) + reach) * 0x1p-21;
    };
    const double sx = slack(xlo, xhi), sy = slack(ylo, yhi);
    return xlo - reach - sx >= double(box.xlo) && xhi + reach + sx <= double(box.xhi) &&
           ylo - reach - sy >= double(box.ylo) && yhi + reach + sy <= double(box.yhi);
}

// What a plotting call draws into (clip) and reports about (frame: the whole rendering's
// pixels), clip within frame. `whole`: the two are the same.
struct Window {
    PixelBox clip, frame;
    bool whole;
};

// A disc's centre, or an ellipse's offset from its centre.
struct Centre {
    float x, y;
};

// Whether every disc of an ellipse's four quarters misses `box`, for the angles between
// those that gave the offsets `da` and `db` from the centre (cx, cy): over a quarter each
// offset moves one way with the angle. The offsets are widened by a unit in their last
// place of the semi-axes `a` and `b`, for a cosine or sine off by one in its last place.
inline bool quarter_discs_miss(const PixelBox &box, double reach, float cx, float cy,
                               float a, float b, Centre da, Centre db)
{
    const double wx = std::fabs(double(a)) * 0x1p-22, wy = std::fabs(double(b)) * 0x1p-22;
    const double dxlo = std::min(da.x, db.x) - wx, dxhi = std::max(da.x, db.x) + wx;
    const double dylo = std::min(da.y, db.y) - wy, dyhi = std::max(da.y, db.y) + wy;
    const double x = cx, y = cy;
    return discs_miss(box, reach, x + dxlo, x + dxhi, y + dylo, y + dyhi) &&
           discs_miss(box, reach, x + dxlo, x + dxhi, y - dyhi, y - dylo) &&
           discs_miss(box, reach, x - dxhi, x - dxlo, y + dylo, y + dyhi) &&
           discs_miss(box, reach, x - dxhi, x - dxlo, y - dyhi, y - dylo);
}

// Whether every disc of an ellipse's four quarters lands inside `box`, for the angles
// between those that gave the offsets `da` and `db`, as for quarter_discs_miss.
inline bool quarter_discs_inside(const PixelBox &box, double reach, float cx, float cy,
                                 float a, float b, Centre da, Centre db)
{
    const double wx = std::fabs(double(a)) * 0x1p-22, wy = std::fabs(double(b)) * 0x1p-22;
    const double dx = std::max(std::fabs(da.x), std::fabs(db.x)) + wx;
    const double dy = std::max(std::fabs(da.y), std::fabs(db.y)) + wy;
    const double x = cx, y = cy;
    return discs_inside(box, reach, x - dx, x + dx, y - dy, y + dy);
}

// Up to this many steps of a walk are passed over with one check.
constexpr int kWalkBlock = 256;

// The float loop `for (v = first; more(v); v = v + step) flag |= draw(v);`, which ends
// with 1 once a step no longer advances. `miss(va, vb)` tells when every disc drawn for
// the steps from va to vb (va <= vb) misses the clip; such steps are passed over, their
// reports given by `rest(va, vb)`, and the walk ends as soon as `miss(v, end)` says it of
// every step left, `end` being no less than any step.
template <class More, class Miss, class Draw, class Rest>
int walk_steps(float first, float step, float end, More more, Miss miss, Draw draw, Rest rest)
{
    int flag = 0;
    float v = first;
    while (more(v)) {
        if (miss(v, end)) return flag | rest(v, end);
        float last = v; // the block: v and the steps after it, kWalkBlock at most
        for (int n = 1; n < kWalkBlock; n++) {
            const float next = last + step;
            if (!(next > last) || !more(next)) break;
            last = next;
        }
        if (miss(v, last)) {
            flag |= rest(v, last);
        } else {
            for (float w = v;; w = w + step) {
                flag |= draw(w);
                if (w == last) break;
            }
        }
        const float next = last + step;
        if (!(next > last)) return 1;
        v = next;
    }
    return flag;
}

// The reports of the steps from va to vb, whose discs miss the clip: 1 when they are known
// to miss the frame too (always so when the two are the same), 0 when they are known to
// lie inside it, else disc by disc with `flagOf(v)`, stepping as the walk steps.
template <class More, class Miss, class Inside, class FlagOf>
int passed_over(const Window &w, float va, float vb, float step, More more, Miss frameMiss,
                Inside frameInside, FlagOf flagOf)
{
    if (w.whole || frameMiss(va, vb)) return 1;
    if (frameInside(va, vb)) return 0;
    int flag = 0;
    for (float u = va; u <= vb && more(u);) {
        flag |= flagOf(u);
        const float next = u + step;
        if (!(next > u)) return 1;
        u = next;
    }
    return flag;
}

// A line's walk along its major axis, from `from` to `to` by `step`: `centre(v)` is the
// centre of a step's disc, `draw(centre)` draws it and `flagOf(centre)` gives its report
// without drawing. Each coordinate of the centre moves one way with v, so the ends of a
// stretch bound its discs.
template <class CentreOf, class Draw, class FlagOf>
int walk_line(const Window &w, double reach, float from, float to, float step,
              CentreOf centre, Draw draw, FlagOf flagOf)
{
    auto missOf = [&](const PixelBox &box) {
        return [&box, &centre, reach](float va, float vb) {
            const Centre a = centre(va), b = centre(vb);
            return discs_miss(box, reach, std::min(a.x, b.x), std::max(a.x, b.x),
                              std::min(a.y, b.y), std::max(a.y, b.y));
        };
    };
    auto frameInside = [&](float va, float vb) {
        const Centre a = centre(va), b = centre(vb);
        return discs_inside(w.frame, reach, std::min(a.x, b.x), std::max(a.x, b.x),
                            std::min(a.y, b.y), std::max(a.y, b.y));
    };
    auto more = [to](float v) { return v <= to; };
    auto rest = [&](float va, float vb) {
        return passed_over(w, va, vb, step, more, missOf(w.frame), frameInside,
                           [&](float u) { return flagOf(centre(u)); });
    };
    return walk_steps(from, step, to, more, missOf(w.clip),
                      [&](float v) { return draw(centre(v)); }, rest);
}

// pi/2 rounded to single precision: an ellipse sweeps its quarter with it.
constexpr float kHalfPi = 1.5707964f;

// An ellipse's sweep of the angle t from 0 by `step` while t is below pi/2 in single
// precision (the running sum may stay just below it and give one more step). `offset(t)`
// is the offset from the centre (cx, cy) along the semi-axes a and b, and every step
// draws the four mirrored discs with `draw(centre)`.
template <class OffsetOf, class Draw, class FlagOf>
int walk_quarter(const Window &w, double reach, float cx, float cy, float a, float b,
                 float step, OffsetOf offset, Draw draw, FlagOf flagOf)
{
    auto missOf = [&](const PixelBox &box) {
        return [&box, &offset, reach, cx, cy, a, b](float ta, float tb) {
            return quarter_discs_miss(box, reach, cx, cy, a, b, offset(ta), offset(tb));
        };
    };
    auto frameInside = [&](float ta, float tb) {
        return quarter_discs_inside(w.frame, reach, cx, cy, a, b, offset(ta), offset(tb));
    };
    auto four = [&](float t, auto each) {
        const Centre d = offset(t);
        int flag = each(Centre{cx + d.x, cy + d.y});
        flag |= each(Centre{cx + d.x, cy - d.y});
        flag |= each(Centre{cx - d.x, cy + d.y});
        flag |= each(Centre{cx - d.x, cy - d.y});
        return flag;
    };
    auto more = [](float t) { return t < kHalfPi; };
    auto rest = [&](float ta, float tb) {
        return passed_over(w, ta, tb, step, more, missOf(w.frame), frameInside,
                           [&](float t) { return four(t, flagOf); });
    };
    return walk_steps(0.0f, step, kHalfPi, more, missOf(w.clip),
                      [&](float t) { return four(t, draw); }, rest);
}

// The steps of an ellipse's quarter sweep with semi-axes a and b (finite, below 2^24):
// the angle step, and the offset from the centre at every angle of the sweep, in order.
struct QuarterSweep {
    static constexpr int kMaxSteps = 512;
    float a, b;   // the semi-axes the steps are of
    float step;   // pi/2 over about one step per pixel of the larger semi-axis
    int count;    // steps of the sweep
    Centre offset[kMaxSteps];
};

// The angle step of the sweep of semi-axes a and b.
float sweep_step(float a, float b);

// The kept sweep of semi-axes a and b (finite, below 2^24) when the thread's last ellipse
// had the same semi-axes (many ellipses share theirs, and then the sines and cosines are
// computed once for all of them); NULL otherwise, and for sweeps too long to keep, whose
// offsets are computed as they are needed.
const QuarterSweep *sweep_if_repeated(float a, float b);

// The offset at angle t of the ellipse of semi-axes a and b from its centre.
inline Centre sweep_offset(float a, float b, float t)
{
    return Centre{static_cast<float>(a * std::cos(static_cast<double>(t))),
                  static_cast<float>(b * std::sin(static_cast<double>(t)))};
}

// Whether every sum c + k, |k| <= last, is exact in single precision: |c| is at least 1
// and the sums stay below the top of c's binade (at most 2^24).
[[gnu::always_inline]] inline bool offsets_exact(float c, int64_t last)
{
    uint32_t bits;
    std::memcpy(&bits, &c, sizeof bits);
    const int binade = static_cast<int>((bits >> 23) & 0xff) - 127; // 2^binade <= |c|
    if (binade < 0 || binade > 23) return false; // below 1, or sums that may round
    return std::fabs(double(c)) + static_cast<double>(last) <
           static_cast<double>(uint32_t{2} << binade);
}

// Where an offset's hit lands on one axis, as far as a disc cares: below the image, on
// one of its pixels, or above it.
inline int64_t axis_key(double pixel, int64_t lo, int64_t hi)
{
    if (!(pixel >= double(lo))) return INT64_MIN; // NaN too
    if (pixel > double(hi)) return INT64_MAX;
    return int64_t(pixel);
}

// The last offset k' in [k, last] for which key(k') equals key(k), `key` being a pair of
// axis keys that each move one way as the offset grows. Runs of one cost one look.
template <class Key>
int64_t run_end(int64_t k, int64_t last, Key key)
{
    const auto at = key(k);
    int64_t good = k, step = 1;
    while (good < last) { // gallop, then halve
        const int64_t probe = std::min(last, good + step);
        if (key(probe) != at) break;
        good = probe;
        step *= 2;
    }
    int64_t bad = std::min(last + 1, good + step);
    while (bad - good > 1) {
        const int64_t mid = good + (bad - good) / 2;
        if (key(mid) == at) good = mid;
        else bad = mid;
    }
    return good;
}

// The first k in [0, last] for which `holds(k)` is true, `holds` being false up to some k
// and true after it; last + 1 when it holds nowhere.
template <class Pred>
int64_t first_holding(int64_t last, Pred holds)
{
    int64_t lo = 0, hi = last + 1;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (holds(mid)) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// The last k in [from, to] for which `holds(k)` is true, `holds` being true up to some k
// and false after it; from - 1 when it holds nowhere.
template <class Pred>
int64_t last_holding(int64_t from, int64_t to, Pred holds)
{
    int64_t lo = from - 1, hi = to + 1; // holds at lo (or lo is before the range), fails at hi
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (holds(mid)) lo = mid;
        else hi = mid;
    }
    return lo;
}

// Images with a coordinate of this magnitude or more are far from the origin: there,
// single-precision positions are a pixel or more apart, and the offsets of a disc land on
// the same column or row in runs.
constexpr double kFarFromOrigin = 16777216.0;

inline bool far_from_origin(const PixelBox &box)
{
    return std::max({std::fabs(double(box.xlo)), std::fabs(double(box.xhi)),
                     std::fabs(double(box.ylo)), std::fabs(double(box.yhi))}) >= kFarFromOrigin;
}

} // namespace mrkpriv

#endif
