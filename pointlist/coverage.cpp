// The coverage counts of a thread's colour renderings, kept from one rendering to the
// next. Every rendering starts with every count at 0; a tile of counts is cleared when the
// rendering first touches it, so that drawing a few marks onto a large picture costs the
// marks, not the picture.
#include "pointlist/mrk_private.h"

#include "platform/thread_record_private.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace mrkpriv {

namespace {

// `base` moved by `count` elements of `size` bytes, possibly before the block: rows and
// pixels are indexed by absolute coordinates. Done on integers, so that no out-of-block
// pointer is formed by pointer arithmetic.
template <typename T>
T *shifted(T *base, int64_t count, size_t size)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(base) +
                         static_cast<uintptr_t>(count) * static_cast<uintptr_t>(size);
    return reinterpret_cast<T *>(at);
}

size_t tiles_along(int32_t pixels, int tile)
{
    return (static_cast<size_t>(pixels) + static_cast<size_t>(tile) - 1) / static_cast<size_t>(tile);
}

// Grows `*block` to hold `count` elements of T (its room `*room`); false when no memory is
// left, and then the block is as it was. New room is not initialised.
template <typename T>
bool room_for(T **block, size_t *room, size_t count)
{
    if (count <= *room) return true;
    if (count > SIZE_MAX / sizeof(T)) return false;
    T *grown = static_cast<T *>(std::realloc(*block, count * sizeof(T)));
    if (grown == nullptr) return false;
    *block = grown;
    *room = count;
    return true;
}

// Marks hit a count here and there all over a large block: asks the system to back the
// block with large pages where it can, so that they cost fewer address translations. Only
// a hint; the block stays as it is either way.
void ask_for_large_pages(unsigned char *block, size_t bytes)
{
#ifdef MADV_HUGEPAGE
    const uintptr_t large = uintptr_t(1) << 21;
    if (bytes < 2 * large) return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(block) + large - 1) & ~(large - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(large - 1);
    if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block, (void)bytes;
#endif
}

} // namespace

Coverage::~Coverage()
{
    std::free(block_);
    std::free(table_);
    std::free(stamps_);
    std::free(touched_);
}

Image *Coverage::image()
{
    if (!ready_) return nullptr;
    if (!valid_) {
        // The tiles this rendering has not touched hold what earlier ones left: cleared.
        const size_t rows = static_cast<size_t>(header_.height);
        for (size_t ty = 0; ty < rows; ty++)
            for (size_t tx = 0; tx < across_; tx++)
                if (stamps_[ty * across_ + tx] != stamp_)
                    std::memset(pixels_ + ty * stride_ + tx * kTileWidth, 0, kTileWidth);
        valid_ = true; // and whoever holds the image may write anywhere in it
    }
    return &image_;
}

void Coverage::release()
{
    std::free(block_);
    block_ = pixels_ = nullptr;
    bytes_ = 0;
    ready_ = false;
}

bool Coverage::prepare(int32_t xbase, int32_t ybase, int32_t width, int32_t height)
{
    wrapped_ = false;
    touchedCount_ = 0;
    ImageHeader &h = header_;
    const size_t rows = static_cast<size_t>(height);
    if (ready_ && h.width == width && h.height == height) {
        // The same tiles: a new stamp makes every one of them stale.
        valid_ = false;
        if (++stamp_ == 0) { // stamps run out every 255 renderings: all made stale
            std::memset(stamps_, 0, tiles_);
            stamp_ = 1;
        }
        if (h.xbase == xbase && h.ybase == ybase) return true;
    } else {
        // Rows a whole number of tiles long, from a block aligned to a tile.
        const size_t stride = tiles_along(width, kTileWidth) * kTileWidth;
        if (stride > (PTRDIFF_MAX - kTileWidth) / rows) {
            release();
            return false;
        }
        valid_ = false;
        if (stride * rows > bytes_) {
            // A new block, already 0: large ones come as fresh pages, touched only where
            // drawn.
            release();
            block_ = static_cast<unsigned char *>(std::calloc(stride * rows + kTileWidth, 1));
            if (block_ == nullptr) return false;
            const uintptr_t at = (reinterpret_cast<uintptr_t>(block_) + kTileWidth - 1) &
                                 ~uintptr_t(kTileWidth - 1);
            pixels_ = block_ + (at - reinterpret_cast<uintptr_t>(block_));
            bytes_ = stride * rows;
            ask_for_large_pages(pixels_, bytes_);
            valid_ = true;
        }
        const size_t across = stride / kTileWidth;
        const size_t tiles = across * rows;
        if (!room_for(&table_, &tableRoom_, rows) || !room_for(&touched_, &touchedRoom_, tiles) ||
            !room_for(&stamps_, &stampsRoom_, tiles)) {
            release();
            return false;
        }
        std::memset(stamps_, 0, tiles); // no tile is this rendering's
        stamp_ = 1;
        across_ = across;
        tiles_ = tiles;
        stride_ = stride;
    }
    for (size_t y = 0; y < rows; y++)
        table_[y] = shifted(pixels_ + y * stride_, -static_cast<int64_t>(xbase), 1);
    h = ImageHeader{};
    h.width = width;
    h.height = height;
    h.xbase = xbase;
    h.ybase = ybase;
    h.type = IMAGE_GRAY;
    image_.rows = shifted(table_, -static_cast<int64_t>(ybase), sizeof(unsigned char *));
    image_.header = &h;
    ready_ = true;
    return true;
}

Coverage *thread_coverage()
{
    return threadrec::ThreadRecord<Coverage>::get();
}

} // namespace mrkpriv
