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
// block, because elements are only ever added after the last and taken away at the last.
// A slot holds a value and its handle, nothing else, so two siblings share 32 bytes and
// the four children of two siblings share one 64-byte line: a pop walks down through
// neighbouring slots and reads one line per level. A level's block stays while the level
// above it is in use, so growing and shrinking across a level boundary allocates nothing.

static constexpr size_t LEVEL_ALIGN = 64;
static_assert(sizeof(KuyoIntNodeRec) * 4 == LEVEL_ALIGN, "four slots fill a line");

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
    if (slots > SIZE_MAX / sizeof(KuyoIntNodeRec)) return NULLKUYOINTNODE;
    return static_cast<KuyoIntNode>(alignedBlock(slots * sizeof(KuyoIntNodeRec), LEVEL_ALIGN));
}

static void freeLevel(KuyoIntNode block)
{
    freeAlignedBlock(block);
}

static inline unsigned levelOf(size_t position)
{
    return static_cast<unsigned>(std::bit_width(position)) - 1;
}

// The node at level-order position `position` (1 for the top).
static inline KuyoIntNode nodeAt(const KuyoRec *p, size_t position)
{
    const unsigned level = levelOf(position);
    return p->levels[level] + (position - (size_t{1} << level));
}

// Makes room for a node after the last; false when its level's block cannot be made, and
// the queue is then unchanged.
static bool takeNode(Kuyo p)
{
    const size_t position = p->count + 1;
    const unsigned level = levelOf(position);
    if (p->levels[level] == NULLKUYOINTNODE) {
        p->levels[level] = newLevel(level);
        if (p->levels[level] == NULLKUYOINTNODE) return false;
    }
    p->count = position;
    return true;
}

// Gives back the last node. When that empties a level, the block of the level below it
// goes, so a shrinking queue returns its memory a level at a time.
static void releaseLastNode(Kuyo p)
{
    const size_t remaining = --p->count;
    if (!std::has_single_bit(remaining + 1)) return;
    const unsigned emptyLevel = levelOf(remaining + 1);
    if (emptyLevel + 1 < KUYO_LEVELS) {
        freeLevel(p->levels[emptyLevel + 1]);
        p->levels[emptyLevel + 1] = NULLKUYOINTNODE;
    }
}

// Handles: blocks of 32, 64, ... handles up to blocks of 2 MiB, each starting with a word
// that chains it to the block made before it. A removed handle has its `val` cleared and
// waits in the free chain, linked through its `queue` field.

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
//
// A sift carries the moving value and its handle in hand and moves each element it passes
// one step the other way into the hole, instead of exchanging pairs: the comparisons are
// those of exchanging, pair for pair and in the same order, and so is where every element
// ends. The element that steps aside is checked as an exchange checks it: its node must
// have a handle that leads back to it. On the way up it is the first of the pair (the
// parent), on the way down the second (the child).

// Puts `value` with its handle `owner` into `node` at `position`.
static inline void place(KuyoIntNode node, size_t position, KuyoNode owner, void *value)
{
    node->owner = owner;
    node->value = value;
    owner->val = node;
    owner->position = position;
}

// Lets `value` climb from the free node at `position` past parents that are strictly
// greater; an equal parent stops it. One comparison per level.
static void siftUp(Kuyo p, size_t position, KuyoNode owner, void *value)
{
    KuyoIntNode hole = nodeAt(p, position);
    while (position > 1) {
        KuyoIntNode pqin1 = nodeAt(p, position / 2);
        if (!p->compareGT(pqin1->value, value)) break;
        PANIC_ASSERT(pqin1->owner != NULLKUYONODE);
        PANIC_ASSERT(pqin1->owner->val == pqin1);
        place(hole, position, pqin1->owner, pqin1->value);
        hole = pqin1;
        position /= 2;
    }
    place(hole, position, owner, value);
}

// Asks for the great-grandchildren of the node at `slot` of `level`: eight slots on two
// lines, compared two steps later. In a large queue each level lies far from the one above,
// and fetching a line only when it is compared is what a pop waits on; one step ahead is
// not enough to hide that. A prefetch never faults, so a missing level needs no test.
static inline void prefetchBelow(const KuyoRec *p, unsigned level, size_t slot)
{
    if (level + 3 >= KUYO_LEVELS) return;
    const uintptr_t below =
        reinterpret_cast<uintptr_t>(p->levels[level + 3]) + 8 * slot * sizeof(KuyoIntNodeRec);
    __builtin_prefetch(reinterpret_cast<const void *>(below));
    __builtin_prefetch(reinterpret_cast<const void *>(below + 64));
}

// Tells the handles of the elements a sift down moved up where they are now: the i-th
// moved from `from[i]` at `fromPosition[i]` into its parent, which already holds it.
// Each handle must still lead to the node the element left, as in an exchange. Done after
// the walk, so that the handles, which lie anywhere, are fetched all at once rather than
// one per level.
static void settleMoved(Kuyo p, const KuyoIntNode *from, const size_t *fromPosition, size_t moves)
{
    for (size_t i = 0; i < moves; i++) {
        KuyoIntNode pqin2 = from[i];
        const size_t position = fromPosition[i] / 2;
        KuyoIntNode into = nodeAt(p, position);
        KuyoNode owner = into->owner;
        PANIC_ASSERT_TEXT(owner->val == pqin2, "!(pqin2->owner->val == pqin2)");
        owner->val = into;
        owner->position = position;
    }
}

// Lets `value` sink from the free node at `position` below its least child while that
// child is strictly smaller. Between equal children the right one is taken. Two
// comparisons per level at most.
static void siftDown(Kuyo p, size_t position, KuyoNode owner, void *value)
{
    const size_t count = p->count;
    unsigned level = levelOf(position);
    size_t slot = position - (size_t{1} << level);
    KuyoIntNode hole = p->levels[level] + slot;
    KuyoIntNode from[KUYO_LEVELS];
    size_t fromPosition[KUYO_LEVELS];
    size_t moves = 0;
    while (position <= count / 2) { // the hole has a left child
        KuyoIntNode children = p->levels[level + 1] + 2 * slot;
        prefetchBelow(p, level, slot);
        size_t pick = 0;
        if (2 * position < count && !p->compareGT(children[1].value, children[0].value)) pick = 1;
        KuyoIntNode pqin2 = children + pick;
        if (!p->compareGT(value, pqin2->value)) break;
        if (pqin2->owner == NULLKUYONODE) {
            settleMoved(p, from, fromPosition, moves); // what an exchange would have checked first
            PANIC_ASSERT(pqin2->owner != NULLKUYONODE);
        }
        __builtin_prefetch(pqin2->owner, 1);
        hole->owner = pqin2->owner;
        hole->value = pqin2->value;
        hole = pqin2;
        position = 2 * position + pick;
        slot = 2 * slot + pick;
        level++;
        from[moves] = pqin2;
        fromPosition[moves] = position;
        moves++;
    }
    settleMoved(p, from, fromPosition, moves);
    place(hole, position, owner, value);
}

Kuyo pqNew(KuyoCompareGT compareGT)
{
    PANIC_ASSERT_TEXT(compareGT != nullptr, "!(compareGT != (boolean (*)())NULL)");
    Kuyo p = static_cast<Kuyo>(std::malloc(sizeof(KuyoRec)));
    if (p == NULLKUYO) return NULLKUYO;
    p->compareGT = compareGT;
    p->count = 0;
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
    if (p->count == 0) return NULLKUYONODE;
    return p->levels[0]->owner;
}

KuyoNode pqAdd(Kuyo p, void *value)
{
    PANIC_ASSERT(p != NULLKUYO);
    KuyoNode pqn = takeHandle(p);
    if (pqn == NULLKUYONODE) return NULLKUYONODE;
    if (!takeNode(p)) {
        releaseHandle(p, pqn);
        return NULLKUYONODE;
    }
    pqn->queue = p;
    siftUp(p, p->count, pqn, value);
    return pqn;
}

void pqRem(KuyoNode pqn)
{
    PANIC_ASSERT(pqn != NULLKUYONODE);
    PANIC_ASSERT(pqn->val != NULLKUYOINTNODE);
    PANIC_ASSERT(pqn->val->owner == pqn);
    Kuyo p = pqn->queue;
    PANIC_ASSERT(p != NULLKUYO);
    PANIC_ASSERT_TEXT(p->count != 0, "!(p->root != NULLKUYOINTNODE)");

    if (p->count == 1) {
        PANIC_ASSERT_TEXT(pqn->val == p->levels[0], "!(pqn->val == p->root)");
        releaseLastNode(p);
        releaseHandle(p, pqn);
        return;
    }

    const size_t position = pqn->position;
    KuyoIntNode pqlast = nodeAt(p, p->count);
    if (pqn->val == pqlast) {
        // The last node goes without filling any hole: nothing moves, nothing is compared.
        releaseLastNode(p);
        releaseHandle(p, pqn);
        return;
    }

    PANIC_ASSERT(pqlast->owner != NULLKUYONODE);
    PANIC_ASSERT(pqlast->owner->val == pqlast);
    KuyoNode owner = pqlast->owner;
    void *value = pqlast->value;
    releaseLastNode(p); // the hole lies above the last node's level: its block stays

    // The last value, moved into the hole, is out of place in at most one direction: it
    // may be smaller than the hole's parent or larger than the hole's children, never both.
    if (position > 1 && !p->compareGT(value, nodeAt(p, position / 2)->value))
        siftUp(p, position, owner, value);
    else
        siftDown(p, position, owner, value);
    releaseHandle(p, pqn);
}

void *pqGet(KuyoNode pqn)
{
    PANIC_ASSERT(pqn != NULLKUYONODE);
    PANIC_ASSERT(pqn->val != NULLKUYOINTNODE);
    return pqn->val->value;
}
