#include "containers/kuyo.h"

#include <bit>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "containers/kuyo_private.h"
#include "panic/panic.h"

static const char rcsid[] = "$Id: kuyo.cpp pointkit priority queue $";

// ---- The queue's store of nodes and handles ----
//
// Nodes: the node at level-order position k always occupies the same slot of its level's
// block, because nodes are only ever added after `last` and taken away at `last`. A pop
// walks from the root down through neighbouring slots rather than through scattered
// allocations. Each slot is one cache line; a level's block starts on a 128-byte boundary
// so that two siblings share an aligned pair of lines. A level's block stays while the
// level above it is in use, so growing and shrinking across a level boundary allocates
// nothing.

static constexpr size_t NODE_SLOT = 64;
static constexpr size_t LEVEL_ALIGN = 128;
static_assert(sizeof(KuyoIntNodeRec) <= NODE_SLOT, "a tree node fits its slot");

// Blocks of this size and more are laid on large pages where the system offers them: a
// sift touches a new page at nearly every step, and each page's address translation is
// costly to look up.
static constexpr size_t LARGE_PAGE = size_t{2} << 20;

// `bytes` from malloc, starting on a multiple of `align` (a power of two); the malloc'd
// address is kept in the word just before the block. Null when memory runs out or the
// size cannot be represented.
static void *alignedBlock(size_t bytes, size_t align)
{
    if (bytes >= LARGE_PAGE) align = LARGE_PAGE;
    if (bytes > SIZE_MAX - align - sizeof(void *)) return nullptr;
    void *raw = std::malloc(bytes + align + sizeof(void *));
    if (raw == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw) + sizeof(void *);
    const uintptr_t aligned = (start + align - 1) & ~uintptr_t{align - 1};
    reinterpret_cast<void **>(aligned)[-1] = raw;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only advice: where it is refused the block works the same on small pages.
    if (bytes >= LARGE_PAGE)
        (void)madvise(reinterpret_cast<void *>(aligned), bytes & ~(LARGE_PAGE - 1), MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void *>(aligned);
}

static void freeAlignedBlock(void *block)
{
    if (block != nullptr) std::free(static_cast<void **>(block)[-1]);
}

// The block of level `level`: 2^level slots.
static KuyoIntNode newLevel(unsigned level)
{
    const size_t slots = size_t{1} << level;
    if (slots > SIZE_MAX / NODE_SLOT) return NULLKUYOINTNODE;
    return static_cast<KuyoIntNode>(alignedBlock(slots * NODE_SLOT, LEVEL_ALIGN));
}

static void freeLevel(KuyoIntNode block)
{
    freeAlignedBlock(block);
}

// The slot for a node placed after `last`; null when its level's block cannot be made.
static KuyoIntNode takeNode(Kuyo p)
{
    const size_t position = p->nodesUsed + 1; // 1-based: level = floor(log2(position))
    const unsigned level = static_cast<unsigned>(std::bit_width(position)) - 1;
    if (p->levels[level] == NULLKUYOINTNODE) {
        p->levels[level] = newLevel(level);
        if (p->levels[level] == NULLKUYOINTNODE) return NULLKUYOINTNODE;
    }
    const size_t slot = position - (size_t{1} << level);
    p->nodesUsed = position;
    return reinterpret_cast<KuyoIntNode>(reinterpret_cast<char *>(p->levels[level]) +
                                         slot * NODE_SLOT);
}

// Gives back the slot of the node that was `last`. When that empties a level, the block of
// the level below it goes, so a shrinking queue returns its memory a level at a time.
static void releaseLastNode(Kuyo p)
{
    const size_t remaining = --p->nodesUsed;
    if (!std::has_single_bit(remaining + 1)) return;
    const unsigned emptyLevel = static_cast<unsigned>(std::bit_width(remaining + 1)) - 1;
    if (emptyLevel + 1 < KUYO_LEVELS) {
        freeLevel(p->levels[emptyLevel + 1]);
        p->levels[emptyLevel + 1] = NULLKUYOINTNODE;
    }
}

// Handles: blocks of 32, 64, ... handles up to blocks of 2 MiB, each starting with a word
// that chains it to the block made before it. A removed handle has its `val` cleared and waits in the
// free chain, linked through its `queue` field.

static constexpr size_t HANDLE_BLOCK_HEADER = sizeof(KuyoNodeRec); // keeps handles aligned
static_assert(HANDLE_BLOCK_HEADER >= sizeof(void *), "the header holds the chain word");
static constexpr size_t FIRST_HANDLE_BLOCK = 32;
static constexpr size_t LAST_HANDLE_BLOCK = (LARGE_PAGE - HANDLE_BLOCK_HEADER) / sizeof(KuyoNodeRec);

// A handle for a new element; null when no block can be made.
static KuyoNode takeHandle(Kuyo p)
{
    KuyoNode pqn = p->freeHandles;
    if (pqn != NULLKUYONODE) {
        p->freeHandles = reinterpret_cast<KuyoNode>(pqn->queue);
        return pqn;
    }
    if (p->freshLeft == 0) {
        const size_t count = p->nextBlockHandles;
        void *block = alignedBlock(HANDLE_BLOCK_HEADER + count * sizeof(KuyoNodeRec), alignof(KuyoNodeRec));
        if (block == nullptr) return NULLKUYONODE;
        *static_cast<void **>(block) = p->handleBlocks;
        p->handleBlocks = block;
        p->freshHandles = reinterpret_cast<KuyoNode>(static_cast<char *>(block) + HANDLE_BLOCK_HEADER);
        p->freshLeft = count;
        p->nextBlockHandles = count * 2 < LAST_HANDLE_BLOCK ? count * 2 : LAST_HANDLE_BLOCK;
    }
    p->freshLeft--;
    return p->freshHandles++;
}

static void releaseHandle(Kuyo p, KuyoNode pqn)
{
    pqn->val = NULLKUYOINTNODE;
    pqn->queue = reinterpret_cast<Kuyo>(p->freeHandles);
    p->freeHandles = pqn;
}

// ---- The heap ----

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

// Asks for what the next step down from `n` will touch while its children are compared:
// both children's handles (one of them is exchanged) and the grandchildren. In a large
// queue these lie far apart, and fetching them one after another is what a pop waits on.
// A prefetch never faults, so missing children need no test.
static inline void prefetchBelow(KuyoIntNode n)
{
    KuyoIntNode left = n->left;
    KuyoIntNode right = n->right;
    __builtin_prefetch(left->owner, 1);
    __builtin_prefetch(left->left);
    __builtin_prefetch(left->right);
    if (right == NULLKUYOINTNODE) return;
    __builtin_prefetch(right->owner, 1);
    __builtin_prefetch(right->left);
    __builtin_prefetch(right->right);
}

// Lets the value at `n` sink below its least child while that child is strictly smaller.
// Between equal children the right one is taken. Two comparisons per level at most.
static void siftDown(Kuyo p, KuyoIntNode n)
{
    while (n->left != NULLKUYOINTNODE) {
        prefetchBelow(n);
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
    p->nodesUsed = 0;
    for (KuyoIntNode &block : p->levels) block = NULLKUYOINTNODE;
    p->handleBlocks = nullptr;
    p->freshHandles = NULLKUYONODE;
    p->freshLeft = 0;
    p->nextBlockHandles = FIRST_HANDLE_BLOCK;
    p->freeHandles = NULLKUYONODE;
    return p;
}

void pqFree(Kuyo p)
{
    PANIC_ASSERT(p != NULLKUYO);
    // Every node lives in a level block and every handle in a handle block.
    for (KuyoIntNode block : p->levels) freeLevel(block);
    void *block = p->handleBlocks;
    while (block != nullptr) {
        void *before = *static_cast<void **>(block);
        freeAlignedBlock(block);
        block = before;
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
    KuyoNode pqn = takeHandle(p);
    if (pqn == NULLKUYONODE) return NULLKUYONODE;
    KuyoIntNode n = takeNode(p);
    if (n == NULLKUYOINTNODE) {
        releaseHandle(p, pqn);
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
        releaseLastNode(p);
        releaseHandle(p, pqn);
        p->root = NULLKUYOINTNODE;
        p->last = NULLKUYOINTNODE;
        return;
    }

    KuyoIntNode hole = pqn->val;
    KuyoIntNode pqlast = p->last;
    if (hole == pqlast) {
        // The last node goes without filling any hole: nothing moves, nothing is compared.
        unlinkLast(p);
        releaseLastNode(p);
        releaseHandle(p, pqn);
        return;
    }

    hole->value = pqlast->value;
    PANIC_ASSERT(pqlast->owner != NULLKUYONODE);
    PANIC_ASSERT(pqlast->owner->val == pqlast);
    pqlast->owner->val = hole;
    hole->owner = pqlast->owner;
    unlinkLast(p);
    releaseLastNode(p);

    // The moved value is out of place in at most one direction: it may be smaller than
    // the hole's parent or larger than the hole's children, never both.
    if (hole->parent != NULLKUYOINTNODE && !p->compareGT(hole->value, hole->parent->value))
        siftUp(p, hole);
    else
        siftDown(p, hole);
    releaseHandle(p, pqn);
}

void *pqGet(KuyoNode pqn)
{
    PANIC_ASSERT(pqn != NULLKUYONODE);
    PANIC_ASSERT(pqn->val != NULLKUYOINTNODE);
    return pqn->val->value;
}
