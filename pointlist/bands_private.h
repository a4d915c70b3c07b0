// What the renderings shared by several threads and the tiles of a rendering need: where
// an element can draw, and bands of rows drawn by threads. Not installed.
#ifndef POINTKIT_POINTLIST_BANDS_PRIVATE_H
#define POINTKIT_POINTLIST_BANDS_PRIVATE_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "pointlist/draw_private.h"

namespace mrkpriv {

// Where the discs of an element of `kind` with scaled values `v` are centred, in pixels:
// its point, between a line's two ends, an ellipse's centre widened by its semi-axes.
struct Extent {
    double xlo, ylo, xhi, yhi;
};
[[gnu::always_inline]] inline Extent centres_of(unsigned char kind, const Scaled &v)
{
    if (kind == ELEM_LINE)
        return {std::min(v.x, v.x2), std::min(v.y, v.y2), std::max(v.x, v.x2), std::max(v.y, v.y2)};
    if (kind == ELEM_ELLIPSE) {
        const double a = std::fabs(double(v.x2)), b = std::fabs(double(v.y2));
        return {double(v.x) - a, double(v.y) - b, double(v.x) + a, double(v.y) + b};
    }
    return {v.x, v.y, v.x, v.y};
}

// A box of pixels that holds every pixel `e` can hit (or a fill's seed) when drawn blended
// (`blends`) or binary at scales sx, sy; false when the element is refused (it draws
// nothing and reports outside).
bool element_box(const PointListElemRec &e, bool blends, float sx, float sy, Frame *box);

// One drawing (a Drawing whose images are the whole rendering) shared by threads, band by
// band. One object per rendering, fed by one thread; the others are its own, started in
// begin and kept until the object goes. The feeding thread only gathers the elements into
// a chunk; the threads sort the chunk's elements into the bands they reach (in parts, so
// that all of them sort), then draw the bands, while the next chunk is gathered.
class Bands {
public:
    Bands() = default;
    Bands(const Bands &) = delete;
    Bands &operator=(const Bands &) = delete;
    ~Bands();

    // Prepares `whole` to be drawn by `threads` threads: its images cut into bands, colour
    // ones with coverage counts of their own (from 0). False when no memory is left.
    bool begin(const Drawing &whole, int threads);

    // Draws `e` after the elements added before it, as one thread would (perhaps later:
    // finish draws what is left). `kept`: `e` stays where it is, unchanged, until finish
    // (an element of a list), so it need not be copied.
    void add(const PointListElemRec &e, bool kept = false)
    {
        Chunk &c = chunks_[gathering_];
        const PointListElemRec *at = &e;
        if (!kept) {
            c.copies.push_back(e); // room was reserved
            at = &c.copies.back();
        }
        c.elems.push_back(at); // and here
        if (c.elems.size() == kChunk) submit();
    }

    // Draws every element added; whether anything drawn fell outside the image or was
    // refused.
    signed char finish();

private:
    static constexpr size_t kChunk = size_t(1) << 16; // elements handed out together
    static constexpr size_t kPart = size_t(1) << 13;  // elements one thread sorts

    struct alignas(64) Band { // a band's own lines: its thread writes `outside`
        ImageHeader colourHeader{}, maskHeader{}, pictureHeader{};
        Image colour{}, mask{}, picture{}; // views of the whole images' rows
        Drawing drawing{};
        signed char outside = 0;
    };
    // The elements of a part of a chunk that reach each band, in list order, copied where
    // the band's thread reads them one after another; the lines of the thread that sorts it.
    struct alignas(64) Part {
        std::vector<std::vector<PointListElemRec>> lists;
        signed char outside = 0; // reports of elements that reach no band
    };
    // Elements to draw together, in list order. An element that is not kept where it was
    // is copied into `copies` (room reserved, so it never moves).
    struct Chunk {
        std::vector<PointListElemRec> copies;
        std::vector<const PointListElemRec *> elems;
        std::vector<Part> parts;
        size_t partCount = 0; // parts in use, set when the chunk is handed out
    };

    // Hands the gathered chunk to the threads, once the one before is drawn.
    void submit();
    // Does what is left of the chunk in flight, then waits for the others.
    void wait();
    // Sorts parts and then draws bands of the chunk in flight until none is left; `draws`:
    // the thread can draw (a colour one needs state of its own).
    void take_work(bool draws);
    void sort_part(Chunk &c, size_t p);
    void draw_band(const Chunk &c, size_t b);
    // The chunk drawn in order by the calling thread, once the others are idle: a binary
    // fill in it floods what came before it, or no room was left to sort it.
    void draw_in_order(const Chunk &c);
    void work(); // a thread of the drawing's own

    // The bands an element reaches; false when it reaches none (every hit outside, or
    // refused).
    bool bands_of(const PointListElemRec &e, int64_t *b0, int64_t *b1) const;
    void stop();

    // What the threads read for every element, set before they start; then, a cache line
    // apart (a thread reading a line another writes waits for it), what the gathering
    // thread writes as elements come, and what the threads share to hand chunks out.
    Drawing whole_{};
    Frame frame_{};
    int rowShift_ = 0; // bands of 2^rowShift_ rows
    double firstRow_ = 0, lastRow_ = 0;
    std::vector<Band> bands_;
    Coverage *coverage_ = nullptr; // one per band, colour only

    alignas(64) Chunk chunks_[2];
    int gathering_ = 0;     // the chunk being gathered; the other may be in flight
    bool inFlight_ = false; // the other chunk is being drawn
    signed char outside_ = 0; // reports of elements no band draws, and of fills

    // The threads: `generation_` counts the chunks handed out; each thread takes parts of
    // the newest to sort, waits until all are sorted, takes bands to draw until none is
    // left, then says so in `idle_`.
    alignas(64) std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable handed_, done_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<size_t> idle_{0};
    std::atomic<bool> stopping_{false};
    Chunk *job_ = nullptr;
    std::atomic<size_t> nextPart_{0}, partsDone_{0}, next_{0};
    std::atomic<bool> inOrder_{false}; // the chunk in flight is drawn by draw_in_order
};

} // namespace mrkpriv

#endif
