// Rendering driver: sizes a new image from a point list's header values and the scales,
// prepares the coverage counts of colour rendering, and hands every element to the binary
// or colour plotter of its kind. Drawing onto a caller's picture goes through the same
// plotters: colour lists blend into it, other drawings set its pixels as they go.
#include "platform/check.h"
#include "platform/magic.h"
#include "pointlist/mrk_private.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Image origin and size in pixels; `fits` is false when one of them has no 32-bit value.
struct Geometry {
    int32_t xbase, ybase, width, height;
    bool fits;
};

bool to_int32(double d, int32_t *out)
{
    if (!(d >= INT32_MIN && d <= INT32_MAX)) return false; // NaN too
    *out = static_cast<int32_t>(d);
    return true;
}

// Each product is formed in single precision, then widened. Origins round half away from
// zero; sizes round up.
Geometry geometry_of(float x0, float y0, float w, float h, float sx, float sy)
{
    const double xb = static_cast<double>(x0 * sx), yb = static_cast<double>(y0 * sy);
    Geometry g{};
    g.fits = to_int32(std::trunc(xb >= 0 ? xb + 0.5 : xb - 0.5), &g.xbase) &&
             to_int32(std::trunc(yb >= 0 ? yb + 0.5 : yb - 0.5), &g.ybase) &&
             to_int32(std::ceil(static_cast<double>(w * sx)), &g.width) &&
             to_int32(std::ceil(static_cast<double>(h * sy)), &g.height);
    return g;
}

// What mrkRender and mrkLoadAndRender share once the header values are known: the flag
// is cleared, the arguments checked, the coverage image prepared and the new image made
// (colour ones filled with the background). NULL when refused or out of memory.
Image *start_image(float x0, float y0, float w, float h, unsigned short type, float sx,
                   float sy, const unsigned char *background, signed char *outside)
{
    const Geometry g = geometry_of(x0, y0, w, h, sx, sy);
    *outside = 0;
    if (!g.fits || g.width <= 0 || g.height <= 0) return nullptr;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return nullptr;
    if (type != IMAGE_BINARY && type != IMAGE_COLOR) return nullptr;
    if (type == IMAGE_COLOR && background == nullptr) return nullptr;
    if (mrkStartRendering(type, sx, sy, g.xbase, g.ybase, g.width, g.height) != 0)
        return nullptr;
    Image *im = im_NewOrWrap_(type, g.width, g.height, g.xbase, g.ybase, 0, 0, 0, 0);
    if (im == nullptr || type == IMAGE_BINARY) return im; // a new image is all 0
    const unsigned char colour[3] = {background[0], background[1], background[2]};
    im_Init_(im, im->header, colour);
    return im;
}

bool below(float v, float limit) { return std::fabs(v) < limit; } // false for NaN

// Whether a plotter can take these scaled values. Everything it reads must be finite;
// coordinates and radii stay below 2^24, where the colour line's and the ellipse's steps
// stop advancing; a binary line, stepping half a pixel, stays below 2^23 along the axis
// it walks. A pen only needs to be finite.
[[gnu::always_inline]] inline bool drawable(unsigned char kind, unsigned short type, float x, float y, float x2, float y2,
              float s)
{
    using mrkpriv::kBinaryLineLimit;
    using mrkpriv::kCoordinateLimit;
    const bool centre = below(x, kCoordinateLimit) && below(y, kCoordinateLimit);
    if (kind == ELEM_FILL) return centre;
    if (!centre || !std::isfinite(s)) return false;
    if (kind == ELEM_POINT) return true;
    if (!below(x2, kCoordinateLimit) || !below(y2, kCoordinateLimit)) return false;
    if (kind == ELEM_ELLIPSE || type != IMAGE_BINARY) return true;
    const float dx = x2 - x, dy = y2 - y;
    if (dx == 0 && dy == 0) return true; // one disc, no walk
    if (std::fabs(dx) > std::fabs(dy)) return below(x, kBinaryLineLimit) && below(x2, kBinaryLineLimit);
    return below(y, kBinaryLineLimit) && below(y2, kBinaryLineLimit);
}

// Where one rendering's elements go, and at which scales: colour elements blend into a
// colour picture with the thread's coverage counts; everything else is drawn as a binary
// rendering draws it.
struct Drawing {
    bool blends;
    mrkpriv::ColourCanvas colour; // when blending
    mrkpriv::BinaryCanvas binary; // otherwise
    float sx, sy;
};

// One element scaled and drawn: 0 all inside, 1 when something fell outside, a fill got no
// memory or the element was refused.
[[gnu::always_inline]] inline signed char draw(const Drawing &d, const PointListElemRec &elem)
{
    const unsigned char kind = elem.kind;
    if (kind < ELEM_POINT || kind > ELEM_FILL) return 1; // refused
    const float sx = d.sx, sy = d.sy;
    // The pen: sum and product in single precision, the halving in double.
    const float sum = sx + sy;
    const float product = sum * elem.size;
    const float s = static_cast<float>(static_cast<double>(product) / 2.0);
    const float x = sx * elem.x1, y = sy * elem.y1;
    // Points and fills leave x2, y2 unset: read them only for lines and ellipses.
    const bool twoPairs = kind == ELEM_LINE || kind == ELEM_ELLIPSE;
    const float x2 = twoPairs ? sx * elem.x2 : 0, y2 = twoPairs ? sy * elem.y2 : 0;
    if (!drawable(kind, d.blends ? IMAGE_COLOR : IMAGE_BINARY, x, y, x2, y2, s)) return 1;
    if (!d.blends) return mrkpriv::plot_binary(d.binary, kind, x, y, x2, y2, s);
    const mrkpriv::ColorTriple colour = {elem.red, elem.green, elem.blue};
    switch (kind) {
    case ELEM_POINT: return mrkpriv::plot_color_point(d.colour, x, y, s, colour);
    case ELEM_LINE: return mrkpriv::plot_color_line(d.colour, x, y, x2, y2, s, colour);
    case ELEM_ELLIPSE: return mrkpriv::plot_color_ellipse(d.colour, x, y, x2, y2, s, colour);
    default: return 0; // fills leave no trace in colour
    }
}

// A binary rendering into the byte image `im`: its pixels set to 1.
Drawing binary_drawing(Image *im, float sx, float sy)
{
    Drawing d; // the colour canvas is never read
    d.blends = false;
    d.binary = {im, nullptr, mrkpriv::kRgbLayout, {}};
    d.sx = sx, d.sy = sy;
    return d;
}

// A rendering into `im`, an image the module made: colour ones blend with the thread's
// coverage counts (prepared by mrkStartRendering), binary ones set pixels to 1.
Drawing drawing_into(Image *im, float sx, float sy)
{
    if (im->header->type != IMAGE_COLOR) return binary_drawing(im, sx, sy);
    Drawing d{};
    d.blends = true;
    mrkpriv::Coverage &coverage = mrkpriv::thread_coverage();
    d.colour = {im, mrkpriv::kRgbLayout, coverage.counts(), &coverage};
    d.sx = sx, d.sy = sy;
    return d;
}

} // namespace

bool mrkpriv::layout_of(int code, Layout *out)
{
    switch (code) {
    case MRK_RGB: *out = {3, 0, 1, 2}; return true;
    case MRK_BGR: *out = {3, 2, 1, 0}; return true;
    case MRK_RGBA: *out = {4, 0, 1, 2}; return true;
    case MRK_BGRA: *out = {4, 2, 1, 0}; return true;
    default: return false;
    }
}

Image *mrkpriv::coverage_image()
{
    return thread_coverage().image();
}

int mrkStartRendering(unsigned short type, float sx, float sy, int xbase, int ybase,
                      int width, int height)
{
    if (width <= 0 || height <= 0 || !(sx > 0) || !(sy > 0)) return -1;
    if (type != IMAGE_BINARY && type != IMAGE_COLOR) return -1;
    // The last column and row must have 32-bit coordinates too.
    if (int64_t{xbase} + width - 1 > INT32_MAX || int64_t{ybase} + height - 1 > INT32_MAX)
        return -1;
    if (type == IMAGE_BINARY) return 0;
    return mrkpriv::thread_coverage().prepare(xbase, ybase, width, height) ? 0 : -1;
}

signed char mrk_RenderElem_(PointListElem elem, Image *im, ImageHeader *header, float sx,
                            float sy)
{
    PK_ASSERT(elem != (PointListElem) NULL && im != (Image *) NULL &&
              header != (ImageHeader *) NULL);
    const unsigned short type = header->type;
    if (type != IMAGE_BINARY && type != IMAGE_COLOR) return -1;
    const unsigned char kind = elem->kind;
    if (kind < ELEM_POINT || kind > ELEM_FILL) return -1;
    if (type == IMAGE_BINARY) return draw(binary_drawing(im, sx, sy), *elem);
    const Drawing d = drawing_into(im, sx, sy);
    // Without coverage counts (no mrkStartRendering yet) no hit can be counted.
    if (d.colour.counts == nullptr) return 1;
    return draw(d, *elem);
}

Image *mrkRender(PointList mrk, unsigned short type, float sx, float sy,
                 const unsigned char *background, signed char *outside)
{
    PK_ASSERT(mrk != (PointList) NULL);
    signed char unused;
    if (outside == nullptr) outside = &unused;
    Image *im = start_image(mrk->xbase, mrk->ybase, mrk->width, mrk->height, type, sx, sy,
                            background, outside);
    if (im == nullptr) return nullptr;
    const Drawing d = drawing_into(im, sx, sy);
    // Every element is drawn, whatever the others reported.
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        if (draw(d, *static_cast<PointListElem>(liGet(ln))) != 0) *outside = 1;
    im->header->comment = strNewCopy(mrk->comment);
    return im;
}

Image *mrkLoadAndRender(FILE *fp, signed char isColor, unsigned short type, float sx,
                        float sy, const unsigned char *background, signed char *outside)
{
    PK_ASSERT(fp != (FILE *) NULL);
    signed char unused;
    if (outside == nullptr) outside = &unused;
    float x0, y0, w, h;
    if (magicGetFloat(fp, &x0) != 0 || magicGetFloat(fp, &y0) != 0 ||
        magicGetFloat(fp, &w) != 0 || magicGetFloat(fp, &h) != 0)
        return nullptr;
    String docstring = magicComment();
    Image *im = start_image(x0, y0, w, h, type, sx, sy, background, outside);
    if (im == nullptr) { // the comment went nowhere: release it
        strFree(docstring);
        return nullptr;
    }
    im->header->comment = docstring;

    // Every line is read into the same record and drawn at once.
    const Drawing d = drawing_into(im, sx, sy);
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, static_cast<unsigned char>(isColor), fp, &error) != nullptr)
        if (draw(d, elem) != 0) *outside = 1;
    if (error == 0) return im;
    im_Free_(im, im->header->type); // a malformed line: the half-drawn image goes, comment too
    return nullptr;
}

namespace {

// How a drawing reaches a caller's picture. Colour lists blend into a colour picture as
// into a background. Every other pairing draws what a binary rendering of the list draws,
// setting the picture's pixels (1, or the ink) as it goes; a list that may hold fills is
// also drawn into a mask of the picture's geometry, which the fills flood, so that the
// marks are the same whatever the picture holds (a fill floods the region the list's own
// outlines enclose). The mask's block is made lazily by the system, so it too costs the
// pixels drawn.
struct Onto {
    Drawing drawing;
    Image *mask = nullptr;
    signed char *outside = nullptr;
};

const unsigned char kDefaultInk[3] = {255, 0, 0};

// Whether a picture's last column and row have 32-bit coordinates.
bool geometry_fits(const ImageHeader *h)
{
    return h->width > 0 && h->height > 0 && int64_t{h->xbase} + h->width - 1 <= INT32_MAX &&
           int64_t{h->ybase} + h->height - 1 <= INT32_MAX;
}

// Checks the arguments and prepares the drawing: the coverage counts when blending, the
// mask when fills may come. -1 when refused or out of memory, with `im` untouched.
int begin_onto(Onto &o, bool isColor, bool mayFill, Image *im, float sx, float sy,
               const unsigned char *ink, const MrkOptions *options, signed char *outside)
{
    if (outside != nullptr) *outside = 0;
    o = Onto{};
    o.outside = outside;
    const MrkOptions defaults = MRK_OPTIONS_DEFAULT;
    if (options == nullptr) options = &defaults;
    if (im == nullptr || im->header == nullptr || im->rows == nullptr) return -1;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return -1;
    const ImageHeader *h = im->header;
    mrkpriv::Layout layout;
    if (!mrkpriv::layout_of(options->layout, &layout)) return -1;
    if (h->type == IMAGE_BINARY && options->layout != MRK_RGB) return -1;
    if (h->type != IMAGE_BINARY && h->type != IMAGE_COLOR) return -1;
    if (!geometry_fits(h)) return -1;
    Drawing &d = o.drawing;
    d.sx = sx, d.sy = sy;
    if (isColor && h->type == IMAGE_COLOR) {
        mrkpriv::Coverage &coverage = mrkpriv::thread_coverage();
        if (!coverage.prepare(h->xbase, h->ybase, h->width, h->height)) return -1;
        d.blends = true;
        d.colour = {im, layout, coverage.counts(), &coverage};
        return 0;
    }
    if (ink == nullptr) ink = kDefaultInk;
    if (mayFill) {
        o.mask = im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
        if (o.mask == nullptr) return -1;
    }
    d.blends = false;
    d.binary = {o.mask, im, layout, {ink[0], ink[1], ink[2]}};
    return 0;
}

void draw_onto(Onto &o, const PointListElemRec &elem)
{
    if (draw(o.drawing, elem) != 0 && o.outside != nullptr) *o.outside = 1;
}

void end_onto(Onto &o)
{
    if (o.mask != nullptr) im_Free_(o.mask, IMAGE_BINARY);
    o.mask = nullptr;
}

bool holds_fills(PointList mrk)
{
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        if (static_cast<PointListElem>(liGet(ln))->kind == ELEM_FILL) return true;
    return false;
}

} // namespace

int mrkRenderOntoWith(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                      const MrkOptions *options, signed char *outside)
{
    PK_ASSERT(mrk != (PointList) NULL);
    Onto o;
    const bool isColor = mrk->isColor != 0;
    // Colour lists blend and leave fills no trace: only other pairings flood.
    const bool mayFill = !(isColor && im != nullptr && im->header != nullptr &&
                           im->header->type == IMAGE_COLOR) &&
                         holds_fills(mrk);
    if (begin_onto(o, isColor, mayFill, im, sx, sy, ink, options, outside) != 0) return -1;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        draw_onto(o, *static_cast<PointListElem>(liGet(ln)));
    end_onto(o);
    return 0;
}

int mrkRenderOnto(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                  signed char *outside)
{
    return mrkRenderOntoWith(mrk, im, sx, sy, ink, nullptr, outside);
}

int mrkRenderStreamOntoWith(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                            const unsigned char *ink, const MrkOptions *options,
                            signed char *outside)
{
    PK_ASSERT(fp != (FILE *) NULL);
    Onto o;
    // A stream may bring a fill at any line: a drawing that may flood keeps its mask.
    if (begin_onto(o, isColor != 0, true, im, sx, sy, ink, options, outside) != 0) return -1;
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, isColor != 0 ? 1 : 0, fp, &error) != nullptr) draw_onto(o, elem);
    end_onto(o); // what was drawn before a bad line stays drawn
    return error == 0 ? 0 : -1;
}

int mrkRenderStreamOnto(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                        const unsigned char *ink, signed char *outside)
{
    return mrkRenderStreamOntoWith(fp, isColor, im, sx, sy, ink, nullptr, outside);
}
