// The coverage counts of a thread's colour renderings, kept from one rendering to the
// next. Every rendering starts with every count at 0; only the tiles that earlier
// renderings touched are cleared for it, so that drawing a few marks onto a large picture
// costs the marks, not the picture.
#include "pointlist/mrk_private.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

} // namespace

Coverage::~Coverage()
{
    std::free(pixels_);
    std::free(table_);
    std::free(tiles_);
    std::free(touched_);
}

Image *Coverage::image()
{
    if (!ready_) return nullptr;
    everything_ = true; // whoever holds the image may write anywhere in it
    return &image_;
}

void Coverage::clear_touched()
{
    const ImageHeader &h = header_;
    const size_t width = static_cast<size_t>(h.width);
    if (everything_) {
        std::memset(pixels_, 0, width * static_cast<size_t>(h.height));
    } else {
        for (size_t k = 0; k < touchedCount_; k++) {
            const size_t tile = touched_[k];
            const size_t tx = tile % across_, ty = tile / across_;
            const size_t x0 = tx * kTileWidth, y0 = ty * kTileHeight;
            const size_t n = std::min<size_t>(kTileWidth, width - x0);
            const size_t y1 = std::min<size_t>(y0 + kTileHeight, static_cast<size_t>(h.height));
            for (size_t y = y0; y < y1; y++) std::memset(pixels_ + y * width + x0, 0, n);
        }
    }
    for (size_t k = 0; k < touchedCount_; k++) tiles_[touched_[k]] = 0;
    touchedCount_ = 0;
    everything_ = false;
}

void Coverage::release()
{
    std::free(pixels_);
    pixels_ = nullptr;
    bytes_ = 0;
    ready_ = false;
}

bool Coverage::prepare(int32_t xbase, int32_t ybase, int32_t width, int32_t height)
{
    if (ready_) clear_touched(); // now every byte of the block is 0
    ImageHeader &h = header_;
    if (ready_ && h.xbase == xbase && h.ybase == ybase && h.width == width && h.height == height)
        return true;
    const size_t w = static_cast<size_t>(width), rows = static_cast<size_t>(height);
    if (w > PTRDIFF_MAX / rows) {
        release();
        return false;
    }
    if (w * rows > bytes_) {
        // A new block, already 0: large ones come as fresh pages, touched only where drawn.
        release();
        pixels_ = static_cast<unsigned char *>(std::calloc(w * rows, 1));
        if (pixels_ == nullptr) return false;
        bytes_ = w * rows;
    }
    const size_t across = tiles_along(width, kTileWidth);
    const size_t tiles = across * tiles_along(height, kTileHeight);
    if (!room_for(&table_, &tableRoom_, rows) || !room_for(&touched_, &touchedRoom_, tiles)) {
        release();
        return false;
    }
    if (tiles > tilesRoom_) {
        std::free(tiles_);
        tiles_ = static_cast<unsigned char *>(std::calloc(tiles, 1));
        tilesRoom_ = tiles_ == nullptr ? 0 : tiles;
        if (tiles_ == nullptr) {
            release();
            return false;
        }
    }
    for (size_t y = 0; y < rows; y++)
        table_[y] = shifted(pixels_ + y * w, -static_cast<int64_t>(xbase), 1);
    h = ImageHeader{};
    h.width = width;
    h.height = height;
    h.xbase = xbase;
    h.ybase = ybase;
    h.type = IMAGE_GRAY;
    image_.rows = shifted(table_, -static_cast<int64_t>(ybase), sizeof(unsigned char *));
    image_.header = &h;
    across_ = across;
    ready_ = true;
    return true;
}

Coverage &thread_coverage()
{
    thread_local Coverage coverage;
    return coverage;
}

} // namespace mrkpriv
