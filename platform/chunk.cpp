#include "platform/chunk.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kFirstSlabBlocks = 16;
constexpr size_t kMaxSlabBlocks = 4096;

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

} // namespace

struct ChunkPool {
    size_t blockSize;      // rounded up to kAlign
    size_t nextSlabBlocks; // blocks in the next slab taken
    FreeBlock *free;       // released blocks, most recent first
    char *fresh;           // first never-used block of the newest slab
    size_t freshLeft;      // blocks left after `fresh`
    Slab *slabs;           // newest slab first
};

Chunk chNew(size_t blockSize)
{
    if (blockSize < sizeof(FreeBlock)) blockSize = sizeof(FreeBlock);
    if (blockSize > SIZE_MAX / kMaxSlabBlocks - kSlabHeader) return nullptr;
    auto *pool = static_cast<ChunkPool *>(std::malloc(sizeof(ChunkPool)));
    if (pool == nullptr) return nullptr;
    pool->blockSize = (blockSize + kAlign - 1) / kAlign * kAlign;
    pool->nextSlabBlocks = kFirstSlabBlocks;
    pool->free = nullptr;
    pool->fresh = nullptr;
    pool->freshLeft = 0;
    pool->slabs = nullptr;
    return pool;
}

// Takes a new slab, each twice the size of the last up to kMaxSlabBlocks blocks.
static bool addSlab(ChunkPool *pool)
{
    const size_t blocks = pool->nextSlabBlocks;
    auto *slab = static_cast<Slab *>(std::malloc(kSlabHeader + blocks * pool->blockSize));
    if (slab == nullptr) return false;
    slab->prev = pool->slabs;
    pool->slabs = slab;
    pool->fresh = reinterpret_cast<char *>(slab) + kSlabHeader;
    pool->freshLeft = blocks;
    if (blocks < kMaxSlabBlocks) pool->nextSlabBlocks = blocks * 2;
    return true;
}

void *chAlloc(Chunk pool)
{
    if (pool->free != nullptr) {
        FreeBlock *block = pool->free;
        pool->free = block->next;
        return block;
    }
    if (pool->freshLeft == 0 && !addSlab(pool)) return nullptr;
    void *block = pool->fresh;
    pool->fresh += pool->blockSize;
    pool->freshLeft--;
    return block;
}

void chFree(Chunk pool, void *block)
{
    if (block == nullptr) return;
    auto *freed = static_cast<FreeBlock *>(block);
    freed->next = pool->free;
    pool->free = freed;
}
