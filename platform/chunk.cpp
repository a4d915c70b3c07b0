#include "platform/chunk.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>

#include "platform/thread_record_private.h"

// Each thread keeps a stock of blocks per pool and takes and gives blocks without a lock;
// the pool's lock is taken only to move blocks between a thread's stock and the pool's
// shared one, or to take a new slab. A block freed in another thread than the one that
// took it joins the freeing thread's stock: blocks of one pool are interchangeable.

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kFirstSlabBlocks = 16;
constexpr size_t kMaxSlabBlocks = 4096;
// Pools made after the first kStockedPools have no per-thread stocks and always lock.
constexpr size_t kStockedPools = 64;
// A thread that holds more released blocks than this gives them to the pool's shared
// stock, so that a thread freeing what another allocates does not hoard memory the other
// then lacks.
constexpr size_t kStockHigh = 2 * kMaxSlabBlocks;

// A released block holds the link to the next free one.
struct FreeBlock {
    FreeBlock *next;
};

// Every slab starts with this header, padded to kAlign, so the slabs stay reachable from
// the pool (leak checkers see them as in use) and blocks after it keep their alignment.
struct Slab {
    Slab *prev;
};
constexpr size_t kSlabHeader = (sizeof(Slab) + kAlign - 1) / kAlign * kAlign;

// Blocks held by one thread (or shared in a pool): released ones, most recent first, and
// the never-used rest of a slab.
struct Stock {
    FreeBlock *free;
    FreeBlock *last; // the oldest block on `free`, when there is one
    size_t count;    // blocks released onto `free` since it was last empty: at least
                     // as many as it holds, counted only when released to keep taking cheap
    char *fresh;
    size_t freshLeft;
};

// One thread's stocks, indexed by pool slot, its per-thread record: made zeroed by the
// thread's first call; when the thread ends its stocks go back to their pools, so no block
// is stranded, and the thread's last calls lock.
struct ThreadStocks {
    Stock stock[kStockedPools];
    ~ThreadStocks();
};
using MyStocks = threadrec::ThreadRecord<ThreadStocks>;

std::atomic<size_t> nextSlot{0};
std::atomic<ChunkPool *> slotPools[kStockedPools];

} // namespace

struct ChunkPool {
    size_t blockSize;      // rounded up to kAlign
    size_t slot;           // index into every thread's stocks; kStockedPools when none
    std::mutex lock;       // guards the fields below
    Stock shared;          // blocks no thread holds
    size_t nextSlabBlocks; // blocks in the next slab taken
    Slab *slabs;           // newest slab first
};

Chunk chNew(size_t blockSize)
{
    if (blockSize < sizeof(FreeBlock)) blockSize = sizeof(FreeBlock);
    if (blockSize > SIZE_MAX / kMaxSlabBlocks - kSlabHeader) return nullptr;
    void *memory = std::malloc(sizeof(ChunkPool));
    if (memory == nullptr) return nullptr;
    auto *pool = new (memory) ChunkPool;
    pool->blockSize = (blockSize + kAlign - 1) / kAlign * kAlign;
    pool->shared = Stock{};
    pool->nextSlabBlocks = kFirstSlabBlocks;
    pool->slabs = nullptr;
    size_t slot = nextSlot.load(std::memory_order_relaxed);
    while (slot < kStockedPools &&
           !nextSlot.compare_exchange_weak(slot, slot + 1, std::memory_order_relaxed)) {
    }
    pool->slot = slot < kStockedPools ? slot : kStockedPools;
    if (pool->slot < kStockedPools) slotPools[slot].store(pool, std::memory_order_release);
    return pool;
}

Chunk chNewOnce(Chunk *pool, size_t blockSize)
{
    std::atomic_ref<Chunk> kept(*pool);
    Chunk made = kept.load(std::memory_order_acquire);
    if (made != nullptr) return made;
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    made = kept.load(std::memory_order_relaxed);
    if (made == nullptr) {
        made = chNew(blockSize);
        if (made != nullptr) kept.store(made, std::memory_order_release);
    }
    return made;
}

// Takes a new slab, each twice the size of the last up to kMaxSlabBlocks blocks, as the
// fresh blocks of `to`, whose fresh blocks are used up. The pool's lock is held.
static bool addSlab(ChunkPool *pool, Stock *to)
{
    const size_t blocks = pool->nextSlabBlocks;
    auto *slab = static_cast<Slab *>(std::malloc(kSlabHeader + blocks * pool->blockSize));
    if (slab == nullptr) return false;
    slab->prev = pool->slabs;
    pool->slabs = slab;
    to->fresh = reinterpret_cast<char *>(slab) + kSlabHeader;
    to->freshLeft = blocks;
    if (blocks < kMaxSlabBlocks) pool->nextSlabBlocks = blocks * 2;
    return true;
}

// A released block, most recent first, else a fresh one; NULL when `s` has none.
static void *takeFrom(Stock *s, size_t blockSize)
{
    if (s->free != nullptr) {
        FreeBlock *block = s->free;
        s->free = block->next;
        return block;
    }
    if (s->freshLeft == 0) return nullptr;
    void *block = s->fresh;
    s->fresh += blockSize;
    s->freshLeft--;
    return block;
}

static void pushFree(Stock *s, void *block)
{
    auto *freed = static_cast<FreeBlock *>(block);
    if (s->free == nullptr) {
        s->last = freed;
        s->count = 0;
    }
    freed->next = s->free;
    s->free = freed;
    s->count++;
}

// Moves every released block of `from` in front of those of `to`: taken most recent first,
// they keep the order in which they were released.
static void moveFree(Stock *to, Stock *from)
{
    if (from->free == nullptr) return;
    if (to->free == nullptr) {
        to->last = from->last;
        to->count = 0;
    }
    from->last->next = to->free;
    to->free = from->free;
    to->count += from->count;
    from->free = nullptr;
    from->count = 0;
}

// Gives every block of `s` back to the pool's shared stock. The pool's lock is held.
static void returnStock(ChunkPool *pool, Stock *s)
{
    while (s->freshLeft > 0) pushFree(&pool->shared, takeFrom(s, pool->blockSize));
    moveFree(&pool->shared, s);
}

ThreadStocks::~ThreadStocks()
{
    for (size_t slot = 0; slot < kStockedPools; slot++) {
        Stock *s = &stock[slot];
        if (s->free == nullptr && s->freshLeft == 0) continue;
        ChunkPool *pool = slotPools[slot].load(std::memory_order_acquire);
        std::lock_guard<std::mutex> hold(pool->lock);
        returnStock(pool, s);
    }
}

// This thread's stock of `pool`, or NULL when the pool has none (it was made after the
// first kStockedPools) or the thread's stocks cannot be had (no memory, or the thread is
// ending): the caller then works under the pool's lock.
static inline Stock *threadStock(ChunkPool *pool)
{
    if (pool->slot >= kStockedPools) return nullptr;
    ThreadStocks *mine = MyStocks::get();
    if (mine == nullptr) return nullptr;
    return &mine->stock[pool->slot];
}

// Refills the empty stock `s` from the pool's shared stock (all its released blocks, or
// its fresh ones), or else from a new slab. False when no slab can be had.
[[gnu::noinline]] static bool refill(ChunkPool *pool, Stock *s)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    Stock *shared = &pool->shared;
    if (shared->free != nullptr) {
        moveFree(s, shared);
        return true;
    }
    if (shared->freshLeft > 0) {
        s->fresh = shared->fresh;
        s->freshLeft = shared->freshLeft;
        shared->freshLeft = 0;
        return true;
    }
    return addSlab(pool, s);
}

// chAlloc for a pool without a stock in this thread: under the pool's lock.
[[gnu::noinline]] static void *allocShared(ChunkPool *pool)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    void *block = takeFrom(&pool->shared, pool->blockSize);
    if (block == nullptr && addSlab(pool, &pool->shared)) {
        block = takeFrom(&pool->shared, pool->blockSize);
    }
    return block;
}

// chFree for a pool without a stock in this thread: under the pool's lock.
[[gnu::noinline]] static void freeShared(ChunkPool *pool, void *block)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    pushFree(&pool->shared, block);
}

void *chAlloc(Chunk pool)
{
    Stock *s = threadStock(pool);
    if (s == nullptr) return allocShared(pool);
    void *block = takeFrom(s, pool->blockSize);
    if (block != nullptr) return block;
    if (!refill(pool, s)) return nullptr;
    return takeFrom(s, pool->blockSize);
}

// Moves a thread's released blocks to the shared stock.
[[gnu::noinline]] static void giveBack(ChunkPool *pool, Stock *s)
{
    std::lock_guard<std::mutex> hold(pool->lock);
    moveFree(&pool->shared, s);
}

void chFree(Chunk pool, void *block)
{
    if (block == nullptr) return;
    Stock *s = threadStock(pool);
    if (s == nullptr) return freeShared(pool, block);
    pushFree(s, block);
    if (s->count > kStockHigh) giveBack(pool, s);
}
