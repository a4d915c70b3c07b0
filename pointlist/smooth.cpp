// Smooth rendering: the list drawn exactly as always on a grid k times finer (scales and
// pens k times larger), and every pixel given the mean of its k x k fine pixels, those not
// drawn showing what lies under them (the picture's pixel, or the background). Opacity then
// mixes the result with the picture. The fine grid is drawn band by band, each band a
// window of the whole fine rendering with the elements that reach it, so that memory
// follows a band, not the fine grid; the bytes are those of the whole fine rendering
// box-filtered. A plain list without fills sets bits of a word per output pixel, whose
// set bits are its drawn fine pixels; one with fills is drawn on the whole fine grid at
// once, as bytes.
#include "pointlist/smooth_private.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pointlist/bands_private.h"

namespace mrkpriv {

// A band's counts, colours and gathered sums stay in a core's cache: of 2^18 to 2^22, the
// overlay benchmark runs fastest here.
int64_t smooth_band_pixels = int64_t(1) << 20;

namespace {


// A block of pixels seen as an image of any window that fits it: rows indexed by absolute
// coordinates, as the plotters want them.
class Window {
public:
    Window() = default;
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;
    ~Window()
    {
        std::free(pixels_);
        std::free(table_);
    }

    // Makes the window of `type` at (xbase, ybase), width x height, each byte 0 when
    // `clear`, else as the last window left it (0 where no window reached); false when no
    // memory is left.
    bool make(unsigned short type, int64_t xbase, int64_t ybase, int64_t width, int64_t height,
              bool clear)
    {
        const size_t bpp = type == IMAGE_COLOR ? 3 : 1;
        const size_t rowBytes = size_t(width) * bpp, bytes = rowBytes * size_t(height);
        if (bytes > room_) {
            std::free(pixels_);
            std::free(table_);
            table_ = nullptr;
            pixels_ = static_cast<unsigned char *>(std::calloc(bytes, 1));
            room_ = pixels_ == nullptr ? 0 : bytes;
            if (pixels_ == nullptr) return false;
        }
        if (size_t(height) > rows_) {
            std::free(table_);
            table_ = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * size_t(height)));
            rows_ = table_ == nullptr ? 0 : size_t(height);
            if (table_ == nullptr) return false;
        }
        if (clear) std::memset(pixels_, 0, bytes);
        for (int64_t y = 0; y < height; y++) // row y + ybase, indexed by absolute x
            table_[y] = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(pixels_ + size_t(y) * rowBytes) -
                                                          uintptr_t(xbase) * bpp);
        header_ = ImageHeader{};
        header_.width = int32_t(width), header_.height = int32_t(height);
        header_.xbase = int32_t(xbase), header_.ybase = int32_t(ybase);
        header_.type = type;
        image_.rows = reinterpret_cast<unsigned char **>(reinterpret_cast<uintptr_t>(table_) -
                                                         uintptr_t(ybase) * sizeof(unsigned char *));
        image_.header = &header_;
        return true;
    }

    Image *image() { return &image_; }

    // Every pixel of a colour window `colour`.
    void fill(const unsigned char colour[3])
    {
        const size_t n = size_t(header_.width) * size_t(header_.height);
        for (size_t k = 0; k < n; k++) std::memcpy(pixels_ + 3 * k, colour, 3);
    }

private:
    unsigned char *pixels_ = nullptr;
    size_t room_ = 0;
    unsigned char **table_ = nullptr;
    size_t rows_ = 0;
    ImageHeader header_{};
    Image image_{};
};

} // namespace

namespace {

// What a band's box filter gathers for one output pixel: D and the sums S of its drawn fine
// pixels (k <= 8: at most 64 of them, 64 * 255 in a sum).
struct Cell {
    uint16_t drawn;
    uint16_t sum[3];
};

// The set bits of each byte value.
constexpr auto kBitsIn = [] {
    std::array<uint8_t, 256> bits{};
    for (unsigned v = 0; v < 256; v++) bits[v] = uint8_t(std::popcount(v));
    return bits;
}();

// The set bits of `w`, in place: without the instruction for it in the target, std::popcount
// is a call.
inline unsigned bits_set(uint64_t w)
{
#ifdef __POPCNT__
    return unsigned(std::popcount(w));
#else
    w -= (w >> 1) & 0x5555555555555555u;
    w = (w & 0x3333333333333333u) + ((w >> 2) & 0x3333333333333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return unsigned((w * 0x0101010101010101u) >> 56);
#endif
}

// Bit i set when byte i of the eight at `p` is not 0.
inline unsigned nonzero_bytes(const unsigned char *p)
{
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w == 0) return 0;
    if constexpr (std::endian::native == std::endian::little) {
        w |= w >> 4, w |= w >> 2, w |= w >> 1;
        w &= 0x0101010101010101u; // byte i: 1 when it was not 0
        return unsigned((w * 0x0102040810204080u) >> 56); // byte i's bit to bit 56 + i
    } else {
        unsigned bits = 0;
        for (int i = 0; i < 8; i++) bits |= unsigned(p[i] != 0) << i;
        return bits;
    }
}

// n / (k * k) for 0 <= n < 2^26, by a multiplication: the reciprocal rounded up is exact
// while n times its excess stays below 2^32.
struct Mean {
    int64_t kk;
    uint64_t inverse;
    explicit Mean(int k) : kk(int64_t(k) * k), inverse(((uint64_t(1) << 32) + uint64_t(kk) - 1) / uint64_t(kk)) {}
    int64_t of(int64_t n) const { return int64_t((uint64_t(n) * inverse) >> 32); }
};

// A channel of a colour output pixel over `under`, D of its fine pixels drawn and S the
// sum of the channel over them, as the job composites it.
inline unsigned char channel(const SmoothJob &job, const Mean &mean, int64_t D, int64_t S, int64_t under)
{
    const int64_t m = mean.of(S + (mean.kk - D) * under + mean.kk / 2);
    return static_cast<unsigned char>(job.onto ? (under * (256 - job.opacity) + m * job.opacity + 128) >> 8 : m);
}

// The output pixel `p` given its D and S, as the job composites them.
inline void composite(const SmoothJob &job, const Mean &mean, unsigned char *p, const Cell &cell)
{
    const int64_t kk = mean.kk, D = cell.drawn;
    if (job.grey) { // drawn black on white
        *p = static_cast<unsigned char>(255 - mean.of(255 * D + kk / 2));
        return;
    }
    const Layout &L = job.layout;
    const int offsets[3] = {L.red, L.green, L.blue};
    for (int c = 0; c < 3; c++) {
        const int64_t under = job.onto ? p[offsets[c]] : job.background[c];
        const int64_t S = job.blends ? int64_t(cell.sum[c]) : D * job.ink[c];
        p[offsets[c]] = channel(job, mean, D, S, under);
    }
}

// composite() for a plain list in colour, from a table: what each channel under the mark
// becomes, for each count of drawn fine pixels. A count's row is made when it is first
// met, so that a few marks make a few rows.
class InkTable {
public:
    InkTable(const SmoothJob &job, const Mean &mean) : job_(job), mean_(mean) {}

    // False when there is no memory for the table.
    bool make()
    {
        try {
            rows_.resize(size_t(mean_.kk) + 1);
        } catch (const std::bad_alloc &) {
            return false;
        }
        return true;
    }

    void composite(unsigned char *p, int64_t drawn)
    {
        Row &row = rows_[size_t(drawn)];
        if (!row.made) make_row(row, drawn);
        const Layout &L = job_.layout;
        if (job_.onto) {
            p[L.red] = row.to[0][p[L.red]], p[L.green] = row.to[1][p[L.green]], p[L.blue] = row.to[2][p[L.blue]];
            return;
        }
        p[L.red] = row.to[0][job_.background[0]], p[L.green] = row.to[1][job_.background[1]];
        p[L.blue] = row.to[2][job_.background[2]];
    }

private:
    struct Row {
        bool made;
        unsigned char to[3][256]; // per channel, what the value under the mark becomes
    };

    void make_row(Row &row, int64_t drawn)
    {
        for (int c = 0; c < 3; c++)
            for (int under = 0; under < 256; under++)
                row.to[c][under] = channel(job_, mean_, drawn, drawn * job_.ink[c], under);
        row.made = true;
    }

    const SmoothJob &job_;
    const Mean &mean_;
    std::vector<Row> rows_;
};

// Every pixel of a new image as it is where nothing is drawn: white for grey, else the
// background.
void fill_undrawn(const SmoothJob &job)
{
    const ImageHeader *h = job.out->header;
    const Cell none{};
    const Mean mean(job.k);
    for (int64_t y = h->ybase; y < h->ybase + h->height; y++) {
        unsigned char *row = job.out->rows[y];
        for (int64_t x = h->xbase; x < h->xbase + h->width; x++)
            composite(job, mean, row + (job.grey ? x : job.layout.step * x), none);
    }
}

} // namespace

int smooth_render(const SmoothJob &job, const PointListElemRec *elems, size_t count,
                  signed char *outside)
{
    const int k = job.k;
    const ImageHeader *h = job.out->header;
    const int64_t W = h->width, H = h->height;
    // The fine grid: k times the picture's origin and size.
    const Frame fine{int64_t(k) * h->xbase, int64_t(k) * h->ybase,
                     int64_t(k) * h->xbase + int64_t(k) * W - 1, int64_t(k) * h->ybase + int64_t(k) * H - 1};
    if (fine.xlo < INT32_MIN || fine.ylo < INT32_MIN || fine.xhi > INT32_MAX || fine.yhi > INT32_MAX)
        return -1;
    const float fsx = float(k) * job.sx, fsy = float(k) * job.sy;
    bool fills = false;
    if (!job.blends)
        for (size_t i = 0; i < count && !fills; i++) fills = elems[i].kind == ELEM_FILL;
    // A plain list without fills is drawn as bits, a word an output pixel (FineBits).
    const bool asBits = !job.blends && !fills;
    // Output rows a band: enough for a band of about smooth_band_pixels fine pixels, or,
    // drawn as bits, a quarter as many words (twice as many bytes of 64-bit words, half as
    // many of 16-bit ones); all of them when a fill may flood anywhere.
    int64_t rowsPerBand = std::max<int64_t>(1, smooth_band_pixels / (int64_t(k) * k * W));
    if (asBits) rowsPerBand = std::max<int64_t>(1, smooth_band_pixels / (int64_t(4) * W));
    if (fills) {
        if (double(k) * k * double(W) * double(H) > double(job.maxPixels)) return -2;
        rowsPerBand = H;
    }
    rowsPerBand = std::min(rowsPerBand, H);
    const size_t bands = size_t((H + rowsPerBand - 1) / rowsPerBand);

    std::vector<std::vector<PointListElemRec>> lists;
    std::vector<Cell> cells;      // a band's output pixels, all 0 between uses
    std::vector<uint64_t> words;  // the same as bits (FineBits), all 0 between uses
    std::vector<uint16_t> narrow; // or these, for k up to 4
    std::vector<uint64_t> reachedBits; // per cell, row after row: 1 when a band reached it
    size_t wordsPerRow = 0;
    signed char flag = 0;
    try {
        lists.resize(bands);
        for (size_t i = 0; i < count; i++) {
            const PointListElemRec &e = elems[i];
            Frame box;
            if (fills) { // one band draws everything, in order
                lists[0].push_back(e);
                continue;
            }
            if (!element_box(e, job.blends, fsx, fsy, &box)) {
                flag = 1; // refused
                continue;
            }
            if (job.blends && e.kind == ELEM_FILL) continue; // no trace in colour
            if (box.xhi < fine.xlo || box.xlo > fine.xhi || box.yhi < fine.ylo || box.ylo > fine.yhi) {
                flag = 1; // every hit outside
                continue;
            }
            const int64_t b0 = (std::max(box.ylo, fine.ylo) - fine.ylo) / (int64_t(k) * rowsPerBand);
            const int64_t b1 = (std::min(box.yhi, fine.yhi) - fine.ylo) / (int64_t(k) * rowsPerBand);
            for (int64_t b = b0; b <= b1; b++) lists[size_t(b)].push_back(e);
        }
        if (asBits && k <= 4) narrow.resize(size_t(rowsPerBand) * size_t(W));
        else if (asBits) words.resize(size_t(rowsPerBand) * size_t(W));
        else cells.resize(size_t(rowsPerBand) * size_t(W));
        wordsPerRow = (size_t(W) + 63) / 64;
        reachedBits.resize(size_t(rowsPerBand) * wordsPerRow);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    if (!job.onto) fill_undrawn(job); // pixels not drawn are left as they are from here on

    // Otherwise the fine band: its counts, which are the drawing itself for a binary one,
    // and the colour pixels, never cleared: a count of 0 tells a pixel not drawn, and a
    // pixel's first hit takes its colour whatever was there. When a count came back to 0, the band
    // is drawn again twice, on black and on white, and a pixel drawn is one whose colour
    // both drawings agree on.
    Coverage coverage;
    Window colour, black, white;
    const int64_t outStep = job.grey ? 1 : job.layout.step;
    const Mean mean(k);
    InkTable table(job, mean); // the composite of bits in colour
    if (asBits && !job.grey && !table.make()) return -1;
    // Composites every output pixel of rows y0..y1 - 1 that the band reached: put(pixel,
    // what take(row in the band, column) gives), take clearing what it gave.
    auto composite_band = [&](int64_t y0, int64_t y1, auto take, auto put) {
        // Row after row, so that the picture is read and written in its order. The
        // picture's pixels lie far apart in memory: those of the row below are asked for
        // meanwhile.
        for (int64_t y = y0; y < y1; y++) {
            uint64_t *reached = reachedBits.data() + size_t(y - y0) * wordsPerRow;
            unsigned char *out = job.out->rows[y] + outStep * h->xbase;
            const bool below = job.onto && y + 1 < y1;
            const unsigned char *outBelow = below ? job.out->rows[y + 1] + outStep * h->xbase : nullptr;
            for (size_t w = 0; w < wordsPerRow; w++) {
                if (below && reached[wordsPerRow + w] != 0) {
                    const uint64_t bits = reached[wordsPerRow + w];
                    const int64_t first = int64_t(64 * w) + std::countr_zero(bits);
                    const int64_t last = int64_t(64 * w) + 63 - std::countl_zero(bits);
                    __builtin_prefetch(outBelow + outStep * first, 1);
                    __builtin_prefetch(outBelow + outStep * last + outStep - 1, 1);
                }
                for (uint64_t bits = reached[w]; bits != 0; bits &= bits - 1) {
                    const size_t x = 64 * w + size_t(std::countr_zero(bits));
                    put(out + outStep * int64_t(x), take(size_t(y - y0), x));
                }
                reached[w] = 0;
            }
        }
    };
    for (size_t b = 0; b < bands; b++) {
        if (lists[b].empty()) continue;
        const int64_t y0 = h->ybase + int64_t(b) * rowsPerBand;
        const int64_t y1 = std::min<int64_t>(h->ybase + H, y0 + rowsPerBand); // past the last
        const int64_t fy0 = int64_t(k) * y0, fh = int64_t(k) * (y1 - y0), fw = int64_t(k) * W;
        if (asBits) {
            // The band's geometry for the plotters; its pixels are the words.
            ImageHeader geometryHeader{};
            geometryHeader.xbase = int32_t(fine.xlo), geometryHeader.ybase = int32_t(fy0);
            geometryHeader.width = int32_t(fw), geometryHeader.height = int32_t(fh);
            geometryHeader.type = IMAGE_BINARY;
            Image geometry{};
            geometry.header = &geometryHeader;
            const FineBits fineBits{k, fine.xlo, fy0, size_t(W), wordsPerRow,
                                    words.empty() ? nullptr : words.data(),
                                    narrow.empty() ? nullptr : narrow.data(), reachedBits.data(),
                                    ((uint64_t(1) << 32) + uint64_t(k) - 1) / uint64_t(k),
                                    std::has_single_bit(unsigned(k)) ? std::countr_zero(unsigned(k)) : -1};
            Drawing d{};
            d.sx = fsx, d.sy = fsy;
            d.binary = {&geometry, nullptr, kRgbLayout, {}, &fine, nullptr, &fineBits};
            signed char f = 0;
            for (const PointListElemRec &e : lists[b]) f |= mrkpriv::draw(d, e) != 0;
            flag |= f;
            auto take = [&](auto &bandWords) {
                return [&](size_t row, size_t x) {
                    auto &word = bandWords[row * size_t(W) + x];
                    const unsigned drawn = bits_set(word);
                    word = 0;
                    return drawn;
                };
            };
            auto put = [&](unsigned char *p, unsigned drawn) {
                if (!job.grey) {
                    table.composite(p, drawn);
                    return;
                }
                Cell cell{};
                cell.drawn = uint16_t(drawn);
                composite(job, mean, p, cell);
            };
            if (!narrow.empty()) composite_band(y0, y1, take(narrow), put);
            else composite_band(y0, y1, take(words), put);
            continue;
        }
        Drawing d{};
        d.blends = job.blends;
        d.sx = fsx, d.sy = fsy;
        // Draws the band's elements onto `window` (colour) or the counts (binary).
        auto draw_band = [&](Window *window) {
            if (!coverage.prepare(int32_t(fine.xlo), int32_t(fy0), int32_t(fw), int32_t(fh))) return -1;
            if (fills) coverage.image(); // a fill reads the counts anywhere
            if (job.blends)
                d.colour = {window->image(), kRgbLayout, coverage.counts(), &coverage, &fine};
            else
                d.binary = {coverage.counts(), nullptr, kRgbLayout, {}, fills ? nullptr : &fine, &coverage, nullptr};
            signed char f = 0;
            for (const PointListElemRec &e : lists[b]) f |= mrkpriv::draw(d, e) != 0;
            return int(f);
        };
        if (job.blends && !colour.make(IMAGE_COLOR, fine.xlo, fy0, fw, fh, false)) return -1;
        const int f = draw_band(&colour);
        if (f < 0) return -1;
        flag |= static_cast<signed char>(f);
        // The cells of fine row fy: those of its output row in the band.
        auto cells_of = [&](int64_t fy) { return cells.data() + size_t((fy - fy0) / k) * size_t(W); };

        if (job.blends && coverage.wrapped()) {
            static const unsigned char whiteColour[3] = {255, 255, 255};
            if (!black.make(IMAGE_COLOR, fine.xlo, fy0, fw, fh, true) ||
                !white.make(IMAGE_COLOR, fine.xlo, fy0, fw, fh, true))
                return -1;
            white.fill(whiteColour);
            if (draw_band(&black) < 0 || draw_band(&white) < 0) return -1;
            for (int64_t fy = fy0; fy < fy0 + fh; fy++) {
                const unsigned char *one = black.image()->rows[fy], *other = white.image()->rows[fy];
                Cell *row = cells_of(fy);
                for (int64_t fx = fine.xlo; fx <= fine.xhi; fx++) {
                    if (std::memcmp(one + 3 * fx, other + 3 * fx, 3) != 0) continue;
                    Cell &cell = row[(fx - fine.xlo) / k];
                    cell.drawn++;
                    for (int c = 0; c < 3; c++) cell.sum[c] = uint16_t(cell.sum[c] + one[3 * fx + c]);
                }
            }
            for (int64_t y = y0; y < y1; y++) {
                Cell *row = cells_of(int64_t(k) * y);
                for (int64_t x = 0; x < W; x++) {
                    if (row[x].drawn != 0) composite(job, mean, job.out->rows[y] + outStep * (h->xbase + x), row[x]);
                    row[x] = Cell{};
                }
            }
            continue;
        }

        // Only the tiles of fine pixels that the band touched, eight pixels a word, words
        // with nothing drawn skipped: their drawn pixels gathered into the cells of their
        // output pixels, then each cell reached composited and cleared.
        const unsigned char *const *hits = coverage.counts()->rows;
        const unsigned char *const *colours = job.blends ? colour.image()->rows : nullptr;
        coverage.each_touched([&](int64_t fx0, int64_t fy) {
            Cell *row = cells_of(fy);
            uint64_t *reached = reachedBits.data() + size_t((fy - fy0) / k) * wordsPerRow;
            for (int64_t at = fx0; at < fx0 + int64_t(Coverage::kTileWidth); at += 8) {
                // The tile may reach past the row's end, into counts never drawn: all 0.
                unsigned drawn = nonzero_bytes(hits[fy] + at);
                if (drawn == 0) continue;
                const int64_t rel = at - fine.xlo;
                int64_t x = int64_t(uint32_t(rel) / uint32_t(k)); // the output pixel of fine pixel `at`
                int start = int(x * k - rel);       // its first fine pixel, from `at`: -k < start <= 0
                while (drawn != 0) {
                    const int lo = std::max(start, 0), hi = std::min(start + k, 8);
                    const unsigned mine = drawn & ((1u << hi) - (1u << lo)); // its pixels of these 8
                    if (mine != 0) {
                        Cell &cell = row[x];
                        reached[x / 64] |= uint64_t(1) << (x % 64);
                        cell.drawn = uint16_t(cell.drawn + kBitsIn[mine]);
                        if (colours != nullptr) {
                            const unsigned char *p = colours[fy] + 3 * at;
                            unsigned r = 0, g = 0, b = 0; // summed apart: the cell is not reread
                            for (unsigned m = mine; m != 0; m &= m - 1) {
                                const unsigned char *q = p + 3 * std::countr_zero(m);
                                r += q[0], g += q[1], b += q[2];
                            }
                            cell.sum[0] = uint16_t(cell.sum[0] + r);
                            cell.sum[1] = uint16_t(cell.sum[1] + g);
                            cell.sum[2] = uint16_t(cell.sum[2] + b);
                        }
                        drawn &= ~mine;
                    }
                    x++, start += k;
                }
            }
        });
        composite_band(
            y0, y1,
            [&](size_t row, size_t x) {
                Cell &at = cells[row * size_t(W) + x];
                const Cell cell = at;
                at = Cell{};
                return cell;
            },
            [&](unsigned char *p, const Cell &cell) { composite(job, mean, p, cell); });
    }
    *outside = flag;
    return 0;
}

unsigned opacity_of(float a)
{
    return unsigned(std::lround(double(a) * 256.0));
}

} // namespace mrkpriv
