#include "containers/tally.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "panic/panic.h"

static const char rcsid[] = "$Id: tally.cpp pointkit binned tally $";

Tally hiNew(int nbins, double low, double high)
{
    PANIC_ASSERT(low <= high);
    // No bin to count in: refused like a failed allocation, not left for hiAdd to reject.
    if (nbins < 1) return NULLTALLY;
    Tally h = static_cast<Tally>(std::malloc(sizeof *h));
    if (h == NULLTALLY) return NULLTALLY;
    h->bins = static_cast<double *>(std::calloc(static_cast<size_t>(nbins), sizeof *h->bins));
    if (h->bins == nullptr) {
        std::free(h);
        return NULLTALLY;
    }
    h->nbins = nbins;
    h->low = low;
    h->high = high;
    return h;
}

// The bin of a value inside [low, high). The scaled position is clamped before it becomes
// an integer: just below `high` it can round up to nbins, and an infinite range makes it
// NaN.
static int binOf(Tally h, double value)
{
    const double scaled = (value - h->low) / (h->high - h->low) *
                          static_cast<double>(static_cast<unsigned>(h->nbins));
    if (!(scaled >= 0.0)) return 0;
    if (scaled >= static_cast<double>(h->nbins)) return h->nbins - 1;
    return static_cast<int>(scaled);
}

// max(low, x), then min(high, that), with a NaN `x` coming through as NaN: each
// comparison with NaN is false and picks `x`. Compilers make maxsd and minsd of these,
// which answer the same way.
static inline double clampKeepingNaN(double x, double low, double high)
{
    const double atLeast = low > x ? low : x;
    return high < atLeast ? high : atLeast;
}

// Truncations toward zero to 32 and 64 bits. A NaN gives INT32_MIN and INT64_MIN, which
// differ; numbers in the fast path lie between 0 and 2^31, where the two agree.
static inline int64_t truncate32(double x)
{
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(x));
#else
    return std::isnan(x) ? INT32_MIN : static_cast<int32_t>(x);
#endif
}

static inline int64_t truncate64(double x)
{
#if defined(__SSE2__) && defined(__x86_64__)
    return _mm_cvttsd_si64(_mm_set_sd(x));
#else
    return std::isnan(x) ? INT64_MIN : static_cast<int64_t>(x);
#endif
}

// The bin by the comparisons: for NaN positions and turned-round ranges.
[[gnu::noinline]] static void addByComparing(Tally h, double value, double weight)
{
    if (std::isnan(value)) return;
    if (value < h->low) h->bins[0] += weight;
    else if (value >= h->high) h->bins[h->nbins - 1] += weight;
    else h->bins[binOf(h, value)] += weight;
}

namespace {

// What the fast path of hiAdd needs from a range, worked out once per range and thread:
// the range it was made for (bit patterns and bin count), bins per unit, n / (high - low),
// and how far a bin's edge may lie from the estimated position, n * 2^-48. Where no
// estimate can be trusted (none made yet, or n / (high - low) is not a positive finite
// number) `slack` is NaN, which sends every value to the exact path.
struct Estimate {
    uint64_t low = 0, high = 0;
    int nbins = 0;
    double perUnit = 0, slack = std::numeric_limits<double>::quiet_NaN(), top = 0;
};

// Initial-exec: the fast path reaches it with one instruction instead of a call that
// would make hiAdd save and restore registers.
[[gnu::tls_model("initial-exec")]] thread_local Estimate estimate;

uint64_t bitsOf(const double *x)
{
    uint64_t bits;
    std::memcpy(&bits, x, sizeof bits);
    return bits;
}

} // namespace

// The contract of hiAdd, checked in its order; reached only when one of them fails.
[[gnu::noinline, gnu::cold]] static void reportBrokenTally(Tally h)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->nbins > 0);
    PANIC_ASSERT(h->bins != (double *)NULL);
}

// hiAdd when the thread's estimate is not for this range or the position lies near a
// bin's edge: the contract, a new estimate where it pays, and the bin by the comparisons.
[[gnu::noinline]] static void addSlowly(Tally h, double value, double weight)
{
    if (h == NULLTALLY || h->nbins <= 0 || h->bins == nullptr) {
        reportBrokenTally(h);
        return;
    }
    Estimate &e = estimate;
    const uint64_t low = bitsOf(&h->low), high = bitsOf(&h->high);
    if (e.low != low || e.high != high || e.nbins != h->nbins) {
        const double count = static_cast<double>(static_cast<unsigned>(h->nbins));
        const double perUnit = count / (h->high - h->low);
        const bool usable = perUnit > 0 && perUnit <= DBL_MAX;
        e.low = low;
        e.high = high;
        e.nbins = h->nbins;
        e.perUnit = perUnit;
        e.slack = usable ? count * 0x1p-48 : std::numeric_limits<double>::quiet_NaN();
        e.top = count - 0.5;
    }
    addByComparing(h, value, weight);
}

void hiAdd(Tally h, double value, double weight)
{
    // Fast path: the bin from a multiply instead of the division. The exact position is
    // q = ((value - low) / (high - low)) * n, each step rounded; the estimate is
    // e = (value - low) * (n / (high - low)). Each is the true quotient times at most two
    // roundings (and n / (high - low) loses at most one more bit where it is subnormal),
    // so wherever e < n they differ by less than 10.04 * 2^-53 * n, well within the
    // `slack` n * 2^-48. When e lies more than `slack` from every integer, q truncates to
    // the same bin. At the ends: e <= 0 only if value <= low (bin 0), and e >= n - 1 +
    // slack makes q > n - 1 (bin n - 1, values at or above `high` included); so e is
    // clamped to [0.5, n - 0.5], which keeps both ends well inside their bin. The rest - a
    // position near a bin's edge, a NaN value (the two truncations of NaN differ), a range
    // not estimated yet or whose n / (high - low) is not a positive finite number - takes
    // the exact path; so does a tally that breaks the contract, which never meets a usable
    // estimate (its bin count is positive).
    if (h != NULLTALLY) {
        const Estimate &e = estimate;
        double *bins = h->bins;
        if (e.low == bitsOf(&h->low) && e.high == bitsOf(&h->high) && e.nbins == h->nbins &&
            bins != nullptr) {
            const double position = clampKeepingNaN((value - h->low) * e.perUnit, 0.5, e.top);
            const int64_t below = truncate32(position - e.slack);
            if (below == truncate64(position + e.slack)) {
                bins[below] += weight;
                return;
            }
        }
    }
    addSlowly(h, value, weight);
}

void hiFree(Tally h)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->bins != (double *)NULL);
    std::free(h->bins);
    std::free(h);
}
