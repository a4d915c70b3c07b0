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
// begin and kept until the object goes. Elements are gathered into a chunk while the
// threads draw the chunk before, so reading the elements overlaps drawing them.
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
    void add(const PointListElemRec &e, bool kept = false);

    // Draws every element added; whether anything drawn fell outside the image or was
    // refused.
    signed char finish();

private:
    struct alignas(64) Band { // a band's own lines: its thread writes `outside`
        ImageHeader colourHeader{}, maskHeader{}, pictureHeader{};
        Image colour{}, mask{}, picture{}; // views of the whole images' rows
        Drawing drawing{};
        signed char outside = 0;
    };
    // Elements to draw together: for each band, those that reach it, in list order. An
    // element that is not kept where it was is copied into `copies` (room reserved, so it
    // never moves).
    struct Chunk {
        std::vector<PointListElemRec> copies;
        std::vector<std::vector<const PointListElemRec *>> lists;
        size_t count = 0; // elements gathered
    };

    // Hands the gathered chunk to the threads, once the one before is drawn.
    void submit();
    // Draws bands of the chunk in flight until none is left, then waits for the others.
    void wait();
    // Takes bands of the chunk in flight and draws them until none is left.
    void take_bands();
    void draw_band(const Chunk &c, size_t b);
    void work(); // a thread of the drawing's own

    // The band of the row `dy` rows below the first (0 <= dy < the image's height),
    // without a division: a product, corrected where it rounds across a band's edge.
    int64_t band_of(int64_t dy) const
    {
        int64_t b = int64_t(double(dy) * bandsPerRow_);
        if (b * rowsPerBand_ > dy) b--;
        else if ((b + 1) * rowsPerBand_ <= dy) b++;
        return b;
    }
    void stop();

    // What the threads read for every element, set before they start; then, a cache line
    // apart (a thread reading a line another writes waits for it), what the gathering
    // thread writes as elements come, and what the threads share to hand chunks out.
    Drawing whole_{};
    Frame frame_{};
    int64_t rowsPerBand_ = 1;
    double bandsPerRow_ = 1;
    std::vector<Band> bands_;
    Coverage *coverage_ = nullptr; // one per band, colour only

    alignas(64) Chunk chunks_[2];
    int gathering_ = 0;     // the chunk being gathered; the other may be in flight
    bool inFlight_ = false; // the other chunk is being drawn
    signed char outside_ = 0; // reports of elements no band draws, and of fills

    // The threads: `generation_` counts the chunks handed out; each thread takes bands of
    // the newest until none is left, then says so in `idle_`.
    alignas(64) std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable handed_, done_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<size_t> idle_{0};
    std::atomic<bool> stopping_{false};
    const Chunk *job_ = nullptr;
    std::atomic<size_t> next_{0};
};

} // namespace mrkpriv

#endif
