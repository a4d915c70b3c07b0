// A whole pyramid in one call: the index, the descriptor, the full resolution, the levels.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"

#include <string>

namespace {

// Writes a whole Deep Zoom pyramid from a point list in one call: it checks the rendering type and
// thread count, indexes the list at the given scales, plans the pyramid from the index's pixel
// size, then writes the descriptor, every tile of the full resolution, and each lower level in
// turn from levels - 2 down to 0. holdsFill finds fill elements, which a binary rendering refuses.
bool holdsFill(PointList mrk)
{
    for (ListNode n = liFirst(mrk->elems); n != nullptr; n = liNext(n))
        if (static_cast<PointListElem>(liGet(n))->kind == ELEM_FILL) return true;
    return false;
}

} // namespace

int dziWritePyramid(PointList mrk, unsigned short type, float sx, float sy,
                    const unsigned char *ink, int tile, int overlap, int threads,
                    const char *dziPath, signed char *outside)
{
    dzi::clear();
    if (mrk == nullptr) return dzi::fail("no list");
    if (type != IMAGE_BINARY && type != IMAGE_COLOR)
        return dzi::fail("a pyramid is of a binary or colour rendering");
    if (type == IMAGE_BINARY && holdsFill(mrk))
        return dzi::fail("a binary rendering of a list with fill elements cannot be cut into "
                         "tiles: a fill floods whatever region it is in, anywhere in the image");
    if (threads < 1) return dzi::fail("threads must be 1 or more");
    MrkIndex index = mrkIndexNew(mrk, type, sx, sy);
    if (index == nullptr)
        return dzi::fail("cannot index the list: a scale not above 0, a rendering beyond 32-bit "
                         "coordinates, or no memory");
    int width, height;
    mrkIndexGeometry(index, nullptr, nullptr, &width, &height);
    DziPlan plan;
    if (dziPlan(width, height, tile, overlap, &plan) != 0) {
        mrkIndexFree(index);
        return dzi::fail("tile " + std::to_string(tile) + " with overlap " + std::to_string(overlap) +
                         ": a tile is 1 to " + std::to_string(dzi::kTileMax) +
                         " pixels, its overlap 0 to half of it");
    }
    int columns, rows;
    // The full resolution's columns and rows give its tile count, widened to long before
    // multiplying.
    dziLevelSize(&plan, plan.levels - 1, nullptr, nullptr, &columns, &rows);
    signed char reached = 0;
    int result = dziWriteDescriptor(&plan, dziPath);
    if (result == 0)
        result = dziWriteBaseTiles(index, &plan, dziPath, ink, 0, long(columns) * rows, threads,
                                   &reached);
    // *outside is set only after the base tiles succeed, as the union of their report and the
    // index's own.
    if (result == 0 && outside != nullptr) *outside = static_cast<signed char>(reached | mrkIndexOutside(index));
    // The lower levels take no index, so it is freed before they are written.
    mrkIndexFree(index);
    // Each level is written only after the one above it; the first nonzero result stops the loop
    // and is returned.
    for (int level = plan.levels - 2; level >= 0 && result == 0; level--) {
        dziLevelSize(&plan, level, nullptr, nullptr, nullptr, &rows);
        result = dziWriteLevelRows(&plan, dziPath, level, 0, rows, threads);
    }
    return result;
}
