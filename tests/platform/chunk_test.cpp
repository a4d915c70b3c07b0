#include "platform/chunk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

// Pools live for the whole process; keeping them reachable tells leak checkers so.
Chunk keep(Chunk pool)
{
    static auto *pools = new std::vector<Chunk>; // never destroyed, like the pools
    pools->push_back(pool);
    return pool;
}

TEST(Chunk, BlocksAreAlignedDistinctAndWritable) {
    for (size_t size : {size_t{1}, size_t{3}, size_t{8}, size_t{24}, size_t{100}}) {
        Chunk pool = keep(chNew(size));
        ASSERT_NE(pool, NULLCHUNK);
        std::set<void *> seen;
        // Enough blocks to span several slabs.
        for (int i = 0; i < 5000; i++) {
            void *b = chAlloc(pool);
            ASSERT_NE(b, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(std::max_align_t), 0u);
            EXPECT_TRUE(seen.insert(b).second) << "block handed out twice";
            std::memset(b, 0xAB, size);
        }
    }
}

TEST(Chunk, FreedBlocksAreReusedMostRecentFirst) {
    Chunk pool = keep(chNew(16));
    void *a = chAlloc(pool);
    void *b = chAlloc(pool);
    chFree(pool, a);
    chFree(pool, b);
    chFree(pool, nullptr); // ignored
    EXPECT_EQ(chAlloc(pool), b);
    EXPECT_EQ(chAlloc(pool), a);
    void *c = chAlloc(pool);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
}

TEST(Chunk, ImpossibleBlockSizeGivesNoPool) {
    EXPECT_EQ(chNew(SIZE_MAX), NULLCHUNK);
    EXPECT_EQ(chNew(SIZE_MAX / 2), NULLCHUNK);
}

} // namespace
