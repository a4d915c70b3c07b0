// The shape of a pyramid: its levels, their sizes and their tiles.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"

#include <algorithm>
#include <cstdint>

namespace {

// Levels of a full resolution whose larger side is `side`: halvings, rounded up, until one
// pixel, plus one.
int levelsOf(int side)
{
    // Works out a pyramid's shape from its full-resolution size: the level count, each level's
    // size by halving with rounding up, its tile grid, and each tile's rectangles. Level levels -
    // 1 is the full resolution and level 0 is one pixel along the larger side. dziPlan checks the
    // arguments and fills a DziPlan; planValid accepts a plan only when dziPlan rebuilds it with
    // the same level count, and dziLevelSize refuses any other.
    int levels = 1;
    // Side 5 steps through 5, 3, 2, 1, adding three levels to the first: 4 levels.
    for (int64_t s = side; s > 1; s = (s + 1) / 2) levels++;
    return levels;
}

// `size` halved `times` times, each rounded up.
int halved(int size, int times)
{
    const int64_t divisor = int64_t{1} << times;
    return static_cast<int>((int64_t{size} + divisor - 1) / divisor);
}

int64_t countOf(int size, int tile)
{
    return (int64_t{size} + tile - 1) / tile;
}

} // namespace

int dziPlan(int width, int height, int tile, int overlap, DziPlan *plan)
{
    if (plan == nullptr || width < 1 || height < 1 || tile < 1 || tile > dzi::kTileMax ||
        overlap < 0 || overlap > tile / 2)
        return -1;
    plan->width = width;
    plan->height = height;
    plan->tile = tile;
    plan->overlap = overlap;
    plan->levels = levelsOf(std::max(width, height));
    return 0;
}

int dziLevelSize(const DziPlan *plan, int level, int *width, int *height, int *columns,
                 int *rows)
{
    if (!dzi::planValid(plan) || level < 0 || level >= plan->levels) return -1;
    // Level L is the full size halved levels - 1 - L times: width 5 with 4 levels gives 1, 2, 3
    // and 5 for levels 0 to 3.
    const int w = halved(plan->width, plan->levels - 1 - level);
    const int h = halved(plan->height, plan->levels - 1 - level);
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    if (columns != nullptr) *columns = static_cast<int>(countOf(w, plan->tile));
    if (rows != nullptr) *rows = static_cast<int>(countOf(h, plan->tile));
    return 0;
}

namespace dzi {

bool planValid(const DziPlan *plan)
{
    DziPlan made;
    return plan != nullptr &&
           dziPlan(plan->width, plan->height, plan->tile, plan->overlap, &made) == 0 &&
           made.levels == plan->levels;
}

Rect coreRect(const DziPlan &plan, int width, int height, int column, int row)
{
    const int64_t x = int64_t{column} * plan.tile, y = int64_t{row} * plan.tile;
    const int64_t x1 = std::min<int64_t>(width, x + plan.tile);
    const int64_t y1 = std::min<int64_t>(height, y + plan.tile);
    return Rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x1 - x),
                static_cast<int>(y1 - y)};
}

Rect tileRect(const DziPlan &plan, int width, int height, int column, int row)
{
    const Rect core = coreRect(plan, width, height, column, row);
    const int64_t x = column > 0 ? int64_t{core.x} - plan.overlap : 0;
    const int64_t y = row > 0 ? int64_t{core.y} - plan.overlap : 0;
    // With tile 256, overlap 1 and width 600, column 2's core is 512..600 and its tile 511..600:
    // overlap on the left only, as the right edge is clipped to the level.
    const int64_t x1 = std::min<int64_t>(width, int64_t{core.x} + core.w + plan.overlap);
    const int64_t y1 = std::min<int64_t>(height, int64_t{core.y} + core.h + plan.overlap);
    return Rect{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x1 - x),
                static_cast<int>(y1 - y)};
}

} // namespace dzi
