/* Record layouts of the priority queue, for the module itself and for tests that check its
 * invariants. Not installed: callers see only the opaque handles of kuyo.h. */
#ifndef POINTKIT_CONTAINERS_KUYO_PRIVATE_H
#define POINTKIT_CONTAINERS_KUYO_PRIVATE_H

#include "containers/kuyo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KuyoIntNodeRec *KuyoIntNode;

#define NULLKUYOINTNODE ((KuyoIntNode)NULL)

/* The queue: the top of the heap and the last node in level order, which are also the
 * ends of the level-order chain, and the caller's ordering. No element count is kept. */
struct KuyoRec {
    KuyoIntNode root;
    KuyoIntNode last;
    KuyoCompareGT compareGT;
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
