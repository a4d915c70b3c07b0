#include "containers/kuyo.h"

#include <cstdlib>

#include "containers/kuyo_private.h"
#include "panic/panic.h"

static const char rcsid[] = "$Id: kuyo.cpp pointkit priority queue $";

// Exchanges the values of two nodes and their handles with them, so that a handle always
// leads to the node that holds its own value. The tree's links stay as they are.
static void swap(KuyoIntNode pqin1, KuyoIntNode pqin2)
{
    PANIC_ASSERT(pqin1 != NULLKUYOINTNODE);
    PANIC_ASSERT(pqin2 != NULLKUYOINTNODE);
    void *value = pqin1->value;
    pqin1->value = pqin2->value;
    pqin2->value = value;
    PANIC_ASSERT(pqin1->owner != NULLKUYONODE);
    PANIC_ASSERT(pqin2->owner != NULLKUYONODE);
    PANIC_ASSERT(pqin1->owner->val == pqin1);
    PANIC_ASSERT(pqin2->owner->val == pqin2);
    KuyoNode owner = pqin1->owner;
    pqin1->owner = pqin2->owner;
    pqin2->owner = owner;
    pqin1->owner->val = pqin1;
    pqin2->owner->val = pqin2;
}

// Lets the value at `n` climb past parents that are strictly greater; an equal parent
// stops it. One comparison per level.
static void siftUp(Kuyo p, KuyoIntNode n)
{
    while (n->parent != NULLKUYOINTNODE && p->compareGT(n->parent->value, n->value)) {
        swap(n->parent, n);
        n = n->parent;
    }
}

// Lets the value at `n` sink below its least child while that child is strictly smaller.
// Between equal children the right one is taken. Two comparisons per level at most.
static void siftDown(Kuyo p, KuyoIntNode n)
{
    while (n->left != NULLKUYOINTNODE) {
        KuyoIntNode child = n->left;
        if (n->right != NULLKUYOINTNODE && !p->compareGT(n->right->value, n->left->value))
            child = n->right;
        if (!p->compareGT(n->value, child->value)) return;
        swap(n, child);
        n = child;
    }
}

// Takes `last` out of the tree and the level-order chain; its predecessor becomes `last`.
// The node itself is left for the caller to free.
static void unlinkLast(Kuyo p)
{
    KuyoIntNode pqlast = p->last;
    PANIC_ASSERT(pqlast->parent != NULLKUYOINTNODE);
    if (pqlast->parent->right == pqlast) {
        pqlast->parent->right = NULLKUYOINTNODE;
    } else {
        PANIC_ASSERT(pqlast->parent->left == pqlast);
        pqlast->parent->left = NULLKUYOINTNODE;
    }
    PANIC_ASSERT(pqlast->prev != NULLKUYOINTNODE);
    pqlast->prev->next = NULLKUYOINTNODE;
    p->last = pqlast->prev;
}

Kuyo pqNew(KuyoCompareGT compareGT)
{
    PANIC_ASSERT_TEXT(compareGT != nullptr, "!(compareGT != (boolean (*)())NULL)");
    Kuyo p = static_cast<Kuyo>(std::malloc(sizeof(KuyoRec)));
    if (p == NULLKUYO) return NULLKUYO;
    p->root = NULLKUYOINTNODE;
    p->last = NULLKUYOINTNODE;
    p->compareGT = compareGT;
    return p;
}

void pqFree(Kuyo p)
{
    PANIC_ASSERT(p != NULLKUYO);
    KuyoIntNode n = p->root;
    while (n != NULLKUYOINTNODE) {
        KuyoIntNode next = n->next;
        std::free(n->owner);
        std::free(n);
        n = next;
    }
    std::free(p);
}

KuyoNode pqFirst(Kuyo p)
{
    PANIC_ASSERT(p != NULLKUYO);
    if (p->root == NULLKUYOINTNODE) return NULLKUYONODE;
    return p->root->owner;
}

// The node that becomes the parent of a node placed after `last` in level order: found
// from `last`, its parent and that parent's successor, in constant time.
static KuyoIntNode parentOfNext(Kuyo p)
{
    KuyoIntNode last = p->last;
    if (last->parent == NULLKUYOINTNODE) {
        PANIC_ASSERT(p->last == p->root);
        return last;
    }
    if (last->parent->right == NULLKUYOINTNODE) return last->parent;
    PANIC_ASSERT(p->last->parent->next != NULLKUYOINTNODE);
    PANIC_ASSERT(p->last->parent->next->left == NULLKUYOINTNODE);
    return last->parent->next;
}

KuyoNode pqAdd(Kuyo p, void *value)
{
    PANIC_ASSERT(p != NULLKUYO);
    KuyoNode pqn = static_cast<KuyoNode>(std::malloc(sizeof(KuyoNodeRec)));
    if (pqn == NULLKUYONODE) return NULLKUYONODE;
    KuyoIntNode n = static_cast<KuyoIntNode>(std::malloc(sizeof(KuyoIntNodeRec)));
    if (n == NULLKUYOINTNODE) {
        std::free(pqn);
        return NULLKUYONODE;
    }
    n->left = NULLKUYOINTNODE;
    n->right = NULLKUYOINTNODE;
    n->next = NULLKUYOINTNODE;
    n->owner = pqn;
    n->value = value;
    pqn->val = n;
    pqn->queue = p;

    if (p->root == NULLKUYOINTNODE) {
        n->prev = NULLKUYOINTNODE;
        n->parent = NULLKUYOINTNODE;
        p->root = n;
        p->last = n;
        return pqn;
    }

    n->prev = p->last;
    KuyoIntNode parent = parentOfNext(p);
    if (parent->left == NULLKUYOINTNODE) parent->left = n;
    else parent->right = n;
    n->parent = parent;
    p->last->next = n;
    p->last = n;
    siftUp(p, n);
    return pqn;
}

void pqRem(KuyoNode pqn)
{
    PANIC_ASSERT(pqn != NULLKUYONODE);
    PANIC_ASSERT(pqn->val != NULLKUYOINTNODE);
    PANIC_ASSERT(pqn->val->owner == pqn);
    Kuyo p = pqn->queue;
    PANIC_ASSERT(p != NULLKUYO);
    PANIC_ASSERT(p->root != NULLKUYOINTNODE);

    if (p->root == p->last) {
        PANIC_ASSERT(pqn->val == p->root);
        std::free(p->root);
        std::free(pqn);
        p->root = NULLKUYOINTNODE;
        p->last = NULLKUYOINTNODE;
        return;
    }

    KuyoIntNode hole = pqn->val;
    KuyoIntNode pqlast = p->last;
    if (hole == pqlast) {
        // The last node goes without filling any hole: nothing moves, nothing is compared.
        unlinkLast(p);
        std::free(pqlast);
        std::free(pqn);
        return;
    }

    hole->value = pqlast->value;
    PANIC_ASSERT(pqlast->owner != NULLKUYONODE);
    PANIC_ASSERT(pqlast->owner->val == pqlast);
    pqlast->owner->val = hole;
    hole->owner = pqlast->owner;
    unlinkLast(p);
    std::free(pqlast);

    // The moved value is out of place in at most one direction: it may be smaller than
    // the hole's parent or larger than the hole's children, never both.
    if (hole->parent != NULLKUYOINTNODE && !p->compareGT(hole->value, hole->parent->value))
        siftUp(p, hole);
    else
        siftDown(p, hole);
    std::free(pqn);
}

void *pqGet(KuyoNode pqn)
{
    PANIC_ASSERT(pqn != NULLKUYONODE);
    PANIC_ASSERT(pqn->val != NULLKUYOINTNODE);
    return pqn->val->value;
}
