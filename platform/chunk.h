/* Chunk allocator: pools of fixed-size blocks for small records that are made and
 * released often (list nodes, point lists, point-list elements). A pool carves its blocks
 * from slabs taken from the heap in growing sizes and recycles released blocks through a
 * free list. Every block is aligned for any object (max_align_t). Pools are never
 * destroyed; their memory stays with the process. One thread at a time. */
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
