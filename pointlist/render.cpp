// Rendering driver: sizes a new image from a point list's header values and the scales,
// prepares the coverage image of colour rendering, and hands every element to the binary
// or colour plotter of its kind. Drawing onto a caller's image goes through the same
// plotters: colour lists blend into it, other drawings are made in a mask of its geometry
// and then set into it.
#include "platform/check.h"
#include "platform/magic.h"
#include "platform/thread_record_private.h"
#include "pointlist/mrk_private.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// The coverage image of colour rendering, one per thread: made by the thread's first
// colour rendering, cleared and reused by its next ones of the same geometry, replaced
// when the geometry changes, freed when the thread ends. A per-thread record
// (platform/thread_record_private.h): its first colour rendering makes it, and fails when
// it cannot.
struct Coverage {
    Image *image = nullptr;
    ~Coverage()
    {
        if (image != nullptr) im_Free_(image, image->header->type);
    }
};
using MyCoverage = threadrec::ThreadRecord<Coverage>;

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
bool drawable(unsigned char kind, unsigned short type, float x, float y, float x2, float y2,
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

} // namespace

Image *mrkpriv::coverage_image()
{
    Coverage *coverage = MyCoverage::find();
    return coverage == nullptr ? nullptr : coverage->image;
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
    Coverage *coverage = MyCoverage::get();
    if (coverage == nullptr || !mrkpriv::color_scratch_ready()) return -1;
    Image *&N_for_color = coverage->image;
    const ImageHeader *h = N_for_color == nullptr ? nullptr : N_for_color->header;
    if (h == nullptr || h->xbase != xbase || h->ybase != ybase || h->width != width ||
        h->height != height) {
        if (N_for_color != nullptr) im_Free_(N_for_color, N_for_color->header->type);
        N_for_color = nullptr;
        N_for_color = im_NewOrWrap_(IMAGE_GRAY, width, height, xbase, ybase, 0, 0, 0, 0);
        if (N_for_color == nullptr) return -1;
    }
    const unsigned char zero = 0;
    im_Init_(N_for_color, N_for_color->header, &zero);
    return 0;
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

    // The pen: sum and product in single precision, the halving in double.
    const float sum = sx + sy;
    const float product = sum * elem->size;
    const float s = static_cast<float>(static_cast<double>(product) / 2.0);
    const float x = sx * elem->x1, y = sy * elem->y1;
    // Points and fills leave x2, y2 unset: read them only for lines and ellipses.
    const bool twoPairs = kind == ELEM_LINE || kind == ELEM_ELLIPSE;
    const float x2 = twoPairs ? sx * elem->x2 : 0, y2 = twoPairs ? sy * elem->y2 : 0;
    if (!drawable(kind, type, x, y, x2, y2, s)) return 1;

    if (type == IMAGE_BINARY) {
        switch (kind) {
        case ELEM_POINT: return mrkpriv::plot_binary_point(im, x, y, s);
        case ELEM_LINE: return mrkpriv::plot_binary_line(im, x, y, x2, y2, s);
        case ELEM_ELLIPSE: return mrkpriv::plot_binary_ellipse(im, x, y, x2, y2, s);
        default: return mrkpriv::do_binary_fill(im, x, y);
        }
    }
    // Without a coverage image (no mrkStartRendering yet) no hit can be counted.
    Image *N_for_color = mrkpriv::coverage_image();
    if (N_for_color == nullptr) return 1;
    const mrkpriv::ColorTriple colour = {elem->red, elem->green, elem->blue};
    switch (kind) {
    case ELEM_POINT: return mrkpriv::plot_color_point(im, N_for_color, x, y, s, colour);
    case ELEM_LINE: return mrkpriv::plot_color_line(im, N_for_color, x, y, x2, y2, s, colour);
    case ELEM_ELLIPSE:
        return mrkpriv::plot_color_ellipse(im, N_for_color, x, y, x2, y2, s, colour);
    default: return mrkpriv::do_color_fill(im, N_for_color, x, y, colour);
    }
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
    // Every element is drawn, whatever the others reported.
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        if (mrk_RenderElem_(static_cast<PointListElem>(liGet(ln)), im, im->header, sx, sy) != 0)
            *outside = 1;
    im->header->comment = strNewCopy(mrk->comment);
    if (im->header->comment == nullptr && strLen(mrk->comment) > 0) { // no memory
        im_Free_(im, type);
        return nullptr;
    }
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
    if (magicCommentLost()) { // cut short for want of memory
        strFree(docstring);
        return nullptr;
    }
    Image *im = start_image(x0, y0, w, h, type, sx, sy, background, outside);
    if (im == nullptr) { // the comment went nowhere: release it
        strFree(docstring);
        return nullptr;
    }
    im->header->comment = docstring;

    // Every line is read into the same record and drawn at once.
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, static_cast<unsigned char>(isColor), fp, &error) != nullptr)
        if (mrk_RenderElem_(&elem, im, im->header, sx, sy) != 0) *outside = 1;
    if (error == 0) return im;
    im_Free_(im, im->header->type); // a malformed line: the half-drawn image goes, comment too
    return nullptr;
}

namespace {

// How a drawing reaches a caller's image: colour lists blend into a colour image as into
// a background; every other pairing is drawn as a binary rendering would draw it, in a
// mask of the image's geometry, and the mask's pixels are then set in the image. Drawing
// in a mask keeps the marks the same whatever the image holds (a fill floods the region
// the list's own outlines enclose).
struct Onto {
    Image *im;
    Image *mask;                // NULL when blending
    unsigned char ink[3];
    float sx, sy;
    signed char *outside;
};

const unsigned char kDefaultInk[3] = {255, 0, 0};

// Checks the arguments and prepares the drawing: the coverage image when blending, the
// mask otherwise. -1 when refused or out of memory, with `im` untouched.
int begin_onto(Onto &o, bool isColor, Image *im, float sx, float sy, const unsigned char *ink,
               signed char *outside)
{
    if (outside != nullptr) *outside = 0;
    o = Onto{im, nullptr, {}, sx, sy, outside};
    if (im == nullptr || im->header == nullptr || im->rows == nullptr) return -1;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return -1;
    const ImageHeader *h = im->header;
    if (h->type != IMAGE_BINARY && h->type != IMAGE_COLOR) return -1;
    if (isColor && h->type == IMAGE_COLOR)
        return mrkStartRendering(IMAGE_COLOR, sx, sy, h->xbase, h->ybase, h->width, h->height);
    if (ink == nullptr) ink = kDefaultInk;
    std::memcpy(o.ink, ink, 3);
    // The mask refuses a geometry beyond 32 bits as mrkStartRendering does.
    o.mask = im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
    return o.mask == nullptr ? -1 : 0;
}

void draw_onto(Onto &o, PointListElem elem)
{
    Image *target = o.mask != nullptr ? o.mask : o.im;
    if (mrk_RenderElem_(elem, target, target->header, o.sx, o.sy) != 0 && o.outside != nullptr)
        *o.outside = 1;
}

// Sets the mask's drawn pixels in the image: 1 in a binary image, the ink in a colour one.
void end_onto(Onto &o)
{
    if (o.mask == nullptr) return;
    const ImageHeader *h = o.im->header;
    const bool colour = h->type == IMAGE_COLOR;
    // 64-bit counters: the last row or column may be INT32_MAX.
    for (int64_t y = h->ybase; y < int64_t{h->ybase} + h->height; y++) {
        const unsigned char *drawn = o.mask->rows[y];
        unsigned char *row = o.im->rows[y];
        for (int64_t x = h->xbase; x < int64_t{h->xbase} + h->width; x++) {
            if (drawn[x] == 0) continue;
            if (colour) std::memcpy(row + 3 * x, o.ink, 3);
            else row[x] = 1;
        }
    }
    im_Free_(o.mask, IMAGE_BINARY);
    o.mask = nullptr;
}

} // namespace

int mrkRenderOnto(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                  signed char *outside)
{
    PK_ASSERT(mrk != (PointList) NULL);
    Onto o;
    if (begin_onto(o, mrk->isColor != 0, im, sx, sy, ink, outside) != 0) return -1;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        draw_onto(o, static_cast<PointListElem>(liGet(ln)));
    end_onto(o);
    return 0;
}

int mrkRenderStreamOnto(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                        const unsigned char *ink, signed char *outside)
{
    PK_ASSERT(fp != (FILE *) NULL);
    Onto o;
    if (begin_onto(o, isColor != 0, im, sx, sy, ink, outside) != 0) return -1;
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, isColor != 0 ? 1 : 0, fp, &error) != nullptr) draw_onto(o, &elem);
    end_onto(o); // what was drawn before a bad line stays drawn
    return error == 0 ? 0 : -1;
}
