/* Chunk allocator: pools of fixed-size blocks for small records that are made and
 * released often (list nodes, point lists, point-list elements). A pool carves its blocks
 * from slabs taken from the heap in growing sizes and recycles released blocks through a
 * free list. Every block is aligned for any object (max_align_t). Pools are never
 * destroyed; their memory stays with the process. Any number of threads may allocate from
 * and free to the same pool at once, and a block may be freed by another thread than the
 * one that took it: each thread keeps a stock of blocks per pool and locks the pool only to
 * refill or return that stock (the first 64 pools made; later ones lock every call, and so
 * does a thread that finds no memory for its stocks). */
#ifndef POINTKIT_PLATFORM_CHUNK_H
#define POINTKIT_PLATFORM_CHUNK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ChunkPool *Chunk;
#define NULLCHUNK ((Chunk)NULL)

/* Makes a pool whose blocks hold `blockSize` bytes (at least one pointer's worth).
 * NULL when the heap refuses or the size is too large to round up. */
Chunk chNew(size_t blockSize);

/* The pool kept at `*pool` (a static variable that starts NULL), made with `blockSize` by
 * the first call that finds it NULL, even when many threads call at once. NULL when it
 * cannot be made; a later call tries again. `*pool` must be read through this call. */
Chunk chNewOnce(Chunk *pool, size_t blockSize);

/* A block of the pool's size, its contents undefined; NULL when no slab can be had.
 * Constant time apart from taking a new slab. `pool` must not be NULL. */
void *chAlloc(Chunk pool);

/* Gives `block`, which came from `pool`, back for reuse, in constant time. A NULL block
 * is ignored. */
void chFree(Chunk pool, void *block);

#ifdef __cplusplus
}
#endif

#endif
