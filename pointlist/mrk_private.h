/* What the sources of the point-list module share and nothing outside it uses: the
 * rasterisers that the rendering driver calls, and the coverage image of colour
 * rendering. Tests of the module may include it; it is not installed. */
#ifndef POINTKIT_POINTLIST_MRK_PRIVATE_H
#define POINTKIT_POINTLIST_MRK_PRIVATE_H

#include "pointlist/mrk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mrkpriv {

// A colour in the order of an element's fields and of a colour pixel.
struct ColorTriple {
    unsigned char red, green, blue;
};

// ---- limits of what the driver hands to a plotter ----

// Scaled coordinates and radii must be finite and below this magnitude (2^24): from there
// on a one-pixel step of a colour line, and the ellipse's angle step, no longer advance in
// single precision. Pens only need to be finite: discs visit only the offsets that can
// land inside the image.
constexpr float kCoordinateLimit = 16777216.0f;
// Binary lines step by half a pixel, which stops advancing from 2^23 on: coordinates along
// the axis a binary line walks must stay below this magnitude.
constexpr float kBinaryLineLimit = 8388608.0f;

// ---- windows of a rendering ----

// The pixels of a whole rendering, both ends included: what falls outside them is
// reported as outside. A plotting call may draw a window of them only (its images' own
// pixels: a tile, a band of rows); pixels of the frame beyond the window are other
// windows' and are neither drawn nor reported.
struct Frame {
    int64_t xlo, ylo, xhi, yhi;
};

// ---- pictures in other byte layouts ----

// Where a colour pixel's bytes lie: `step` bytes a pixel, red, green and blue at these
// offsets from its first byte. Other bytes of a pixel (alpha) are never touched.
struct Layout {
    int step, red, green, blue;
};
constexpr Layout kRgbLayout{3, 0, 1, 2};

// The layout of a layout code (MRK_RGB ...); false for an unknown code.
bool layout_of(int code, Layout *out);

// ---- the coverage counts of colour rendering ----

// The coverage counts of one thread's colour renderings: a grey image of the rendering's
// geometry, kept between renderings. Every rendering starts with every count at 0 without
// clearing anything: counts lie in tiles, each stamped with the rendering that last
// touched it, and a tile is cleared when a rendering first touches it, which the
// plotters report through touch() before they read or write a count there. Counts in
// tiles the rendering has not touched are 0, whatever their bytes hold, until image()
// makes the bytes say so.
class Coverage {
public:
    // Tiles are one row and this many columns: one line of memory.
    static constexpr size_t kTileWidth = 64;

    Coverage() = default;
    Coverage(const Coverage &) = delete;
    Coverage &operator=(const Coverage &) = delete;
    ~Coverage();

    // Every count of this geometry 0 (the geometry already checked to fit 32 bits); false
    // when no memory is left, and then there are no counts until the next prepare.
    bool prepare(int32_t xbase, int32_t ybase, int32_t width, int32_t height);

    // The counts for the plotters, which read and write only where they touched, or NULL
    // before a prepare succeeded.
    Image *counts() { return ready_ ? &image_ : nullptr; }

    // The counts for anyone else, who may read and write anywhere in them: every byte
    // then holds its count. NULL before a prepare succeeded.
    Image *image();

    // Whether a count hit since the last prepare came back to 0 (256 hits, or a multiple):
    // only then can a count of 0 belong to a pixel that was hit.
    bool wrapped() const { return wrapped_; }
    void note_wrap() { wrapped_ = true; }

    // Hands f(x, y) the first column and the row of every tile touched since the last
    // prepare, each once and in no particular order; a tile reaches kTileWidth columns on,
    // or to the end of its row.
    template <class F>
    void each_touched(F &&f) const
    {
        for (size_t k = 0; k < touchedCount_; k++) {
            const size_t tile = touched_[k];
            f(header_.xbase + int64_t((tile % across_) * kTileWidth), header_.ybase + int64_t(tile / across_));
        }
    }

    // Columns x0..x1 and rows y0..y1, all inside, are about to be read or written: their
    // tiles that this rendering has not touched yet are cleared.
    void touch(int64_t x0, int64_t x1, int64_t y0, int64_t y1)
    {
        const size_t tx0 = size_t(x0 - header_.xbase) / kTileWidth;
        const size_t tx1 = size_t(x1 - header_.xbase) / kTileWidth;
        const size_t ty0 = size_t(y0 - header_.ybase), ty1 = size_t(y1 - header_.ybase);
        for (size_t ty = ty0; ty <= ty1; ty++)
            for (size_t tx = tx0; tx <= tx1; tx++) {
                const size_t tile = ty * across_ + tx;
                if (stamps_[tile] == stamp_) continue;
                if (!valid_) std::memset(pixels_ + ty * stride_ + tx * kTileWidth, 0, kTileWidth);
                stamps_[tile] = stamp_;
                touched_[touchedCount_++] = tile;
            }
    }

private:
    void release();

    Image image_{};
    ImageHeader header_{};
    bool ready_ = false;
    bool valid_ = false;                // every byte holds its count (none is stale)
    bool wrapped_ = false;              // a count hit came back to 0
    unsigned char *block_ = nullptr;    // the block allocated
    unsigned char *pixels_ = nullptr;   // its first tile: the counts, row after row
    size_t bytes_ = 0, stride_ = 0;     // the counts' room, and from row to row
    unsigned char **table_ = nullptr;   // the row table
    size_t tableRoom_ = 0;
    unsigned char *stamps_ = nullptr;   // per tile, row after row: the rendering that touched it
    size_t stampsRoom_ = 0, across_ = 0, tiles_ = 0;
    unsigned char stamp_ = 0;           // this rendering's
    size_t *touched_ = nullptr;         // the tiles touched since the last prepare, each once
    size_t touchedRoom_ = 0, touchedCount_ = 0;
};

// This thread's coverage counts, a per-thread record (platform/thread_record_private.h)
// made by the first call; NULL when it cannot be had (no memory), and a later call tries
// again.
Coverage *thread_coverage();

// The coverage image that colour renderings share (made by mrkStartRendering), or NULL
// before the first colour rendering. A caller may write into it.
Image *coverage_image();

// Whether this thread's colour plotting state is there, made now when it is not; false
// when it cannot be had (no memory). mrkStartRendering asks for colour, so the colour
// plotters of that rendering find it; without it they draw nothing and report 1.
bool color_scratch_ready();

// Where a colour rendering blends: the picture and its layout, the coverage counts, the
// Coverage to tell which counts changed (NULL when the counts are not a thread's), and
// the whole rendering when the picture is a window of it (NULL: the picture is whole).
struct ColourCanvas {
    Image *im;
    Layout layout;
    Image *counts;
    Coverage *coverage;
    const Frame *frame;
};

// ---- binary rasteriser: set pixels to 1; 1 when a pixel fell outside, else 0 ----

// Filled disc of diameter `s` centred on (x, y).
signed char plot_binary_point(Image *im, float x, float y, float s);
// Discs of pen `s` every half pixel from (x1, y1) to (x2, y2).
signed char plot_binary_line(Image *im, float x1, float y1, float x2, float y2, float s);
// Discs of pen `s` along the axis-parallel ellipse of centre (cx, cy), semi-axes a, b.
signed char plot_binary_ellipse(Image *im, float cx, float cy, float a, float b, float s);
// 4-connected flood fill of 0 pixels from the seed; 1 when it got no memory.
signed char do_binary_fill(Image *im, float x, float y);

// The fine pixels of a band of a smooth rendering of a plain list, as bits: the band's
// output pixel (x, y), counted from its first, has a word whose bit j * k + i is fine pixel
// (fxlo + k*x + i, fylo + k*y + j) (k at most 8), and its bit in `reached` marks a word
// that may be nonzero. The words are `narrow` ones (16 bits) when k is at most 4, so that
// a band takes a quarter of the memory, else `words`. The words and marks are 0 before a
// band is drawn, and the composite leaves them so.
struct FineBits {
    int k;
    int64_t fxlo, fylo;   // the fine pixel of bit 0 of the band's first word
    size_t width;         // words a row: the output's width
    size_t marksPerRow;   // words of `reached` a row
    uint64_t *words;      // row after row, for k above 4
    uint16_t *narrow;     // row after row, for k up to 4
    uint64_t *reached;    // row after row
    uint64_t inverse;     // ceil(2^32 / k)
    int shift;            // log2 k when k is a power of two, else -1

    // d / k for 0 <= d < 2^32: a shift, or a product corrected where it rounds.
    [[gnu::always_inline]] size_t over_k(uint64_t d) const
    {
        if (shift >= 0) return size_t(d >> shift);
        uint64_t q = (d * inverse) >> 32;
        if (q * uint64_t(k) > d) q--;
        return size_t(q);
    }

    // Asks for the words of fine pixels x0 and x1 of fine row y (in the band) from
    // memory, once an output row: at its first fine row.
    void prefetch(int64_t x0, int64_t x1, int64_t y) const
    {
        const uint64_t dy = uint64_t(y - fylo);
        const size_t row = over_k(dy);
        if (row * size_t(k) != dy) return;
        const size_t i0 = row * width + over_k(uint64_t(x0 - fxlo));
        const size_t i1 = row * width + over_k(uint64_t(x1 - fxlo));
        __builtin_prefetch(narrow != nullptr ? static_cast<void *>(narrow + i0) : words + i0, 1);
        __builtin_prefetch(narrow != nullptr ? static_cast<void *>(narrow + i1) : words + i1, 1);
    }

    // Fine pixels x .. x + n - 1 of fine row y (n >= 1, all in the band) are drawn. The
    // common call, kept apart from set_rows: through it, the smooth rings took an eighth
    // longer.
    [[gnu::always_inline]] void set(int64_t x, int64_t y, size_t n) const
    {
        const uint64_t dx0 = uint64_t(x - fxlo), dx1 = dx0 + n - 1, dy = uint64_t(y - fylo);
        const size_t row = over_k(dy);
        const unsigned up = unsigned(dy - row * size_t(k)) * unsigned(k);
        const size_t x0 = over_k(dx0), x1 = over_k(dx1);
        const unsigned lo = unsigned(dx0 - x0 * size_t(k)), hi = unsigned(dx1 - x1 * size_t(k));
        const uint64_t full = (uint64_t(1) << k) - 1;
        const uint64_t first = ((full << lo) & full) << up, last = ((uint64_t(2) << hi) - 1) << up;
        or_words(row * width, x0, x1, first, full << up, last);
        mark(row, x0, x1);
    }

    // Fine pixels x .. x + n - 1 of fine rows y0 .. y1 (n >= 1, y0 <= y1, all in the band)
    // are drawn: the rows of one output row at once, each of its words or'ed with its row's
    // bits repeated over those rows.
    [[gnu::always_inline]] void set_rows(int64_t x, int64_t y0, int64_t y1, size_t n) const
    {
        const uint64_t dx0 = uint64_t(x - fxlo), dx1 = dx0 + n - 1;
        const size_t x0 = over_k(dx0), x1 = over_k(dx1);
        const unsigned lo = unsigned(dx0 - x0 * size_t(k)), hi = unsigned(dx1 - x1 * size_t(k));
        const uint64_t full = (uint64_t(1) << k) - 1;
        const uint64_t first = (full << lo) & full, last = (uint64_t(2) << hi) - 1;
        for (uint64_t dy = uint64_t(y0 - fylo), end = uint64_t(y1 - fylo); dy <= end;) {
            const size_t row = over_k(dy);
            const unsigned j0 = unsigned(dy - row * size_t(k));
            const unsigned count = unsigned(std::min<uint64_t>(uint64_t(k) - j0, end - dy + 1));
            const uint64_t rows = repeat(count) << (unsigned(k) * j0); // bit k * j of each row j
            or_words(row * width, x0, x1, first * rows, full * rows, last * rows);
            mark(row, x0, x1);
            dy += count;
        }
    }

private:
    // Words x0 .. x1 of `w`: the first or'ed with `first`, the ones between with `middle`,
    // the last with `last` (x0 == x1: one word, with first & last).
    template <class Word>
    [[gnu::always_inline]] static void or_into(Word *w, size_t x0, size_t x1, uint64_t first,
                                               uint64_t middle, uint64_t last)
    {
        if (x0 == x1) {
            w[x0] = Word(w[x0] | (first & last));
            return;
        }
        w[x0] = Word(w[x0] | first);
        for (size_t c = x0 + 1; c < x1; c++) w[c] = Word(w[c] | middle);
        w[x1] = Word(w[x1] | last);
    }
    // The same for the words of the row that starts at word `at`.
    [[gnu::always_inline]] void or_words(size_t at, size_t x0, size_t x1, uint64_t first,
                                         uint64_t middle, uint64_t last) const
    {
        if (narrow != nullptr) or_into(narrow + at, x0, x1, first, middle, last);
        else or_into(words + at, x0, x1, first, middle, last);
    }

    // Bits 0, k, 2k, ... (count of them, 1 <= count <= k).
    [[gnu::always_inline]] uint64_t repeat(unsigned count) const
    {
        static constexpr uint64_t kAll[9] = { // bits 0, k, .., k * (k - 1)
            0, 0x1, 0x5, 0x49, 0x1111, 0x108421, 0x41041041, 0x40810204081, 0x0101010101010101};
        return kAll[k] >> (unsigned(k) * (unsigned(k) - count));
    }

    // Words x0 .. x1 of output row `row` may be nonzero.
    [[gnu::always_inline]] void mark(size_t row, size_t x0, size_t x1) const
    {
        uint64_t *marks = reached + row * marksPerRow;
        const size_t m0 = x0 / 64, m1 = x1 / 64;
        if (m0 == m1) {
            marks[m0] |= (~uint64_t(0) >> (63 - x1 % 64)) & (~uint64_t(0) << (x0 % 64));
            return;
        }
        marks[m0] |= ~uint64_t(0) << (x0 % 64);
        for (size_t m = m0 + 1; m < m1; m++) marks[m] = ~uint64_t(0);
        marks[m1] |= ~uint64_t(0) >> (63 - x1 % 64);
    }
};

// Where a binary drawing sets its pixels: in `mask`, a byte image (IMAGE_BINARY) whose
// pixels become 1 and which fills flood, and in `picture` too: 1 in an IMAGE_BINARY one,
// `ink` in an IMAGE_COLOR one of `layout`. Either may be NULL, not both; given both, they
// have one geometry. Fills need the mask, or a binary picture without one.
struct BinaryCanvas {
    Image *mask;
    Image *picture;
    Layout layout;
    ColorTriple ink;
    const Frame *frame; // the whole rendering, when the images are a window of it; or NULL
    // Given, the mask alone is drawn (no picture), and the tiles of it that change are
    // recorded here, as touched counts are: the mask is the Coverage's counts image.
    Coverage *tracker;
    // Given, the pixels drawn go here alone, and the mask (not drawn) gives the geometry.
    // Fills cannot be drawn so.
    const FineBits *bits;
};

// One element of `kind` at its scaled values (already checked as the driver checks them)
// drawn onto `c`; 1 when something fell outside or a fill got no memory, else 0.
signed char plot_binary(const BinaryCanvas &c, unsigned char kind, float x, float y, float x2,
                        float y2, float s);

// ---- colour rasteriser: every hit blends into the picture and counts in the counts ----

signed char plot_color_point(const ColourCanvas &c, float x, float y, float s, ColorTriple color);
signed char plot_color_line(const ColourCanvas &c, float x1, float y1, float x2, float y2,
                            float s, ColorTriple color);
signed char plot_color_ellipse(const ColourCanvas &c, float cx, float cy, float rx, float ry,
                               float s, ColorTriple color);

// The same onto an IMAGE_COLOR image in its own layout, with counts of no thread.

signed char plot_color_point(Image *im, Image *counts, float x, float y, float s,
                             ColorTriple color);
signed char plot_color_line(Image *im, Image *counts, float x1, float y1, float x2,
                            float y2, float s, ColorTriple color);
signed char plot_color_ellipse(Image *im, Image *counts, float cx, float cy, float rx,
                               float ry, float s, ColorTriple color);
// Fills leave no trace in colour: 0, and neither image changes.
signed char do_color_fill(Image *im, Image *counts, float x, float y, ColorTriple color);
// One blended hit at (x, y) rounded half away from zero; 1 when outside.
int plot_color_point_1(Image *im, Image *counts, float x, float y, ColorTriple color);
// `next` blended into `old`, which has been hit `count` times, in hue, saturation, value.
ColorTriple combine(ColorTriple old, int count, ColorTriple next);
// HSV (hue in degrees, saturation and value in 0..1) to red, green, blue in 0..1.
void hsv_to_rgb(float *red, float *green, float *blue, float hue, float sat, float value);

} // namespace mrkpriv

#endif
