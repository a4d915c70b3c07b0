// A pyramid's levels made plainly, for tests and fuzz targets to hold the tiles against:
// whole levels of RGBA pixels, each below box-filtered from the one above as the pyramid
// writer states it.
#ifndef POINTKIT_TESTS_SUPPORT_PLAIN_PYRAMID_H
#define POINTKIT_TESTS_SUPPORT_PLAIN_PYRAMID_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "pyramid/dzi.h"

namespace plain {

struct Level {
    int width, height;
    std::vector<unsigned char> rgba; // width x height pixels, four bytes each, row by row
};

// The level below `up`: each pixel the mean of a 2 x 2 box of premultiplied pixels, those
// past the edge 0, 0, 0, 0; alpha (A + 2) div 4 and colour (sum c_i a_i + A / 2) div A for
// the alpha sum A; 0, 0, 0, 0 where the alpha comes to 0.
inline Level halve(const Level &up)
{
    Level down{(up.width + 1) / 2, (up.height + 1) / 2, {}};
    down.rgba.assign(size_t(down.width) * down.height * 4, 0);
    auto at = [&up](int x, int y, int k) -> unsigned {
        return x < up.width && y < up.height ? up.rgba[(size_t(y) * up.width + x) * 4 + k] : 0;
    };
    for (int y = 0; y < down.height; y++)
        for (int x = 0; x < down.width; x++) {
            unsigned a = 0, c[3] = {0, 0, 0};
            for (int j = 0; j < 2; j++)
                for (int i = 0; i < 2; i++) {
                    const unsigned w = at(2 * x + i, 2 * y + j, 3);
                    a += w;
                    for (int k = 0; k < 3; k++) c[k] += at(2 * x + i, 2 * y + j, k) * w;
                }
            unsigned char *out = &down.rgba[(size_t(y) * down.width + x) * 4];
            if ((a + 2) / 4 == 0) continue;
            for (int k = 0; k < 3; k++) out[k] = static_cast<unsigned char>((c[k] + a / 2) / a);
            out[3] = static_cast<unsigned char>((a + 2) / 4);
        }
    return down;
}

// The pixels of tile (`column`, `row`) in a level of `width` x `height`: [x0, x1) x [y0, y1).
struct TileRect {
    int x0, y0, x1, y1;
};
inline TileRect tileRect(const DziPlan &plan, int width, int height, int column, int row)
{
    return {std::max(0, column * plan.tile - plan.overlap), std::max(0, row * plan.tile - plan.overlap),
            std::min(width, (column + 1) * plan.tile + plan.overlap),
            std::min(height, (row + 1) * plan.tile + plan.overlap)};
}

} // namespace plain

#endif
