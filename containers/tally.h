/* Binned tally: weights of real values accumulated into `nbins` equal-width bins over
 * [low, high). Values below `low` count in the first bin and values at or above `high` in
 * the last, so no weight is lost. A NaN value belongs to no bin: hiAdd ignores it. The
 * record is public; callers read the totals from `bins`. hiAdd keeps, for each thread, what
 * it worked out from the last range it met (no memory of its own); a tally is used by one
 * thread at a time. A broken contract (a null tally, an unordered range) is reported
 * through _panic and ends the process with exit status 1. */
#ifndef POINTKIT_CONTAINERS_TALLY_H
#define POINTKIT_CONTAINERS_TALLY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TallyRec {
    double *bins; /* nbins totals, 0 at creation */
    int nbins;
    double low;
    double high;
} *Tally;

#define NULLTALLY ((Tally)NULL)

/* A new tally of `nbins` bins over [low, high), all 0. NULL when `nbins` < 1 or memory
 * runs out. `low` <= `high` must hold (a NaN fails it). */
Tally hiNew(int nbins, double low, double high);

/* Adds `weight`, as it is, to the bin of `value`: bin 0 below `low`, the last bin at or
 * above `high`. A NaN value is added nowhere. `h` must not be NULL. */
void hiAdd(Tally h, double value, double weight);

/* Frees the bins and the record. `h` must not be NULL. */
void hiFree(Tally h);

#ifdef __cplusplus
}
#endif

#endif
