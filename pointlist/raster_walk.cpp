// The steps of ellipse sweeps, which the binary and colour rasterisers share.
#include "pointlist/raster_walk_private.h"

#include "platform/thread_record_private.h"

#include <cmath>
#include <cstring>

namespace mrkpriv {

float sweep_step(float a, float b)
{
    float m = a > b ? a : b;
    m = std::fabs(m);
    // About one step per pixel along the larger semi-axis; pi/2 is the single-precision
    // value widened.
    const int n = static_cast<int>(double(kHalfPi) / std::atan2(1.0, static_cast<double>(m)) + 1.0);
    return kHalfPi / static_cast<float>(n);
}

namespace {

bool same_bits(float x, float y)
{
    return std::memcmp(&x, &y, sizeof x) == 0;
}

void make_sweep(QuarterSweep &q, float a, float b)
{
    q.a = a, q.b = b;
    q.step = sweep_step(a, b);
    q.count = 0;
    int k = 0;
    for (float t = 0.0f; t < kHalfPi; t = t + q.step) {
        if (k == QuarterSweep::kMaxSteps || !(t + q.step > t)) return; // not kept
        q.offset[k++] = sweep_offset(a, b, t);
    }
    q.count = k;
}

// The sweep a thread keeps, its per-thread record (platform/thread_record_private.h).
struct LastSweep {
    bool made = false;      // `sweep` is made (its count 0: too long to keep)
    QuarterSweep sweep;
    bool seen = false;      // the semi-axes of the last ellipse that had no sweep made
    float seenA = 0, seenB = 0;
};
using MySweep = threadrec::ThreadRecord<LastSweep>;

} // namespace

const QuarterSweep *sweep_if_repeated(float a, float b)
{
    LastSweep *mine = MySweep::get();
    if (mine == nullptr) return nullptr; // no memory to keep one: the caller steps itself
    LastSweep &last = *mine;
    if (last.made && same_bits(a, last.sweep.a) && same_bits(b, last.sweep.b))
        return last.sweep.count > 0 ? &last.sweep : nullptr;
    if (!(last.seen && same_bits(a, last.seenA) && same_bits(b, last.seenB))) {
        last.seen = true, last.seenA = a, last.seenB = b;
        return nullptr;
    }
    make_sweep(last.sweep, a, b);
    last.made = true;
    return last.sweep.count > 0 ? &last.sweep : nullptr;
}

} // namespace mrkpriv
