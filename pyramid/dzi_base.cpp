// The full-resolution tiles: each rendered from the index as a layer of marks, then written.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"

#include <atomic>
#include <new>
#include <string>

// Checks its arguments, makes the full-resolution level's folder, then renders and writes the
// requested tiles across `threads` workers; the k-th job of the parallel run is tile number first
// + k.
int dziWriteBaseTiles(MrkIndex index, const DziPlan *plan, const char *dziPath,
                      const unsigned char *ink, long first, long count, int threads,
                      signed char *outside)
{
    // Empties this thread's reason so that dziError reports only this call's failure.
    dzi::clear();
    if (index == nullptr) return dzi::fail("no index to render");
    if (!dzi::planValid(plan)) return dzi::fail("not a pyramid's plan");
    if (threads < 1) return dzi::fail("threads must be 1 or more");
    int xbase, ybase, width, height;
    mrkIndexGeometry(index, &xbase, &ybase, &width, &height);
    // Tile rectangles are cut from the plan's size, so the plan must match the rendering exactly.
    if (width != plan->width || height != plan->height)
        return dzi::fail("the plan is of " + std::to_string(plan->width) + " x " +
                         std::to_string(plan->height) + " pixels, the rendering of " +
                         std::to_string(width) + " x " + std::to_string(height));
    const int level = plan->levels - 1;
    int columns, rows;
    dziLevelSize(plan, level, nullptr, nullptr, &columns, &rows);
    const long total = long(columns) * rows;
    // The check compares count with total - first rather than first + count with total, so it
    // cannot overflow. With total 12 and first 10, count 3 fails because 3 > 2. first == total
    // with count 0 passes and writes nothing.
    if (first < 0 || count < 0 || first > total || count > total - first)
        return dzi::fail("tiles " + std::to_string(first) + " to " + std::to_string(first + count - 1) +
                         " are not all among the " + std::to_string(total) + " of the full resolution");
    try {
        std::string files, why;
        if (!dzi::filesFolder(dziPath, &files)) return -1;
        if (!dzi::makeFolder(dzi::levelFolder(files, level), &why)) return dzi::fail(why);
        // One blank-tile record is shared by every worker of this call, so each blank tile size is
        // encoded once.
        dzi::BlankTiles blanks(files);
        std::atomic<bool> reached{false};
        auto work = [&](long k, std::string *reason) {
            const long n = first + k;
            // Tiles are numbered by row: with 5 columns, tile 12 is column 2, row 2.
            const int column = int(n % columns), row = int(n / columns);
            const dzi::Rect t = dzi::tileRect(*plan, width, height, column, row);
            dzi::Bytes rgba(size_t(t.w) * size_t(t.h) * 4);
            signed char out = 0;
            const std::string path = dzi::tilePath(files, level, column, row);
            // Tile offsets are relative to the rendering, so the index's origin is added to them.
            if (mrkRenderTileLayer(index, xbase + t.x, ybase + t.y, t.w, t.h, ink, rgba.data(),
                                   size_t(t.w) * 4, &out) != 0) {
                *reason = "out of memory rendering " + path;
                return false;
            }
            // This is atomic because several workers may set it at once; it is read only after
            // runParallel returns.
            if (out) reached = true;
            return dzi::writeTile(blanks, path, rgba.data(), t.w, t.h, size_t(t.w) * 4, reason);
        };
        if (!dzi::runParallel(count, threads, work, &why)) return dzi::fail(why);
        // On failure *outside is left untouched.
        if (outside != nullptr) *outside = reached ? 1 : 0;
        return 0;
    } catch (const std::bad_alloc &) {
        // Allocation failures in the strings and tile buffers end up here, so the C call returns
        // -1 instead of throwing.
        return dzi::fail("out of memory");
    }
}
