// Renderings shared by several threads. The image's rows are cut into bands; a band is
// drawn by one thread at a time, with the elements that reach it in list order, so every
// pixel sees its hits in the order one thread would give them and the bytes are those of
// one thread's rendering. A band is a window of the whole rendering: it sets only its own
// pixels and reports what falls outside the whole image. Colour bands keep coverage counts
// of their own for the whole rendering. A fill floods the whole image: the bands meet at
// it, it is drawn in one piece, and the bands go on.
#include "pointlist/bands_private.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <thread>
#include <vector>

#include "platform/check.h"

namespace mrkpriv {

namespace {

// Runs task(0) .. task(count - 1), each once, on up to `threads` threads: the calling one
// and others started for the purpose, which take tasks once `ready()` says they can (the
// calling thread must be ready). A thread that cannot be started, or is not ready, leaves
// its share to the others.
template <class Ready, class Task>
void run_parallel(int threads, size_t count, Ready ready, Task task)
{
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t k = next++; k < count; k = next++) task(k);
    };
    std::vector<std::thread> pool;
    try {
        const size_t others = std::min<size_t>(size_t(threads - 1), count > 0 ? count - 1 : 0);
        pool.reserve(others);
        for (size_t t = 0; t < others; t++)
            pool.emplace_back([&] {
                if (ready()) work();
            });
    } catch (...) { // no memory or no thread: fewer threads
    }
    work();
    for (auto &th : pool) th.join();
}

// A view of `im` with the header `header`: the same rows, fewer of them.
Image view_of(Image *im, ImageHeader *header, int64_t y0, int64_t y1)
{
    *header = *im->header;
    header->comment = nullptr;
    header->ybase = static_cast<int32_t>(y0);
    header->height = static_cast<int32_t>(y1 - y0 + 1);
    return Image{im->rows, header};
}

} // namespace

bool element_box(const PointListElemRec &e, bool blends, float sx, float sy, Frame *box)
{
    if (e.kind < ELEM_POINT || e.kind > ELEM_FILL) return false;
    const Scaled v = scaled(e, sx, sy);
    if (!drawable(e.kind, blends ? IMAGE_COLOR : IMAGE_BINARY, v.x, v.y, v.x2, v.y2, v.s))
        return false;
    double xlo = v.x, xhi = v.x, ylo = v.y, yhi = v.y;
    if (e.kind == ELEM_LINE) {
        xlo = std::min(v.x, v.x2), xhi = std::max(v.x, v.x2);
        ylo = std::min(v.y, v.y2), yhi = std::max(v.y, v.y2);
    } else if (e.kind == ELEM_ELLIPSE) {
        xlo = double(v.x) - std::fabs(double(v.x2)), xhi = double(v.x) + std::fabs(double(v.x2));
        ylo = double(v.y) - std::fabs(double(v.y2)), yhi = double(v.y) + std::fabs(double(v.y2));
    }
    // A disc's hits lie within half its pen of its centre; a pixel or two more for the
    // rounding of single-precision sums and of the pixels themselves.
    const double reach = e.kind == ELEM_FILL ? 3 : std::fabs(double(v.s)) / 2 + 3;
    auto whole = [](double d) { // kept within what an int64_t holds
        return int64_t(std::max(-0x1p62, std::min(0x1p62, d)));
    };
    *box = {whole(std::floor(xlo - reach)), whole(std::floor(ylo - reach)),
            whole(std::ceil(xhi + reach)), whole(std::ceil(yhi + reach))};
    return true;
}

Bands::~Bands()
{
    delete[] coverage_;
}

bool Bands::begin(const Drawing &whole, int threads)
{
    whole_ = whole;
    const Image *geometry = whole.blends ? whole.colour.im
                            : whole.binary.mask != nullptr ? whole.binary.mask
                                                           : whole.binary.picture;
    const ImageHeader *h = geometry->header;
    frame_ = {h->xbase, h->ybase, int64_t{h->xbase} + h->width - 1, int64_t{h->ybase} + h->height - 1};
    threads_ = std::max(threads, 1);
    // A few bands a thread, so that threads whose bands hold fewer marks take more of them.
    const int64_t rows = h->height;
    const int64_t count = std::min<int64_t>(rows, int64_t(threads_) * 4);
    rowsPerBand_ = (rows + count - 1) / count;
    const size_t bands = size_t((rows + rowsPerBand_ - 1) / rowsPerBand_);
    try {
        bands_.resize(bands);
        sorted_.resize(size_t(threads_));
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (whole.blends) {
        coverage_ = new (std::nothrow) Coverage[bands];
        if (coverage_ == nullptr) return false;
    }
    for (size_t b = 0; b < bands; b++) {
        Band &band = bands_[b];
        const int64_t y0 = frame_.ylo + int64_t(b) * rowsPerBand_;
        const int64_t y1 = std::min(frame_.yhi, y0 + rowsPerBand_ - 1);
        band.drawing = whole;
        if (whole.blends) {
            band.colour = view_of(whole.colour.im, &band.colourHeader, y0, y1);
            Coverage &c = coverage_[b];
            if (!c.prepare(h->xbase, int32_t(y0), h->width, int32_t(y1 - y0 + 1))) return false;
            band.drawing.colour = {&band.colour, whole.colour.layout, c.counts(), &c, &frame_};
        } else {
            BinaryCanvas &canvas = band.drawing.binary;
            if (whole.binary.mask != nullptr) {
                band.mask = view_of(whole.binary.mask, &band.maskHeader, y0, y1);
                canvas.mask = &band.mask;
            }
            if (whole.binary.picture != nullptr) {
                band.picture = view_of(whole.binary.picture, &band.pictureHeader, y0, y1);
                canvas.picture = &band.picture;
            }
            canvas.frame = &frame_;
        }
    }
    return true;
}

void Bands::draw(const PointListElemRec *elems, size_t count)
{
    size_t from = 0;
    while (from < count) {
        // The elements up to the next fill of a binary drawing go to the bands together.
        size_t end = from;
        while (end < count && (whole_.blends || elems[end].kind != ELEM_FILL)) end++;
        draw_in_bands(elems, from, end);
        if (end < count) { // a fill: the whole image at once
            outside_ |= mrkpriv::draw(whole_, elems[end]) != 0;
            end++;
        }
        from = end;
    }
}

void Bands::draw_in_bands(const PointListElemRec *elems, size_t from, size_t end)
{
    // The elements are sorted into the bands by slices of the list, one slice a thread;
    // then each band draws its elements slice after slice, in list order.
    const size_t slices = sorted_.size();
    std::vector<signed char> sliceFlags(slices, 0);
    std::vector<char> sliceSorted(slices, 1);
    auto ready = [this] { return !whole_.blends || color_scratch_ready(); };
    run_parallel(threads_, slices, [] { return true; }, [&](size_t slice) {
        const size_t n = end - from;
        const size_t a = from + n * slice / slices, z = from + n * (slice + 1) / slices;
        try {
            sort_slice(elems, a, z, sorted_[slice], &sliceFlags[slice]);
        } catch (const std::bad_alloc &) {
            sliceSorted[slice] = 0; // its elements then go to every band: the same bytes
        }
    });
    for (size_t slice = 0; slice < slices; slice++) outside_ |= sliceFlags[slice];
    // A thread blends with state of its own (the last ink, the last pen's disc).
    run_parallel(threads_, bands_.size(), ready, [&](size_t b) {
        Band &band = bands_[b];
        signed char flag = 0;
        for (size_t slice = 0; slice < slices; slice++) {
            const size_t n = end - from;
            const size_t a = from + n * slice / slices, z = from + n * (slice + 1) / slices;
            if (sliceSorted[slice]) {
                for (const PointListElemRec &e : sorted_[slice][b]) flag |= mrkpriv::draw(band.drawing, e) != 0;
            } else {
                for (size_t k = a; k < z; k++) flag |= mrkpriv::draw(band.drawing, elems[k]) != 0;
            }
        }
        band.outside |= flag;
    });
}

void Bands::sort_slice(const PointListElemRec *elems, size_t from, size_t end,
                       std::vector<std::vector<PointListElemRec>> &lists, signed char *flag) const
{
    lists.resize(bands_.size());
    for (auto &list : lists) list.clear();
    for (size_t k = from; k < end; k++) {
        const PointListElemRec &e = elems[k];
        Frame box;
        if (!element_box(e, whole_.blends, whole_.sx, whole_.sy, &box)) {
            *flag = 1; // refused: drawn by no band
            continue;
        }
        if (whole_.blends && e.kind == ELEM_FILL) continue; // no trace in colour
        if (box.xhi < frame_.xlo || box.xlo > frame_.xhi || box.yhi < frame_.ylo ||
            box.ylo > frame_.yhi) {
            *flag = 1; // every hit outside
            continue;
        }
        const int64_t b0 = (std::max(box.ylo, frame_.ylo) - frame_.ylo) / rowsPerBand_;
        const int64_t b1 = (std::min(box.yhi, frame_.yhi) - frame_.ylo) / rowsPerBand_;
        // Copied: a band reads its elements one after the other.
        for (int64_t b = b0; b <= b1; b++) lists[size_t(b)].push_back(e);
    }
}

signed char Bands::outside() const
{
    signed char flag = outside_;
    for (const Band &band : bands_) flag |= band.outside;
    return flag;
}

} // namespace mrkpriv
