/* What the sources of the point-list module share and nothing outside it uses: the
 * rasterisers that the rendering driver calls, and the coverage image of colour
 * rendering. Tests of the module may include it; it is not installed. */
#ifndef POINTKIT_POINTLIST_MRK_PRIVATE_H
#define POINTKIT_POINTLIST_MRK_PRIVATE_H

#include "pointlist/mrk.h"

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

// The coverage image that colour renderings share (made by mrkStartRendering), or NULL
// before the first colour rendering.
Image *coverage_image();

// Whether this thread's colour plotting state is there, made now when it is not; false
// when it cannot be had (no memory). mrkStartRendering asks for colour, so the colour
// plotters of that rendering find it; without it they draw nothing and report 1.
bool color_scratch_ready();

// ---- binary rasteriser: set pixels to 1; 1 when a pixel fell outside, else 0 ----

// Filled disc of diameter `s` centred on (x, y).
signed char plot_binary_point(Image *im, float x, float y, float s);
// Discs of pen `s` every half pixel from (x1, y1) to (x2, y2).
signed char plot_binary_line(Image *im, float x1, float y1, float x2, float y2, float s);
// Discs of pen `s` along the axis-parallel ellipse of centre (cx, cy), semi-axes a, b.
signed char plot_binary_ellipse(Image *im, float cx, float cy, float a, float b, float s);
// 4-connected flood fill of 0 pixels from the seed; 1 when it got no memory.
signed char do_binary_fill(Image *im, float x, float y);

// ---- colour rasteriser: every hit blends into `im` and counts in `counts` ----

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
