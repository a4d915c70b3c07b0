#include "platform/chunk.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <set>
#include <thread>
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

// Threads allocating from and freeing to one pool at once never share a live block: each
// fills its blocks with its own byte and finds them intact before giving them back.
TEST(ChunkThreads, ConcurrentThreadsNeverShareABlock) {
    constexpr size_t kSize = 48;
    Chunk pool = keep(chNew(kSize));
    ASSERT_NE(pool, NULLCHUNK);
    auto work = [pool](unsigned char mark) {
        std::vector<unsigned char *> held;
        for (int round = 0; round < 200; round++) {
            for (int i = 0; i < 300; i++) {
                auto *b = static_cast<unsigned char *>(chAlloc(pool));
                ASSERT_NE(b, nullptr);
                std::memset(b, mark, kSize);
                held.push_back(b);
            }
            // Give back all but a few, newest first then oldest, so stocks move both ways.
            while (held.size() > 20) {
                unsigned char *b = held.back();
                held.pop_back();
                for (size_t k = 0; k < kSize; k++) ASSERT_EQ(b[k], mark) << "block shared";
                chFree(pool, b);
            }
        }
        for (unsigned char *b : held) chFree(pool, b);
    };
    std::vector<std::thread> threads;
    for (unsigned char t = 1; t <= 8; t++) threads.emplace_back(work, t);
    for (auto &t : threads) t.join();
}

// Blocks taken in one thread and freed in another, both threads living on, come back to
// the first: a pipeline does not grow without bound.
TEST(ChunkThreads, BlocksFreedElsewhereAreReused) {
    constexpr int kBlocks = 100000;
    constexpr int kRounds = 8;
    Chunk pool = keep(chNew(16));
    ASSERT_NE(pool, NULLCHUNK);
    std::vector<void *> batch(kBlocks);
    std::binary_semaphore filled(0), emptied(0);
    std::thread consumer([&] {
        for (int round = 0; round < kRounds; round++) {
            filled.acquire();
            for (void *b : batch) chFree(pool, b);
            emptied.release();
        }
    });
    std::set<void *> distinct;
    for (int round = 0; round < kRounds; round++) {
        for (auto &b : batch) {
            b = chAlloc(pool);
            ASSERT_NE(b, nullptr);
            distinct.insert(b);
        }
        filled.release();
        emptied.acquire();
    }
    consumer.join();
    // One batch, what the freeing thread may keep, and the rounding of slabs.
    EXPECT_LT(distinct.size(), size_t{kBlocks + 3 * 8192});
}

} // namespace
