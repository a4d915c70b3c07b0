// Renderings shared by several threads. The image's rows are cut into bands; a band is
// drawn by one thread at a time, with the elements that reach it in list order, so every
// pixel sees its hits in the order one thread would give them and the bytes are those of
// one thread's rendering. A band is a window of the whole rendering: it sets only its own
// pixels and reports what falls outside the whole image. Colour bands keep coverage counts
// of their own for the whole rendering. A binary fill floods the whole image: the chunk
// of elements that holds one is drawn in order by one thread, the fill in one piece.
#include "pointlist/bands_private.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>
#include <vector>

namespace mrkpriv {

namespace {


// Whether done() came true within about half a millisecond of looking. The threads hand
// chunks to each other that often; waking a thread that sleeps can take longer than that
// on some machines, so they look for a while before they sleep.
template <class Done>
bool spin_until(Done done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(500);
    for (;;) {
        for (int k = 0; k < 64; k++) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield(); // a thread with no core of its own lets the others run
    }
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
    const Extent c = centres_of(e.kind, v);
    // A disc's hits lie within half its pen of its centre; a pixel or two more for the
    // rounding of single-precision sums and of the pixels themselves.
    const double reach = e.kind == ELEM_FILL ? 3 : std::fabs(double(v.s)) / 2 + 3;
    auto whole = [](double d) { // kept within what an int64_t holds
        return int64_t(std::max(-0x1p62, std::min(0x1p62, d)));
    };
    *box = {whole(std::floor(c.xlo - reach)), whole(std::floor(c.ylo - reach)),
            whole(std::ceil(c.xhi + reach)), whole(std::ceil(c.yhi + reach))};
    return true;
}

Bands::~Bands()
{
    stop();
    delete[] coverage_;
}

void Bands::stop()
{
    drain_all();
    stopping_ = true;
    {
        std::lock_guard<std::mutex> lock(mutex_); // not between a check and a sleep
    }
    moved_.notify_all();
    for (auto &t : threads_) t.join();
    threads_.clear();
}

template <class Done>
void Bands::await(Done done)
{
    if (spin_until(done)) return;
    sleepers_++;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, done);
    }
    sleepers_--;
}

void Bands::moved()
{
    if (sleepers_ == 0) return; // one that counts itself after this looks again under the lock
    {
        std::lock_guard<std::mutex> lock(mutex_); // not between a check and a sleep
    }
    moved_.notify_all();
}

bool Bands::begin(const Drawing &whole, int threads)
{
    whole_ = whole;
    const Image *geometry = whole.blends ? whole.colour.im
                            : whole.binary.mask != nullptr ? whole.binary.mask
                                                           : whole.binary.picture;
    const ImageHeader *h = geometry->header;
    frame_ = {h->xbase, h->ybase, int64_t{h->xbase} + h->width - 1, int64_t{h->ybase} + h->height - 1};
    threads = std::max(threads, 1);
    // Two bands a thread, so that a thread whose band holds fewer marks takes more bands;
    // more bands would draw more lines twice, in the two bands they cross.
    const int64_t rows = h->height;
    const int64_t count = std::min<int64_t>(rows, int64_t(threads) * 2);
    // A power of two rows a band, so that an element's bands come by a shift.
    while ((int64_t(1) << rowShift_) * count < rows) rowShift_++;
    const int64_t rowsPerBand = int64_t(1) << rowShift_;
    const size_t bands = size_t((rows + rowsPerBand - 1) / rowsPerBand);
    firstRow_ = double(frame_.ylo), lastRow_ = double(frame_.yhi);
    drawn_.reset(new (std::nothrow) std::atomic<uint64_t>[bands]());
    if (drawn_ == nullptr) return false;
    try {
        bands_.resize(bands);
        for (Chunk &c : chunks_) {
            c.copies.reserve(kChunk);
            c.elems.reserve(kChunk);
            c.parts.resize(kChunk / kPart);
            for (Part &part : c.parts) part.lists.resize(bands);
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    if (whole.blends) {
        coverage_ = new (std::nothrow) Coverage[bands];
        if (coverage_ == nullptr) return false;
    }
    for (size_t b = 0; b < bands; b++) {
        Band &band = bands_[b];
        const int64_t y0 = frame_.ylo + int64_t(b) * rowsPerBand;
        const int64_t y1 = std::min(frame_.yhi, y0 + rowsPerBand - 1);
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
    // The other threads; fewer when they cannot be had (the calling one draws the rest).
    try {
        for (int t = 1; t < threads && size_t(t) < bands; t++) threads_.emplace_back([this] { work(); });
    } catch (...) {
    }
    return true;
}

void Bands::work()
{
    // A thread blends with state of its own (the last ink, the last pen's disc); one
    // without it takes nothing.
    if (whole_.blends && !color_scratch_ready()) return;
    uint64_t cur = 0;
    for (;;) {
        if (do_one(&cur)) continue;
        await([&] { return stopping_ || handed_ > cur; });
        if (stopping_ && handed_ <= cur) return;
    }
}

bool Bands::do_one(uint64_t *cur)
{
    constexpr uint64_t kLow = 0xffffffff;
    for (; *cur < handed_; ++*cur) {
        Chunk &c = chunks_[*cur % kRing];
        uint64_t v = c.next;
        // A chunk whose place holds a later one is done with.
        while ((v >> 32) == (*cur & kLow) && (v & kLow) < c.units) {
            if (!c.next.compare_exchange_weak(v, v + 1)) continue;
            const size_t u = size_t(v & kLow);
            if (u < c.partCount) {
                sort_part(c, u);
                c.partsDone++;
            } else {
                draw_unit(c, *cur, u - c.partCount);
            }
            c.unitsDone++;
            moved();
            return true;
        }
    }
    return false;
}

void Bands::draw_unit(Chunk &c, uint64_t g, size_t b)
{
    // The parts not yet sorted, and the band's drawing of the chunk before, are being done
    // by threads that wait for nothing later.
    await([&] { return c.partsDone == c.partCount; });
    if (!c.inOrder) {
        std::atomic<uint64_t> &drawn = drawn_[b];
        await([&] { return drawn == g; });
        draw_band(c, b);
        drawn = g + 1;
        return;
    }
    if (b != 0) return; // the chunk's first band draws it whole
    for (size_t k = 0; k < bands_.size(); k++) await([&] { return drawn_[k] == g; });
    draw_in_order(c);
    for (size_t k = 0; k < bands_.size(); k++) drawn_[k] = g + 1;
}

bool Bands::bands_of(const PointListElemRec &e, int64_t *b0, int64_t *b1) const
{
    // The rows the element can reach, worked out cheaply. A disc's hits lie within half
    // its pen of its centre; a pixel or two more for the rounding of single-precision sums
    // and of the pixels, and one to spare. An element the
    // plotters refuse reports outside from the band that gets it, or here when no row is
    // reached (a NaN reaches none); one that misses in x reports from its bands.
    const Scaled v = scaled(e, whole_.sx, whole_.sy);
    const Extent centres = centres_of(e.kind, v);
    const double reach = std::fabs(double(v.s)) / 2 + 4;
    const double lo = centres.ylo - reach, hi = centres.yhi + reach;
    if (!(lo <= lastRow_ && hi >= firstRow_)) return false;
    *b0 = int64_t(std::max(lo, firstRow_) - firstRow_) >> rowShift_;
    *b1 = int64_t(std::min(hi, lastRow_) - firstRow_) >> rowShift_;
    return true;
}

void Bands::sort_part(Chunk &c, size_t p)
{
    Part &part = c.parts[p];
    for (auto &list : part.lists) list.clear();
    part.outside = 0;
    const size_t first = p * kPart, end = std::min(c.elems.size(), first + kPart);
    constexpr size_t kAhead = 32; // elements fetched ahead, both ends of each
    try {
        for (size_t i = first; i < end; i++) {
            if (i + kAhead < end) {
                const char *ahead = reinterpret_cast<const char *>(c.elems[i + kAhead]);
                __builtin_prefetch(ahead);
                __builtin_prefetch(ahead + sizeof(PointListElemRec) - 1);
            }
            const PointListElemRec &e = *c.elems[i];
            if (e.kind == ELEM_FILL) {
                // A colour fill leaves no trace (it reports only when refused); a binary
                // one floods what the elements before it drew.
                if (!whole_.blends) {
                    c.inOrder = true;
                    return;
                }
                part.outside |= mrkpriv::draw(whole_, e) != 0;
                continue;
            }
            int64_t b0, b1;
            if (!bands_of(e, &b0, &b1)) {
                part.outside = 1;
                continue;
            }
            for (int64_t b = b0; b <= b1; b++) part.lists[size_t(b)].push_back(e);
        }
    } catch (const std::bad_alloc &) {
        c.inOrder = true; // no room to sort it: the chunk is drawn in order
    }
}

void Bands::draw_band(const Chunk &c, size_t b)
{
    Band &band = bands_[b];
    signed char flag = 0;
    for (size_t p = 0; p < c.partCount; p++)
        for (const PointListElemRec &e : c.parts[p].lists[b]) flag |= mrkpriv::draw(band.drawing, e) != 0;
    band.outside |= flag;
}

void Bands::draw_in_order(Chunk &c)
{
    signed char flag = 0;
    for (const PointListElemRec *at : c.elems) {
        const PointListElemRec &e = *at;
        if (e.kind == ELEM_FILL) { // everything before it is drawn
            flag |= mrkpriv::draw(whole_, e) != 0;
            continue;
        }
        int64_t b0, b1;
        if (!bands_of(e, &b0, &b1)) {
            flag = 1;
            continue;
        }
        for (int64_t b = b0; b <= b1; b++) {
            Band &band = bands_[size_t(b)];
            band.outside |= mrkpriv::draw(band.drawing, e) != 0;
        }
    }
    c.orderOutside = flag;
}

void Bands::hand_out()
{
    Chunk &c = chunks_[gathered_ % kRing];
    if (c.elems.empty()) return;
    c.partCount = (c.elems.size() + kPart - 1) / kPart;
    c.units = c.partCount + bands_.size();
    c.partsDone = 0;
    c.unitsDone = 0;
    c.inOrder = false;
    c.orderOutside = 0;
    c.next = (gathered_ & 0xffffffff) << 32;
    handed_ = ++gathered_;
    moved();
    // The place of the next chunk, free once the chunk that held it is drawn.
    if (gathered_ >= kRing) drain(gathered_ - kRing);
}

void Bands::drain(uint64_t g)
{
    Chunk &c = chunks_[g % kRing];
    if (c.elems.empty()) return; // taken already
    auto drawn = [&] { return c.unitsDone == c.units; };
    while (!drawn()) {
        if (!do_one(&cursor_)) await(drawn);
    }
    if (c.inOrder) {
        outside_ |= c.orderOutside;
    } else {
        for (size_t p = 0; p < c.partCount; p++) outside_ |= c.parts[p].outside;
    }
    c.copies.clear();
    c.elems.clear();
}

void Bands::drain_all()
{
    // The chunk whose place is being gathered into was drained as the last one went out.
    for (uint64_t g = gathered_ >= kRing ? gathered_ - kRing + 1 : 0; g < gathered_; g++) drain(g);
}

signed char Bands::finish()
{
    hand_out();
    drain_all();
    signed char flag = outside_;
    for (const Band &band : bands_) flag |= band.outside;
    return flag;
}

} // namespace mrkpriv
