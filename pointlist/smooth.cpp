// Smooth rendering: the list drawn exactly as always on a grid k times finer (scales and
// pens k times larger), and every pixel given the mean of its k x k fine pixels, those not
// drawn showing what lies under them (the picture's pixel, or the background). Opacity then
// mixes the result with the picture. The fine grid is drawn band by band, each band a
// window of the whole fine rendering with the elements that reach it, so that memory
// follows a band, not the fine grid; the bytes are those of the whole fine rendering
// box-filtered. A plain list with fills is drawn on the whole fine grid at once.
#include "pointlist/smooth_private.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "pointlist/bands_private.h"

namespace mrkpriv {

int64_t smooth_band_pixels = int64_t(1) << 22;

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

    // Makes the window of `type` at (xbase, ybase), width x height (each byte 0); false
    // when no memory is left. The pixels of the last window are gone.
    bool make(unsigned short type, int64_t xbase, int64_t ybase, int64_t width, int64_t height)
    {
        const size_t bpp = type == IMAGE_COLOR ? 3 : 1;
        const size_t rowBytes = size_t(width) * bpp, bytes = rowBytes * size_t(height);
        if (bytes > room_) {
            std::free(pixels_);
            std::free(table_);
            table_ = nullptr;
            pixels_ = static_cast<unsigned char *>(std::malloc(bytes));
            room_ = pixels_ == nullptr ? 0 : bytes;
            if (pixels_ == nullptr) return false;
        }
        if (size_t(height) > rows_) {
            std::free(table_);
            table_ = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * size_t(height)));
            rows_ = table_ == nullptr ? 0 : size_t(height);
            if (table_ == nullptr) return false;
        }
        std::memset(pixels_, 0, bytes);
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
    // Output rows a band: enough for a band of about kBandPixels fine pixels; all of them
    // when a fill may flood anywhere.
    int64_t rowsPerBand = std::max<int64_t>(1, smooth_band_pixels / (int64_t(k) * k * W));
    if (fills) {
        if (double(k) * k * double(W) * double(H) > double(job.maxPixels)) return -2;
        rowsPerBand = H;
    }
    rowsPerBand = std::min(rowsPerBand, H);
    const size_t bands = size_t((H + rowsPerBand - 1) / rowsPerBand);
    const int64_t kk = int64_t(k) * k;

    std::vector<std::vector<PointListElemRec>> lists;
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
    } catch (const std::bad_alloc &) {
        return -1;
    }

    Window first, second; // the fine band, and for colour the same band on another colour
    Coverage coverage;
    std::vector<uint32_t> drawn, sums; // per pixel of an output row: D, and S per channel
    try {
        drawn.resize(size_t(W));
        sums.resize(3 * size_t(W));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    const Layout &L = job.layout;
    for (size_t b = 0; b < bands; b++) {
        const int64_t y0 = h->ybase + int64_t(b) * rowsPerBand;
        const int64_t y1 = std::min<int64_t>(h->ybase + H, y0 + rowsPerBand); // past the last
        const int64_t fy0 = int64_t(k) * y0, fh = int64_t(k) * (y1 - y0), fw = int64_t(k) * W;
        const unsigned short fineType = job.blends ? IMAGE_COLOR : IMAGE_BINARY;
        if (!first.make(fineType, fine.xlo, fy0, fw, fh)) return -1;
        Drawing d{};
        d.blends = job.blends;
        d.sx = fsx, d.sy = fsy;
        // Draws the band's elements; with `window` and counts from 0 for colour.
        auto draw_band = [&](Window &window) {
            signed char f = 0;
            if (job.blends) {
                if (!coverage.prepare(int32_t(fine.xlo), int32_t(fy0), int32_t(fw), int32_t(fh))) return -1;
                d.colour = {window.image(), kRgbLayout, coverage.counts(), &coverage, &fine};
            } else {
                d.binary = {window.image(), nullptr, kRgbLayout, {}, fills ? nullptr : &fine};
            }
            for (const PointListElemRec &e : lists[b]) f |= mrkpriv::draw(d, e) != 0;
            return int(f);
        };
        int f = draw_band(first);
        if (f < 0) return -1;
        flag |= static_cast<signed char>(f);
        // Which fine pixels were drawn: set ones in binary; in colour those hit, which their
        // counts tell unless one came back to 0 -- then the band is drawn again on another
        // colour, and a pixel drawn is one whose colour both drawings agree on.
        bool twice = false;
        if (job.blends && coverage.wrapped()) {
            static const unsigned char white[3] = {255, 255, 255};
            if (!second.make(fineType, fine.xlo, fy0, fw, fh)) return -1;
            second.fill(white);
            if (draw_band(second) < 0) return -1;
            twice = true;
        }
        Image *fineImage = first.image();
        Image *counts = coverage.counts();
        for (int64_t y = y0; y < y1; y++) {
            std::fill(drawn.begin(), drawn.end(), 0);
            std::fill(sums.begin(), sums.end(), 0);
            for (int64_t j = 0; j < k; j++) {
                const int64_t fy = int64_t(k) * y + j;
                const unsigned char *row = fineImage->rows[fy];
                const unsigned char *other = twice ? second.image()->rows[fy] : nullptr;
                const unsigned char *hits = job.blends ? counts->rows[fy] : row;
                for (int64_t fx = fine.xlo; fx <= fine.xhi; fx++) {
                    const bool on = twice ? std::memcmp(row + 3 * fx, other + 3 * fx, 3) == 0
                                          : hits[fx] != 0;
                    if (!on) continue;
                    const size_t x = size_t((fx - fine.xlo) / k);
                    drawn[x]++;
                    if (job.blends)
                        for (int c = 0; c < 3; c++) sums[3 * x + size_t(c)] += row[3 * fx + c];
                }
            }
            unsigned char *out = job.out->rows[y];
            for (int64_t x = 0; x < W; x++) {
                const int64_t ax = h->xbase + x;
                const uint32_t D = drawn[size_t(x)];
                if (job.grey) { // drawn black on white
                    out[ax] = static_cast<unsigned char>(255 - (255 * int64_t(D) + kk / 2) / kk);
                    continue;
                }
                unsigned char *p = out + L.step * ax;
                const int offsets[3] = {L.red, L.green, L.blue};
                for (int c = 0; c < 3; c++) {
                    const int64_t under = job.onto ? p[offsets[c]] : job.background[c];
                    const int64_t S = job.blends ? int64_t(sums[3 * size_t(x) + size_t(c)])
                                                 : int64_t(D) * job.ink[c];
                    const int64_t mean = (S + (kk - int64_t(D)) * under + kk / 2) / kk;
                    p[offsets[c]] = static_cast<unsigned char>(
                        job.onto ? (under * (256 - job.opacity) + mean * job.opacity + 128) >> 8 : mean);
                }
            }
        }
    }
    *outside = flag;
    return 0;
}

unsigned opacity_of(float a)
{
    return unsigned(std::lround(double(a) * 256.0));
}

} // namespace mrkpriv
