// What the renderings shared by several threads and the tiles of a rendering need: where
// an element can draw, and bands of rows drawn by threads. Not installed.
#ifndef POINTKIT_POINTLIST_BANDS_PRIVATE_H
#define POINTKIT_POINTLIST_BANDS_PRIVATE_H

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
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
// begin and kept until the object goes. The feeding thread gathers the elements into
// chunks and hands each out whole; the threads sort a chunk's elements into the bands they
// reach (in parts, so that all of them sort), and draw each band of a chunk once the band
// of the chunk before is drawn. A thread that has no band left in a chunk goes on to the
// next one, so none waits for the others at the end of a chunk.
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
        Chunk &c = chunks_[gathered_ % kRing];
        const PointListElemRec *at = &e;
        if (!kept) {
            c.copies.push_back(e); // room was reserved
            at = &c.copies.back();
        }
        c.elems.push_back(at); // and here
        if (c.elems.size() == kChunk) hand_out();
    }

    // Draws every element added; whether anything drawn fell outside the image or was
    // refused.
    signed char finish();

private:
    static constexpr size_t kChunk = size_t(1) << 16; // elements handed out together
    static constexpr size_t kPart = size_t(1) << 13;  // elements one thread sorts
    static constexpr uint64_t kRing = 3;              // chunks gathered or in flight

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
    // Elements to draw together, in list order, and the work on them: its units are the
    // sorting of each part, then the drawing of each band. An element that is not kept
    // where it was is copied into `copies` (room reserved, so it never moves).
    struct alignas(64) Chunk {
        std::vector<PointListElemRec> copies;
        std::vector<const PointListElemRec *> elems;
        std::vector<Part> parts;
        // Set before the chunk is handed out.
        size_t partCount = 0;
        std::atomic<uint64_t> units{0};
        // The chunk's number (high 32 bits) and its next unit to take (low 32 bits): taken
        // by exchange, so that a thread that looks at a chunk since reused takes nothing.
        alignas(64) std::atomic<uint64_t> next{0};
        std::atomic<uint64_t> partsDone{0}, unitsDone{0};
        std::atomic<bool> inOrder{false}; // drawn by draw_in_order
        signed char orderOutside = 0;     // what draw_in_order reports
    };

    // Hands the gathered chunk out, and makes ready the next one to gather: once the chunk
    // that held its place is drawn (this thread helps), it takes that chunk's reports.
    void hand_out();
    // Takes a unit of the chunks handed out, from chunk `*cur` on, and does it; false when
    // none is left.
    bool do_one(uint64_t *cur);
    void sort_part(Chunk &c, size_t p);
    // Draws band `b` of chunk number `g` once the band holds the chunks before it.
    void draw_unit(Chunk &c, uint64_t g, size_t b);
    void draw_band(const Chunk &c, size_t b);
    // The chunk drawn in order, once every band holds the chunks before it: a binary fill
    // in it floods what came before it, or no room was left to sort it.
    void draw_in_order(Chunk &c);
    // Helps until chunk number `g` is drawn; then takes its reports.
    void drain(uint64_t g);
    void drain_all(); // every chunk handed out
    // Waits until done() comes true (it comes by the others' work); `moved` wakes it.
    template <class Done>
    void await(Done done);
    void moved();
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
    std::unique_ptr<std::atomic<uint64_t>[]> drawn_; // per band: the chunks it holds
    Coverage *coverage_ = nullptr; // one per band, colour only

    Chunk chunks_[kRing];
    alignas(64) uint64_t gathered_ = 0; // the number of the chunk being gathered
    uint64_t cursor_ = 0;               // the gathering thread's, when it helps
    signed char outside_ = 0;           // reports of the chunks drawn

    // The threads: `handed_` counts the chunks handed out; a thread that finds nothing to
    // take waits for a new one (or a unit done) on `moved_`, counted in `sleepers_`.
    alignas(64) std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable moved_;
    std::atomic<uint64_t> handed_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
};

} // namespace mrkpriv

#endif
