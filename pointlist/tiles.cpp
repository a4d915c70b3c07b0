// Tiles of a rendering: an index of a list's elements by the cells of the image they can
// draw in, built once, gives a tile the elements that reach it, and the tile is drawn as
// a window of the whole rendering (its own pixels set, what falls outside the whole image
// reported). So a tile costs its own marks, and the bytes are those of the same rectangle
// of the whole rendering.
#include <algorithm>
#include <cstring>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/check.h"
#include "pointlist/bands_private.h"

namespace {

// Cells of the index: a tile meets a few of them. Cells are 256 pixels square, or larger
// in an image so large that the grid would pass kMostCells: the index's memory follows the
// elements, never the image's area.
constexpr int64_t kCell = 256;
constexpr size_t kMostCells = size_t{1} << 20;
// An element whose box meets more cells than this (a long line across the image) is kept
// once, apart, with its box, rather than in every cell it crosses.
constexpr size_t kWideCells = 64;

size_t cells_for(int64_t pixels, int64_t cell)
{
    return size_t((pixels + cell - 1) / cell);
}

// An element kept apart: its number and its box within the image.
struct Wide {
    uint32_t k;
    mrkpriv::Frame box;
};

} // namespace

struct MrkIndexRec {
    bool blends;
    float sx, sy;
    mrkpriv::Frame frame;                  // the whole image
    int32_t xbase, ybase, width, height;
    std::vector<PointListElemRec> elems;   // copies, in list order
    int64_t cell = kCell;                  // a cell's side in pixels
    size_t across = 0, down = 0;           // cells along and across
    std::vector<std::vector<uint32_t>> cells; // per cell, the elements that may reach it
    std::vector<Wide> wide;                // elements whose boxes meet many cells
    signed char alone = 0; // an element reaches no pixel of the image, or was refused
};

namespace {

bool holds_fill(PointList mrk)
{
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        if (static_cast<PointListElem>(liGet(ln))->kind == ELEM_FILL) return true;
    return false;
}

// Fills `index` from the list; false when memory runs out.
bool build(MrkIndexRec &index, PointList mrk)
{
    try {
        index.elems.reserve(size_t(std::max(liLen(mrk->elems), 0)));
        for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
            index.elems.push_back(*static_cast<PointListElem>(liGet(ln)));
        while (cells_for(index.width, index.cell) * cells_for(index.height, index.cell) > kMostCells)
            index.cell *= 2;
        const int64_t cell = index.cell;
        index.across = cells_for(index.width, cell);
        index.down = cells_for(index.height, cell);
        index.cells.resize(index.across * index.down);
        const mrkpriv::Frame &f = index.frame;
        for (size_t k = 0; k < index.elems.size(); k++) {
            const PointListElemRec &e = index.elems[k];
            mrkpriv::Frame box;
            if (!mrkpriv::element_box(e, index.blends, index.sx, index.sy, &box)) {
                index.alone = 1; // refused
                continue;
            }
            if (e.kind == ELEM_FILL) continue; // colour fills leave no trace
            if (box.xhi < f.xlo || box.xlo > f.xhi || box.yhi < f.ylo || box.ylo > f.yhi) {
                index.alone = 1; // every hit outside
                continue;
            }
            const mrkpriv::Frame in{std::max(box.xlo, f.xlo), std::max(box.ylo, f.ylo),
                                    std::min(box.xhi, f.xhi), std::min(box.yhi, f.yhi)};
            const size_t cx0 = size_t((in.xlo - f.xlo) / cell), cx1 = size_t((in.xhi - f.xlo) / cell);
            const size_t cy0 = size_t((in.ylo - f.ylo) / cell), cy1 = size_t((in.yhi - f.ylo) / cell);
            if ((cx1 - cx0 + 1) * (cy1 - cy0 + 1) > kWideCells) {
                index.wide.push_back({uint32_t(k), in});
                continue;
            }
            for (size_t cy = cy0; cy <= cy1; cy++)
                for (size_t cx = cx0; cx <= cx1; cx++)
                    index.cells[cy * index.across + cx].push_back(uint32_t(k));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The elements of the cells that meet the window, each once, in list order; false when
// memory runs out.
bool gather(const MrkIndexRec &index, const mrkpriv::Frame &w, std::vector<uint32_t> *out)
{
    const mrkpriv::Frame &f = index.frame;
    const int64_t side = index.cell;
    const size_t cx0 = size_t((w.xlo - f.xlo) / side), cx1 = size_t((w.xhi - f.xlo) / side);
    const size_t cy0 = size_t((w.ylo - f.ylo) / side), cy1 = size_t((w.yhi - f.ylo) / side);
    bool merged = cx0 != cx1 || cy0 != cy1;
    try {
        for (size_t cy = cy0; cy <= cy1; cy++)
            for (size_t cx = cx0; cx <= cx1; cx++) {
                const std::vector<uint32_t> &cell = index.cells[cy * index.across + cx];
                out->insert(out->end(), cell.begin(), cell.end());
            }
        for (const Wide &e : index.wide)
            if (e.box.xlo <= w.xhi && e.box.xhi >= w.xlo && e.box.ylo <= w.yhi && e.box.yhi >= w.ylo) {
                out->push_back(e.k);
                merged = true;
            }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (merged) { // from several cells, or cells and elements kept apart: back in list order
        std::sort(out->begin(), out->end());
        out->erase(std::unique(out->begin(), out->end()), out->end());
    }
    return true;
}

} // namespace

MrkIndex mrkIndexNew(PointList mrk, unsigned short type, float sx, float sy)
{
    PK_ASSERT(mrk != (PointList) NULL);
    if (type != IMAGE_BINARY && type != IMAGE_COLOR) return nullptr;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return nullptr;
    const mrkpriv::Geometry g = mrkpriv::geometry_of(mrk->xbase, mrk->ybase, mrk->width,
                                                     mrk->height, sx, sy);
    if (!g.fits || g.width <= 0 || g.height <= 0) return nullptr;
    if (int64_t{g.xbase} + g.width - 1 > INT32_MAX || int64_t{g.ybase} + g.height - 1 > INT32_MAX)
        return nullptr;
    // A binary fill floods whatever its region holds, anywhere: it cannot be cut.
    if (type == IMAGE_BINARY && holds_fill(mrk)) return nullptr;
    MrkIndexRec *index = new (std::nothrow) MrkIndexRec;
    if (index == nullptr) return nullptr;
    index->blends = type == IMAGE_COLOR;
    index->sx = sx, index->sy = sy;
    index->xbase = g.xbase, index->ybase = g.ybase, index->width = g.width, index->height = g.height;
    index->frame = {g.xbase, g.ybase, int64_t{g.xbase} + g.width - 1, int64_t{g.ybase} + g.height - 1};
    if (!build(*index, mrk)) {
        delete index;
        return nullptr;
    }
    return index;
}

void mrkIndexFree(MrkIndex index)
{
    delete index;
}

void mrkIndexGeometry(MrkIndex index, int *xbase, int *ybase, int *width, int *height)
{
    PK_ASSERT(index != (MrkIndex) NULL);
    if (xbase != nullptr) *xbase = index->xbase;
    if (ybase != nullptr) *ybase = index->ybase;
    if (width != nullptr) *width = index->width;
    if (height != nullptr) *height = index->height;
}

signed char mrkIndexOutside(MrkIndex index)
{
    PK_ASSERT(index != (MrkIndex) NULL);
    return index->alone;
}

namespace {

// The tile's elements drawn into a new image of the tile: colour ones on `background`
// with the thread's counts (*wrapped: a count came back to 0). NULL when refused or out
// of memory.
Image *draw_tile(MrkIndex index, int xbase, int ybase, int width, int height,
                 const unsigned char *background, signed char *outside, bool *wrapped)
{
    const mrkpriv::Frame &f = index->frame;
    *outside = 0;
    if (width <= 0 || height <= 0 || xbase < f.xlo || ybase < f.ylo ||
        int64_t{xbase} + width - 1 > f.xhi || int64_t{ybase} + height - 1 > f.yhi)
        return nullptr;
    if (index->blends && background == nullptr) return nullptr;
    const unsigned short type = index->blends ? IMAGE_COLOR : IMAGE_BINARY;
    std::vector<uint32_t> elems;
    const mrkpriv::Frame window{xbase, ybase, int64_t{xbase} + width - 1, int64_t{ybase} + height - 1};
    if (!gather(*index, window, &elems)) return nullptr;
    Image *im = im_NewOrWrap_(type, width, height, xbase, ybase, 0, 0, 0, 0);
    if (im == nullptr) return nullptr;
    mrkpriv::Drawing d{};
    d.blends = index->blends;
    d.sx = index->sx, d.sy = index->sy;
    mrkpriv::Coverage *coverage = nullptr;
    if (d.blends) {
        const unsigned char colour[3] = {background[0], background[1], background[2]};
        im_Init_(im, im->header, colour);
        coverage = mrkpriv::thread_coverage();
        if (coverage == nullptr || !mrkpriv::color_scratch_ready() ||
            !coverage->prepare(xbase, ybase, width, height)) {
            im_Free_(im, type);
            return nullptr;
        }
        d.colour = {im, mrkpriv::kRgbLayout, coverage->counts(), coverage, &f};
    } else {
        d.binary = {im, nullptr, mrkpriv::kRgbLayout, {}, &f, nullptr, nullptr};
    }
    signed char flag = 0;
    for (uint32_t k : elems) flag |= mrkpriv::draw(d, index->elems[k]) != 0;
    *outside = flag;
    *wrapped = coverage != nullptr && coverage->wrapped();
    return im;
}

} // namespace

int mrkRenderTileLayer(MrkIndex index, int xbase, int ybase, int width, int height,
                       const unsigned char *ink, unsigned char *rgba, size_t stride,
                       signed char *outside)
{
    PK_ASSERT(index != (MrkIndex) NULL && rgba != (unsigned char *) NULL);
    signed char unused;
    if (outside == nullptr) outside = &unused;
    static const unsigned char kBlack[3] = {0, 0, 0}, kWhite[3] = {255, 255, 255};
    static const unsigned char kRed[3] = {255, 0, 0};
    if (ink == nullptr) ink = kRed;
    if (width > 0 && stride < 4 * size_t(width)) return -1;
    bool wrapped = false;
    Image *im = draw_tile(index, xbase, ybase, width, height, kBlack, outside, &wrapped);
    if (im == nullptr) return -1;
    // Which pixels were drawn: set ones in binary; in colour those whose counts were hit,
    // unless a count came back to 0 -- then the tile is drawn again on white, and a pixel
    // drawn is one whose colour both drawings agree on (a hit replaces the colour under it).
    Image *again = nullptr;
    if (index->blends && wrapped) {
        signed char flag;
        again = draw_tile(index, xbase, ybase, width, height, kWhite, &flag, &wrapped);
        if (again == nullptr) {
            im_Free_(im, IMAGE_COLOR);
            return -1;
        }
    }
    const Image *counts = index->blends ? mrkpriv::thread_coverage()->image() : nullptr; // read everywhere
    for (int y = 0; y < height; y++) {
        const int64_t ay = int64_t{ybase} + y;
        unsigned char *out = rgba + size_t(y) * stride;
        for (int x = 0; x < width; x++, out += 4) {
            const int64_t ax = int64_t{xbase} + x;
            if (!index->blends) {
                const bool drawn = im->rows[ay][ax] != 0;
                out[0] = drawn ? ink[0] : 0, out[1] = drawn ? ink[1] : 0, out[2] = drawn ? ink[2] : 0;
                out[3] = drawn ? 255 : 0;
                continue;
            }
            const unsigned char *p = im->rows[ay] + 3 * ax;
            const bool drawn = again != nullptr ? std::memcmp(p, again->rows[ay] + 3 * ax, 3) == 0
                                                : counts->rows[ay][ax] != 0;
            out[0] = drawn ? p[0] : 0, out[1] = drawn ? p[1] : 0, out[2] = drawn ? p[2] : 0;
            out[3] = drawn ? 255 : 0;
        }
    }
    if (again != nullptr) im_Free_(again, IMAGE_COLOR);
    im_Free_(im, im->header->type);
    return 0;
}

Image *mrkRenderTile(MrkIndex index, int xbase, int ybase, int width, int height,
                     const unsigned char *background, signed char *outside)
{
    PK_ASSERT(index != (MrkIndex) NULL);
    signed char unused;
    bool wrapped;
    return draw_tile(index, xbase, ybase, width, height, background,
                     outside != nullptr ? outside : &unused, &wrapped);
}
