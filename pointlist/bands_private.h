// What the renderings shared by several threads and the tiles of a rendering need: where
// an element can draw, and bands of rows drawn by threads. Not installed.
#ifndef POINTKIT_POINTLIST_BANDS_PRIVATE_H
#define POINTKIT_POINTLIST_BANDS_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pointlist/draw_private.h"

namespace mrkpriv {

// A box of pixels that holds every pixel `e` can hit (or a fill's seed) when drawn blended
// (`blends`) or binary at scales sx, sy; false when the element is refused (it draws
// nothing and reports outside).
bool element_box(const PointListElemRec &e, bool blends, float sx, float sy, Frame *box);

// One drawing (a Drawing whose images are the whole rendering) shared by threads, band by
// band. One object per rendering, used by one thread (the others are its own).
class Bands {
public:
    Bands() = default;
    Bands(const Bands &) = delete;
    Bands &operator=(const Bands &) = delete;
    ~Bands();

    // Prepares `whole` to be drawn by `threads` threads: its images cut into bands, colour
    // ones with coverage counts of their own (from 0). False when no memory is left.
    bool begin(const Drawing &whole, int threads);

    // Draws elems[0..count) in list order, as one thread would; may be called again with
    // the elements that follow.
    void draw(const PointListElemRec *elems, size_t count);

    // Whether anything drawn so far fell outside the image or was refused.
    signed char outside() const;

private:
    struct Band {
        ImageHeader colourHeader{}, maskHeader{}, pictureHeader{};
        Image colour{}, mask{}, picture{}; // views of the whole images' rows
        Drawing drawing{};
        signed char outside = 0;
    };

    void draw_in_bands(const PointListElemRec *elems, size_t from, size_t end);
    // Copies of the elements from..end-1 that reach each band into lists[band]; *flag is
    // 1 when one of them is refused or lies wholly outside. May throw std::bad_alloc.
    void sort_slice(const PointListElemRec *elems, size_t from, size_t end,
                    std::vector<std::vector<PointListElemRec>> &lists, signed char *flag) const;

    Drawing whole_{};
    Frame frame_{};
    int threads_ = 1;
    int64_t rowsPerBand_ = 1;
    std::vector<Band> bands_;
    // Per slice of the elements being drawn (one a thread), per band, the slice's elements
    // that reach the band, in list order.
    std::vector<std::vector<std::vector<PointListElemRec>>> sorted_;
    Coverage *coverage_ = nullptr; // one per band, colour only
    signed char outside_ = 0;      // reports of elements no band draws, and of fills
};

} // namespace mrkpriv

#endif
