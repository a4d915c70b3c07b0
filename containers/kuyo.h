/* Priority queue over caller-owned values: a binary heap kept as a complete tree in level
 * order, one block of nodes per tree level, ordered by the caller's greater-than function so
 * that the first element is never greater than any other. Each added element gets a handle
 * that follows its value while values move in the tree, so any element can be read or
 * removed through its handle in logarithmic time. The queue owns its tree nodes and
 * handles, never the values; it keeps them in blocks of its own that removals refill for
 * later additions, gives a tree level's block back once the level above it is empty, and
 * returns the rest with pqFree. One thread at a time. A broken contract (a null queue or
 * handle, a removed handle, damaged records) is reported through _panic and ends the
 * process with exit status 1. */
#ifndef POINTKIT_CONTAINERS_KUYO_H
#define POINTKIT_CONTAINERS_KUYO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char boolean;
typedef struct KuyoRec *Kuyo;
typedef struct KuyoNodeRec *KuyoNode;

/* Nonzero when `first` is greater than `second`. Expected to be a strict ordering
 * (irreflexive, transitive); with any other function the queue keeps its shape but not a
 * meaningful order. */
typedef boolean (*KuyoCompareGT)(void *first, void *second);

#define NULLKUYO ((Kuyo)NULL)
#define NULLKUYONODE ((KuyoNode)NULL)

/* A new empty queue ordered by `compareGT`; NULL when the heap is exhausted.
 * `compareGT` must not be NULL. */
Kuyo pqNew(KuyoCompareGT compareGT);

/* Frees `p`, its tree nodes and every handle still in it; the values are left alone.
 * `p` must not be NULL. */
void pqFree(Kuyo p);

/* The handle of a least element of `p`, or NULL when it is empty; nothing is removed.
 * Constant time. `p` must not be NULL. */
KuyoNode pqFirst(Kuyo p);

/* Adds `value` to `p` and returns its handle, valid until it is removed or `p` is freed.
 * NULL when the heap is exhausted, and `p` is then unchanged. `p` must not be NULL. */
KuyoNode pqAdd(Kuyo p, void *value);

/* Removes the element of `pqn` from its queue and frees the handle (not the value) for the
 * queue's later additions. `pqn` must be a live handle. Removing the element that is last
 * in level order calls no comparison. */
void pqRem(KuyoNode pqn);

/* The value of the element of `pqn`. Constant time. `pqn` must be a live handle. */
void *pqGet(KuyoNode pqn);

#ifdef __cplusplus
}
#endif

#endif
