#include "containers/tally.h"

#include <cmath>
#include <cstdlib>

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

void hiAdd(Tally h, double value, double weight)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->nbins > 0);
    PANIC_ASSERT(h->bins != (double *)NULL);
    if (std::isnan(value)) return;
    if (value < h->low) h->bins[0] += weight;
    else if (value >= h->high) h->bins[h->nbins - 1] += weight;
    else h->bins[binOf(h, value)] += weight;
}

void hiFree(Tally h)
{
    PANIC_ASSERT(h != NULLTALLY);
    PANIC_ASSERT(h->bins != (double *)NULL);
    std::free(h->bins);
    std::free(h);
}
