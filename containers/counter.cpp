/*
 * Implements the two-word counter operations on caller-owned records; each call asserts its
 * pointers, then reads or writes the low and high words directly.
 */
#include "containers/counter.h"

#include <cstddef>

#include "panic/panic.h"

static const char rcsid[] = "$Id: counter.cpp pointkit two-word counter $";

Counter *coInit(Counter *c)
{
    PANIC_ASSERT(c != (Counter *)NULL);
    c->low = 0;
    c->high = 0;
    return c;
}

Counter *coInc(Counter *c)
{
    PANIC_ASSERT(c != (Counter *)NULL);
    // From low 4294967295 this wraps low to 0, and the next line carries one into high, giving
    // 2^32.
    c->low++;
    if (c->low == 0) c->high++; // the low word wrapped
    return c;
}

int coGT(const Counter *c1, const Counter *c2)
{
    PANIC_ASSERT(c1 != (Counter *)NULL);
    PANIC_ASSERT(c2 != (Counter *)NULL);
    // High words decide unless equal, so high 1, low 0 beats high 0, low 5.
    if (c1->high != c2->high) return c1->high > c2->high;
    return c1->low > c2->low;
}

int coEQ(const Counter *c1, const Counter *c2)
{
    PANIC_ASSERT(c1 != (Counter *)NULL);
    PANIC_ASSERT(c2 != (Counter *)NULL);
    return c1->high == c2->high && c1->low == c2->low;
}

Counter *coCopy(Counter *d, const Counter *s)
{
    PANIC_ASSERT(d != (Counter *)NULL);
    PANIC_ASSERT(s != (Counter *)NULL);
    d->low = s->low;
    d->high = s->high;
    return d;
}
