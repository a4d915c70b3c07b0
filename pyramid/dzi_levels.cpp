// The levels below the full resolution, each from the tiles of the level above. A tile row
// of a level is cut from three rows of cores (the pixels each tile owns, without overlap):
// its own and, for the overlap, the last rows of the one above and the first of the one
// below. A row of cores is made column by column: the four child tiles of a core are read,
// their cores put together and box-filtered. Memory is three rows of cores of the level.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace {

using dzi::Bytes;
using dzi::Rect;

struct LevelSize {
    int width, height, columns, rows;
};

LevelSize sizeOf(const DziPlan &plan, int level)
{
    LevelSize s;
    dziLevelSize(&plan, level, &s.width, &s.height, &s.columns, &s.rows);
    return s;
}

// A row of cores across the level: `height` pixel rows of the level's width, and whether
// each column's core is blank (all zero).
struct CoreRow {
    int row = -1;
    int height = 0;
    Bytes pixels;
    std::vector<char> blank;
};

// One pixel of the level below from the 2 x 2 box at `a`, `b` (its row) and `c`, `d` (the
// next row): the mean of the premultiplied pixels, colour divided back by the alpha, each
// rounded half up; a pixel of alpha 0 is 0, 0, 0, 0.
inline void boxPixel(const unsigned char *a, const unsigned char *b, const unsigned char *c,
                     const unsigned char *d, unsigned char *out)
{
    const unsigned sum = unsigned(a[3]) + b[3] + c[3] + d[3];
    const unsigned alpha = (sum + 2) / 4;
    if (alpha == 0) {
        std::memset(out, 0, 4);
        return;
    }
    for (int k = 0; k < 3; k++) {
        const unsigned weighted = unsigned(a[k]) * a[3] + unsigned(b[k]) * b[3] +
                                  unsigned(c[k]) * c[3] + unsigned(d[k]) * d[3];
        out[k] = static_cast<unsigned char>((weighted + sum / 2) / sum);
    }
    out[3] = static_cast<unsigned char>(alpha);
}

class LevelWriter {
public:
    LevelWriter(const DziPlan &plan, std::string files, int level, int threads)
        : plan_(plan), files_(std::move(files)), level_(level), threads_(threads),
          here_(sizeOf(plan, level)), above_(sizeOf(plan, level + 1)), blanks_(files_)
    {
    }

    bool writeRows(int firstRow, int rowCount, std::string *why)
    {
        if (!dzi::makeFolder(dzi::levelFolder(files_, level_), why)) return false;
        const int reach = plan_.overlap > 0 ? 1 : 0;
        for (int row = firstRow; row < firstRow + rowCount; row++) {
            const int lo = std::max(0, row - reach), hi = std::min(here_.rows - 1, row + reach);
            for (int r = lo; r <= hi; r++) {
                if (coreRow(r) != nullptr) continue;
                CoreRow *slot = &cores_[0];
                for (CoreRow &c : cores_)
                    if (c.row < lo || c.row > hi) slot = &c;
                if (!makeCoreRow(r, slot, why)) return false;
            }
            auto work = [&](long column, std::string *reason) {
                return writeTile(int(column), row, reason);
            };
            if (!dzi::runParallel(here_.columns, threads_, work, why)) return false;
        }
        return true;
    }

private:
    CoreRow *coreRow(int row)
    {
        for (CoreRow &c : cores_)
            if (c.row == row) return &c;
        return nullptr;
    }

    bool makeCoreRow(int row, CoreRow *out, std::string *why)
    {
        out->row = -1; // until it is whole
        out->height = dzi::coreRect(plan_, here_.width, here_.height, 0, row).h;
        out->pixels.assign(size_t(here_.width) * size_t(out->height) * 4, 0);
        out->blank.assign(size_t(here_.columns), 1);
        auto work = [&](long column, std::string *reason) {
            return makeCore(int(column), row, out, reason);
        };
        if (!dzi::runParallel(here_.columns, threads_, work, why)) return false;
        out->row = row;
        return true;
    }

    // Reads child tile (`column`, `row`) of the level above and copies its core into
    // `block`, the pixels of the level above from (`bx`, `by`), `bw` wide. False with *why
    // set; *drawn becomes true when the child is not blank.
    bool readChild(int column, int row, int bx, int by, int bw, unsigned char *block,
                   bool *drawn, std::string *why)
    {
        const Rect t = dzi::tileRect(plan_, above_.width, above_.height, column, row);
        const Rect core = dzi::coreRect(plan_, above_.width, above_.height, column, row);
        const std::string path = dzi::tilePath(files_, level_ + 1, column, row);
        Bytes png;
        if (!dzi::readWhole(path, &png, why)) return false;
        const Bytes *blank = blanks_.encoded(t.w, t.h, why);
        if (blank == nullptr) return false;
        if (png == *blank) return true;
        Bytes rgba(size_t(t.w) * size_t(t.h) * 4);
        std::string fault;
        if (!dzi::decodePng(png, t.w, t.h, rgba.data(), &fault)) {
            *why = "cannot read the tile " + path + ": " + fault;
            return false;
        }
        for (int y = 0; y < core.h; y++) {
            const unsigned char *from =
                rgba.data() + (size_t(core.y - t.y + y) * size_t(t.w) + size_t(core.x - t.x)) * 4;
            unsigned char *to =
                block + (size_t(core.y - by + y) * size_t(bw) + size_t(core.x - bx)) * 4;
            std::memcpy(to, from, size_t(core.w) * 4);
        }
        *drawn = true;
        return true;
    }

    // The core of tile (`column`, `row`) from the cores of its children: the pixels of the
    // level above from twice its origin, twice its size, zero beyond that level's edge.
    bool makeCore(int column, int row, CoreRow *out, std::string *why)
    {
        const Rect core = dzi::coreRect(plan_, here_.width, here_.height, column, row);
        const int bx = 2 * core.x, by = 2 * core.y, bw = 2 * core.w, bh = 2 * core.h;
        Bytes block(size_t(bw) * size_t(bh) * 4, 0);
        bool drawn = false;
        for (int r = 2 * row; r <= 2 * row + 1 && r < above_.rows; r++)
            for (int c = 2 * column; c <= 2 * column + 1 && c < above_.columns; c++)
                if (!readChild(c, r, bx, by, bw, block.data(), &drawn, why)) return false;
        if (!drawn) return true;
        bool blank = true;
        const size_t stride = size_t(here_.width) * 4;
        for (int y = 0; y < core.h; y++) {
            const unsigned char *top = block.data() + size_t(2 * y) * size_t(bw) * 4;
            const unsigned char *bottom = top + size_t(bw) * 4;
            unsigned char *to = out->pixels.data() + size_t(y) * stride + size_t(core.x) * 4;
            for (int x = 0; x < core.w; x++, top += 8, bottom += 8, to += 4) {
                boxPixel(top, top + 4, bottom, bottom + 4, to);
                if (to[3] != 0) blank = false;
            }
        }
        out->blank[size_t(column)] = blank ? 1 : 0;
        return true;
    }

    bool writeTile(int column, int row, std::string *why)
    {
        const Rect t = dzi::tileRect(plan_, here_.width, here_.height, column, row);
        const std::string path = dzi::tilePath(files_, level_, column, row);
        const int c0 = t.x / plan_.tile, c1 = (t.x + t.w - 1) / plan_.tile;
        const int r0 = t.y / plan_.tile, r1 = (t.y + t.h - 1) / plan_.tile;
        bool blank = true;
        for (int r = r0; r <= r1 && blank; r++)
            for (int c = c0; c <= c1; c++)
                if (!coreRow(r)->blank[size_t(c)]) blank = false;
        if (blank) return blanks_.place(path, t.w, t.h, why);
        Bytes rgba(size_t(t.w) * size_t(t.h) * 4);
        for (int y = 0; y < t.h; y++) {
            const CoreRow *from = coreRow((t.y + y) / plan_.tile);
            const size_t inRow = size_t((t.y + y) - from->row * plan_.tile);
            std::memcpy(rgba.data() + size_t(y) * size_t(t.w) * 4,
                        from->pixels.data() + (inRow * size_t(here_.width) + size_t(t.x)) * 4,
                        size_t(t.w) * 4);
        }
        return dzi::writeTile(blanks_, path, rgba.data(), t.w, t.h, size_t(t.w) * 4, why);
    }

    const DziPlan &plan_;
    const std::string files_;
    const int level_, threads_;
    const LevelSize here_, above_;
    dzi::BlankTiles blanks_;
    CoreRow cores_[3];
};

} // namespace

int dziWriteLevelRows(const DziPlan *plan, const char *dziPath, int level, int firstRow,
                      int rowCount, int threads)
{
    dzi::clear();
    if (!dzi::planValid(plan)) return dzi::fail("not a pyramid's plan");
    if (threads < 1) return dzi::fail("threads must be 1 or more");
    if (level < 0 || level >= plan->levels - 1)
        return dzi::fail("level " + std::to_string(level) + " is not below the full resolution (" +
                         std::to_string(plan->levels - 1) + ")");
    int rows;
    dziLevelSize(plan, level, nullptr, nullptr, nullptr, &rows);
    if (firstRow < 0 || rowCount < 0 || firstRow > rows || rowCount > rows - firstRow)
        return dzi::fail("rows " + std::to_string(firstRow) + " to " +
                         std::to_string(int64_t{firstRow} + rowCount - 1) + " are not all among the " +
                         std::to_string(rows) + " of level " + std::to_string(level));
    try {
        std::string files, why;
        if (!dzi::filesFolder(dziPath, &files)) return -1;
        LevelWriter writer(*plan, files, level, threads);
        if (!writer.writeRows(firstRow, rowCount, &why)) return dzi::fail(why);
        return 0;
    } catch (const std::bad_alloc &) {
        return dzi::fail("out of memory");
    }
}
