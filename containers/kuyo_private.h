/* Record layouts of the priority queue, for the module itself and for tests that check its
 * invariants. Not installed: callers see only the opaque handles of kuyo.h. */
#ifndef POINTKIT_CONTAINERS_KUYO_PRIVATE_H
#define POINTKIT_CONTAINERS_KUYO_PRIVATE_H

#include <stddef.h>

#include "containers/kuyo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KuyoIntNodeRec *KuyoIntNode;

#define NULLKUYOINTNODE ((KuyoIntNode)NULL)

/* Tree level k holds up to 2^k nodes; a size_t count of elements needs no more levels. */
#define KUYO_LEVELS 64

/* The queue: the caller's ordering, the number of elements and the tree itself. The tree
 * is complete, so it needs no links: the element at level-order position k (1 for the top)
 * has its parent at k / 2 and its children at 2k and 2k + 1, and the last element sits at
 * position `count`. Position k lies in the block of level floor(log2 k), in slot
 * k - 2^level. The fields after those are the queue's own store of handles. */
struct KuyoRec {
    KuyoCompareGT compareGT;
    size_t count;                     /* elements: positions 1 to count are in use */
    KuyoIntNode levels[KUYO_LEVELS];  /* the slots of each level, null until first needed */
    /* Handles come from blocks of growing size; removed ones wait in a chain for reuse. */
    void *handleBlocks;               /* newest block first, each chained to the one before */
    KuyoNode freshHandles;            /* the next never-used handle of the newest block */
    size_t freshLeft;                 /* how many of those remain */
    size_t nextBlockHandles;          /* size of the next block to make */
    KuyoNode freeHandles;             /* removed handles, chained through their `queue` */
};

/* A tree node: one slot of a level's block. Slots never move; values and their handles
 * move between slots together. */
struct KuyoIntNodeRec {
    KuyoNode owner; /* the handle whose value this node holds */
    void *value;
};

/* An element handle: the node that holds its value now, that node's level-order position,
 * and its queue. */
struct KuyoNodeRec {
    KuyoIntNode val;
    Kuyo queue;
    size_t position;
};

#ifdef __cplusplus
}
#endif

#endif
