/* Two-word event counter: a 64-bit count kept as two unsigned 32-bit words, low word
 * first, for counts past the range of one word. The caller owns the record (a variable or
 * a field); the module never allocates and keeps no state. One thread at a time. A null
 * counter is a broken contract, reported through _panic, ending the process with status 1. */
#ifndef POINTKIT_CONTAINERS_COUNTER_H
#define POINTKIT_CONTAINERS_COUNTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Counter {
    uint32_t low;  /* the count modulo 2^32 */
    uint32_t high; /* how often `low` has wrapped; itself wraps silently */
} Counter;

/* Sets `c` to 0 and returns it. `c` must not be NULL. */
Counter *coInit(Counter *c);

/* Adds one to `c` and returns it. `c` must not be NULL. */
Counter *coInc(Counter *c);

/* 1 when `c1` counts more than `c2`, else 0. Neither may be NULL. */
int coGT(const Counter *c1, const Counter *c2);

/* 1 when `c1` and `c2` count the same, else 0. Neither may be NULL. */
int coEQ(const Counter *c1, const Counter *c2);

/* Makes `d` equal to `s` and returns `d`. Neither may be NULL. */
Counter *coCopy(Counter *d, const Counter *s);

#ifdef __cplusplus
}
#endif

#endif
