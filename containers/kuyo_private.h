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

/* The queue: the top of the heap and the last node in level order, which are also the
 * ends of the level-order chain, and the caller's ordering. The fields after those are the
 * queue's own store of nodes and handles: the tree is found through its links, never
 * through them. */
struct KuyoRec {
    KuyoIntNode root;
    KuyoIntNode last;
    KuyoCompareGT compareGT;
    /* Node k of level order sits in slot k - (2^level - 1) of its level's block, so
     * siblings share a 128-byte line pair and a level's nodes lie side by side. */
    size_t nodesUsed;                 /* nodes in the tree: the next slot to take */
    KuyoIntNode levels[KUYO_LEVELS];  /* block of each level, null until first needed */
    /* Handles come from blocks of growing size; removed ones wait in a chain for reuse. */
    void *handleBlocks;               /* newest block first, each chained to the one before */
    KuyoNode freshHandles;            /* the next never-used handle of the newest block */
    size_t freshLeft;                 /* how many of those remain */
    size_t nextBlockHandles;          /* size of the next block to make */
    KuyoNode freeHandles;             /* removed handles, chained through their `queue` */
};

/* A tree node. Links never change after the node is placed; values and their handles
 * move between nodes together. */
struct KuyoIntNodeRec {
    KuyoIntNode left;
    KuyoIntNode right;
    KuyoIntNode parent;
    KuyoIntNode next; /* level order; null only at last */
    KuyoIntNode prev; /* level order; null only at root */
    KuyoNode owner;   /* the handle whose value this node holds */
    void *value;
};

/* An element handle: the node that holds its value now, and its queue. */
struct KuyoNodeRec {
    KuyoIntNode val;
    Kuyo queue;
};

#ifdef __cplusplus
}
#endif

#endif
