// Smooth renderings and opacity, for the rendering driver. Not installed.
#ifndef POINTKIT_POINTLIST_SMOOTH_PRIVATE_H
#define POINTKIT_POINTLIST_SMOOTH_PRIVATE_H

#include <cstddef>
#include <cstdint>

#include "pointlist/mrk_private.h"

namespace mrkpriv {

// A smooth rendering (or an exact one with opacity) into `out`, whose pixels are the
// picture's (`onto`) or a new image's.
struct SmoothJob {
    int k;                  // the fine grid is k times finer: 1 to 8
    unsigned opacity;       // 0 to 256 (256: the result as it is); onto a picture only
    bool blends;            // colour elements blended, else drawn as a binary rendering
    float sx, sy;           // the scales of `out`
    Image *out;             // IMAGE_COLOR (in `layout`), or IMAGE_GRAY for `grey`
    Layout layout;
    bool onto;              // under a pixel not drawn lies out's own pixel, else `background`
    bool grey;              // a binary rendering into a new grey image: drawn black on white
    unsigned char background[3], ink[3]; // ink: what binary drawings put in colour
    size_t maxPixels;       // fine pixels a plain list with fills may have at once
};

// Draws elems[0..count) as `job` says: 0 with *outside set, -1 when memory runs out, -2
// when a plain list with fills would need more than job.maxPixels fine pixels.
int smooth_render(const SmoothJob &job, const PointListElemRec *elems, size_t count,
                  signed char *outside);

// Fine pixels a band holds at most, where the list allows bands (tests make it small, so
// that bands cut through marks).
extern int64_t smooth_band_pixels;

// round(a * 256), for an opacity in 0..1.
unsigned opacity_of(float a);

} // namespace mrkpriv

#endif
