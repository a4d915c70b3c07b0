#include "containers/tally.h"

#include <cmath>
#include <cstdlib>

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

// Clamps a position that is not NaN into [0, last] without a branch to guess.
static inline double clampPosition(double scaled, double last)
{
#if defined(__SSE2__)
    // maxsd and minsd, as they read: max(scaled, 0) keeps -0, then min with `last`.
    return _mm_cvtsd_f64(_mm_min_sd(_mm_max_sd(_mm_set_sd(scaled), _mm_set_sd(0.0)), _mm_set_sd(last)));
#else
    const double low = scaled < 0.0 ? 0.0 : scaled;
    return low > last ? last : low;
#endif
}

// The contract of hiAdd, checked in its order; reached only when one of them fails.
[[gnu::noinline, gnu::cold]] static void reportBrokenTally(Tally h)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->nbins > 0);
    PANIC_ASSERT(h->bins != (double *)NULL);
}

// The bin by the comparisons: for NaN positions and turned-round ranges.
[[gnu::noinline]] static void addByComparing(Tally h, double value, double weight)
{
    if (std::isnan(value)) return;
    if (value < h->low) h->bins[0] += weight;
    else if (value >= h->high) h->bins[h->nbins - 1] += weight;
    else h->bins[binOf(h, value)] += weight;
}

void hiAdd(Tally h, double value, double weight)
{
    if (h == NULLTALLY || h->nbins <= 0 || h->bins == nullptr) [[unlikely]] {
        reportBrokenTally(h);
        return;
    }
    // Fast path. With low < high the scaled position is below 0 for every value below
    // `low` (at most -0, which truncates to bin 0 as well) and at least nbins for every
    // value at or above `high`, because rounding keeps the order of the operands; clamping
    // it therefore picks the bin the comparisons pick, with no branch that values on both
    // sides of the range would make guess wrong. Only a NaN position (a NaN value, an
    // infinite range) and a range the caller has turned round in the record take the
    // comparisons.
    const double low = h->low, high = h->high;
    const int nbins = h->nbins;
    if (low < high) {
        const double count = static_cast<double>(static_cast<unsigned>(nbins));
        const double scaled = (value - low) / (high - low) * count;
        if (scaled == scaled) {
            // count - 1 is exact: nbins is far below 2^53.
            h->bins[static_cast<int>(clampPosition(scaled, count - 1.0))] += weight;
            return;
        }
    }
    addByComparing(h, value, weight);
}

void hiFree(Tally h)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->bins != (double *)NULL);
    std::free(h->bins);
    std::free(h);
}
