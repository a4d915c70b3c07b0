// Rendering driver: sizes a new image from a point list's header values and the scales,
// prepares the coverage counts of colour rendering, and hands every element to the binary
// or colour plotter of its kind. Drawing onto a caller's picture goes through the same
// plotters: colour lists blend into it, other drawings set its pixels as they go.
#include "platform/check.h"
#include "platform/magic.h"
#include "pointlist/bands_private.h"
#include "pointlist/draw_private.h"
#include "pointlist/mrk_private.h"
#include "pointlist/smooth_private.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace {

// What mrkRender and mrkLoadAndRender share once the header values are known: the flag
// is cleared, the arguments checked, the coverage image prepared and the new image made
// (colour ones filled with the background). NULL when refused or out of memory.
Image *start_image(float x0, float y0, float w, float h, unsigned short type, float sx,
                   float sy, const unsigned char *background, int threads, signed char *outside)
{
    const mrkpriv::Geometry g = mrkpriv::geometry_of(x0, y0, w, h, sx, sy);
    *outside = 0;
    if (!g.fits || g.width <= 0 || g.height <= 0) return nullptr;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return nullptr;
    if (type != IMAGE_BINARY && type != IMAGE_COLOR) return nullptr;
    if (type == IMAGE_COLOR && background == nullptr) return nullptr;
    // Threads draw in bands with counts of their own; one thread uses its coverage counts.
    const unsigned short prepared = threads > 1 ? IMAGE_BINARY : type;
    if (mrkStartRendering(prepared, sx, sy, g.xbase, g.ybase, g.width, g.height) != 0)
        return nullptr;
    Image *im = im_NewOrWrap_(type, g.width, g.height, g.xbase, g.ybase, 0, 0, 0, 0);
    if (im == nullptr || type == IMAGE_BINARY) return im; // a new image is all 0
    const unsigned char colour[3] = {background[0], background[1], background[2]};
    im_Init_(im, im->header, colour);
    return im;
}

// A binary rendering into the byte image `im`: its pixels set to 1.
mrkpriv::Drawing binary_drawing(Image *im, float sx, float sy)
{
    mrkpriv::Drawing d; // the colour canvas is never read
    d.blends = false;
    d.binary = {im, nullptr, mrkpriv::kRgbLayout, {}, nullptr, nullptr, nullptr};
    d.sx = sx, d.sy = sy;
    return d;
}

// A rendering into `im`, an image the module made: colour ones blend with the thread's
// coverage counts (prepared by mrkStartRendering; several threads bring their own),
// binary ones set pixels to 1.
mrkpriv::Drawing drawing_into(Image *im, float sx, float sy, int threads = 1)
{
    if (im->header->type != IMAGE_COLOR) return binary_drawing(im, sx, sy);
    mrkpriv::Drawing d{};
    d.blends = true;
    d.colour = {im, mrkpriv::kRgbLayout, nullptr, nullptr, nullptr};
    if (threads <= 1) {
        // Without the thread's counts (no memory for them) colour elements are refused.
        mrkpriv::Coverage *coverage = mrkpriv::thread_coverage();
        d.colour.counts = coverage == nullptr ? nullptr : coverage->counts();
        d.colour.coverage = coverage;
    }
    d.sx = sx, d.sy = sy;
    return d;
}

// The elements of one rendering drawn in list order: in the calling thread one by one,
// or, for several threads, gathered into chunks that bands of rows draw while the next
// chunk is gathered (the same bytes).
class Drawer {
public:
    // Draws into `d`'s images with `threads` threads. When the bands cannot be had (no
    // memory), the calling thread draws alone, with the same bytes.
    explicit Drawer(const mrkpriv::Drawing &d, int threads) : d_(d)
    {
        if (threads <= 1) return;
        if (d.blends && !mrkpriv::color_scratch_ready()) { // the calling thread draws too
            failed_ = true;
            return;
        }
        mrkpriv::Drawing banded = d;
        if (d.blends) banded.colour.counts = nullptr, banded.colour.coverage = nullptr;
        if (bands_.begin(banded, threads)) {
            banded_ = true;
        } else if (d.blends && d.colour.counts == nullptr) {
            failed_ = true; // colour with neither bands nor the thread's counts
        }
    }
    Drawer(const Drawer &) = delete;
    Drawer &operator=(const Drawer &) = delete;

    // Whether the drawing could not be made (no memory): nothing is drawn.
    bool failed() const { return failed_; }

    // Draws `e` after the elements before it; `kept`: `e` stays as it is until finish()
    // (an element of a list), so several threads need no copy of it.
    void add(const PointListElemRec &e, bool kept = false)
    {
        if (failed_) return;
        if (!banded_) {
            outside_ |= mrkpriv::draw(d_, e) != 0;
            return;
        }
        bands_.add(e, kept);
    }

    // Draws what is gathered; the outside flag of all elements so far.
    signed char finish() { return outside_ | (banded_ ? bands_.finish() : 0); }

private:
    mrkpriv::Drawing d_;
    mrkpriv::Bands bands_;
    bool banded_ = false, failed_ = false;
    signed char outside_ = 0;
};

// Every element of `mrk` drawn by `drawer` in list order, whatever the others reported.
void draw_list(PointList mrk, Drawer &drawer)
{
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        drawer.add(*static_cast<PointListElem>(liGet(ln)), true);
}

const MrkOptions kDefaults = MRK_OPTIONS_DEFAULT;

// Whether options can be taken: a layout, a thread count, a smooth factor and an
// opacity in range.
bool options_valid(const MrkOptions *o)
{
    mrkpriv::Layout layout;
    return mrkpriv::layout_of(o->layout, &layout) && o->threads >= 0 && o->smooth >= 0 &&
           o->smooth <= 8 && o->opacity >= 0 && o->opacity <= 1; // NaN fails
}

// Whether the options ask for more than an exact, opaque drawing.
bool smooth_mode(const MrkOptions *o)
{
    return o->smooth > 1 || o->opacity != 1;
}

// The list's elements in order; false when memory runs out.
bool elements_of(PointList mrk, std::vector<PointListElemRec> *out)
{
    try {
        out->reserve(size_t(std::max(liLen(mrk->elems), 0)));
        for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
            out->push_back(*static_cast<PointListElem>(liGet(ln)));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Reads the element lines of `fp` to its end; false when memory runs out. *error as
// mrkGetElem leaves it: what came before a malformed line is kept.
bool elements_read(FILE *fp, bool isColor, std::vector<PointListElemRec> *out,
                   unsigned char *error)
{
    PointListElemRec elem = {};
    *error = 0;
    try {
        while (mrkGetElem(&elem, isColor ? 1 : 0, fp, error) != nullptr) out->push_back(elem);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// A job for a smooth rendering with `options` of elements scaled by sx, sy into `out`.
mrkpriv::SmoothJob smooth_job(const MrkOptions *o, bool blends, float sx, float sy, Image *out)
{
    mrkpriv::SmoothJob job{};
    job.k = std::max(o->smooth, 1);
    job.opacity = mrkpriv::opacity_of(o->opacity);
    job.blends = blends;
    job.sx = sx, job.sy = sy;
    job.out = out;
    mrkpriv::layout_of(o->layout, &job.layout);
    job.maxPixels = o->maxPixels != 0 ? o->maxPixels : IMAGE_DEFAULT_MAX_PIXELS;
    return job;
}

// A smooth rendering into a new image (colour on `background`, binary as grey), with the
// list's comment or the stream's; NULL when refused or out of memory (`comment` then stays
// the caller's).
Image *smooth_new(const std::vector<PointListElemRec> &elems, float x0, float y0, float w,
                  float h, unsigned short type, float sx, float sy,
                  const unsigned char *background, const MrkOptions *o, signed char *outside)
{
    if (o->opacity != 1) return nullptr; // only over a picture
    Image *im = start_image(x0, y0, w, h, type, sx, sy, background, 2, outside);
    if (im == nullptr) return nullptr;
    if (type == IMAGE_BINARY) { // drawn black on white: a grey image of the same geometry
        const ImageHeader *g = im->header;
        Image *grey = im_NewOrWrap_(IMAGE_GRAY, g->width, g->height, g->xbase, g->ybase, 0, 0, 0, 0);
        im_Free_(im, type);
        if (grey == nullptr) return nullptr;
        im = grey;
    }
    mrkpriv::SmoothJob job = smooth_job(o, type == IMAGE_COLOR, sx, sy, im);
    job.grey = type == IMAGE_BINARY;
    if (background != nullptr) std::memcpy(job.background, background, 3);
    if (mrkpriv::smooth_render(job, elems.data(), elems.size(), outside) != 0) {
        im_Free_(im, im->header->type);
        return nullptr;
    }
    return im;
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
    Coverage *coverage = thread_coverage();
    return coverage == nullptr ? nullptr : coverage->image();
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
    mrkpriv::Coverage *coverage = mrkpriv::thread_coverage();
    if (coverage == nullptr || !mrkpriv::color_scratch_ready()) return -1;
    return coverage->prepare(xbase, ybase, width, height) ? 0 : -1;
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
    if (type == IMAGE_BINARY) return mrkpriv::draw(binary_drawing(im, sx, sy), *elem);
    const mrkpriv::Drawing d = drawing_into(im, sx, sy);
    // Without coverage counts (no mrkStartRendering yet) no hit can be counted.
    if (d.colour.counts == nullptr) return 1;
    return mrkpriv::draw(d, *elem);
}

Image *mrkRenderWith(PointList mrk, unsigned short type, float sx, float sy,
                     const unsigned char *background, const MrkOptions *options,
                     signed char *outside)
{
    PK_ASSERT(mrk != (PointList) NULL);
    signed char unused;
    if (outside == nullptr) outside = &unused;
    *outside = 0;
    if (options == nullptr) options = &kDefaults;
    if (!options_valid(options)) return nullptr;
    Image *im = nullptr;
    if (smooth_mode(options)) {
        std::vector<PointListElemRec> elems;
        if (!elements_of(mrk, &elems)) return nullptr;
        im = smooth_new(elems, mrk->xbase, mrk->ybase, mrk->width, mrk->height, type, sx, sy,
                        background, options, outside);
        if (im == nullptr) return nullptr;
    } else {
        im = start_image(mrk->xbase, mrk->ybase, mrk->width, mrk->height, type, sx, sy,
                         background, options->threads, outside);
        if (im == nullptr) return nullptr;
        Drawer drawer(drawing_into(im, sx, sy, options->threads), options->threads);
        if (drawer.failed()) {
            im_Free_(im, type);
            return nullptr;
        }
        draw_list(mrk, drawer);
        *outside = drawer.finish();
    }
    im->header->comment = strNewCopy(mrk->comment);
    if (im->header->comment == nullptr && strLen(mrk->comment) > 0) { // no memory
        im_Free_(im, im->header->type);
        return nullptr;
    }
    return im;
}

Image *mrkRender(PointList mrk, unsigned short type, float sx, float sy,
                 const unsigned char *background, signed char *outside)
{
    return mrkRenderWith(mrk, type, sx, sy, background, nullptr, outside);
}

Image *mrkLoadAndRenderWith(FILE *fp, signed char isColor, unsigned short type, float sx,
                            float sy, const unsigned char *background,
                            const MrkOptions *options, signed char *outside)
{
    PK_ASSERT(fp != (FILE *) NULL);
    signed char unused;
    if (outside == nullptr) outside = &unused;
    if (options == nullptr) options = &kDefaults;
    float x0, y0, w, h;
    if (magicGetFloat(fp, &x0) != 0 || magicGetFloat(fp, &y0) != 0 ||
        magicGetFloat(fp, &w) != 0 || magicGetFloat(fp, &h) != 0)
        return nullptr;
    String docstring = magicComment();
    if (magicCommentLost() || !options_valid(options)) { // cut short for want of memory
        strFree(docstring);
        return nullptr;
    }
    if (smooth_mode(options)) { // every element first: the fine grid is drawn band by band
        std::vector<PointListElemRec> elems;
        unsigned char error = 0;
        Image *im = nullptr;
        if (elements_read(fp, isColor != 0, &elems, &error) && error == 0)
            im = smooth_new(elems, x0, y0, w, h, type, sx, sy, background, options, outside);
        if (im == nullptr) {
            strFree(docstring);
            return nullptr;
        }
        im->header->comment = docstring;
        return im;
    }
    Image *im = start_image(x0, y0, w, h, type, sx, sy, background, options->threads, outside);
    if (im == nullptr) { // the comment went nowhere: release it
        strFree(docstring);
        return nullptr;
    }
    im->header->comment = docstring;
    Drawer drawer(drawing_into(im, sx, sy, options->threads), options->threads);
    if (drawer.failed()) {
        im_Free_(im, type);
        return nullptr;
    }

    // Every line is read into the same record and drawn (or gathered for the bands).
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, static_cast<unsigned char>(isColor), fp, &error) != nullptr)
        drawer.add(elem);
    *outside = drawer.finish();
    if (error == 0) return im;
    im_Free_(im, im->header->type); // a malformed line: the half-drawn image goes, comment too
    return nullptr;
}

Image *mrkLoadAndRender(FILE *fp, signed char isColor, unsigned short type, float sx,
                        float sy, const unsigned char *background, signed char *outside)
{
    return mrkLoadAndRenderWith(fp, isColor, type, sx, sy, background, nullptr, outside);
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
    mrkpriv::Drawing drawing;
    Image *mask = nullptr;
    signed char *outside = nullptr;
    int threads = 1;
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
    if (options == nullptr) options = &kDefaults;
    o.threads = options->threads;
    if (!options_valid(options)) return -1;
    if (im == nullptr || im->header == nullptr || im->rows == nullptr) return -1;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return -1;
    const ImageHeader *h = im->header;
    mrkpriv::Layout layout;
    if (!mrkpriv::layout_of(options->layout, &layout)) return -1;
    if (h->type == IMAGE_BINARY && options->layout != MRK_RGB) return -1;
    if (h->type != IMAGE_BINARY && h->type != IMAGE_COLOR) return -1;
    if (!geometry_fits(h)) return -1;
    mrkpriv::Drawing &d = o.drawing;
    d.sx = sx, d.sy = sy;
    if (isColor && h->type == IMAGE_COLOR) {
        if (!mrkpriv::color_scratch_ready()) return -1;
        d.blends = true;
        d.colour = {im, layout, nullptr, nullptr, nullptr};
        if (o.threads > 1) return 0; // the bands bring their own counts
        mrkpriv::Coverage *coverage = mrkpriv::thread_coverage();
        if (coverage == nullptr) return -1;
        if (!coverage->prepare(h->xbase, h->ybase, h->width, h->height)) return -1;
        d.colour.counts = coverage->counts(), d.colour.coverage = coverage;
        return 0;
    }
    if (ink == nullptr) ink = kDefaultInk;
    if (mayFill) {
        o.mask = im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
        if (o.mask == nullptr) return -1;
    }
    d.blends = false;
    d.binary = {o.mask, im, layout, {ink[0], ink[1], ink[2]}, nullptr, nullptr, nullptr};
    return 0;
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

namespace {

// A smooth drawing (or one with opacity) of `elems` onto the picture `im`, after the
// arguments are checked: -1 when refused (binary pictures cannot hold partial coverage)
// or out of memory, with the picture untouched.
int smooth_onto(const std::vector<PointListElemRec> &elems, bool isColor, Image *im, float sx,
                float sy, const unsigned char *ink, const MrkOptions *o, signed char *outside)
{
    if (outside != nullptr) *outside = 0;
    if (im == nullptr || im->header == nullptr || im->rows == nullptr) return -1;
    if (!(static_cast<double>(sx) > 0) || !(static_cast<double>(sy) > 0)) return -1;
    if (im->header->type != IMAGE_COLOR || !geometry_fits(im->header)) return -1;
    mrkpriv::SmoothJob job = smooth_job(o, isColor, sx, sy, im);
    job.onto = true;
    std::memcpy(job.ink, ink != nullptr ? ink : kDefaultInk, 3);
    signed char flag = 0;
    if (mrkpriv::smooth_render(job, elems.data(), elems.size(), &flag) != 0) return -1;
    if (outside != nullptr) *outside = flag;
    return 0;
}

} // namespace

int mrkRenderOntoWith(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                      const MrkOptions *options, signed char *outside)
{
    PK_ASSERT(mrk != (PointList) NULL);
    if (options != nullptr && options_valid(options) && smooth_mode(options)) {
        std::vector<PointListElemRec> elems;
        if (!elements_of(mrk, &elems)) return -1;
        return smooth_onto(elems, mrk->isColor != 0, im, sx, sy, ink, options, outside);
    }
    Onto o;
    const bool isColor = mrk->isColor != 0;
    // Colour lists blend and leave fills no trace: only other pairings flood.
    const bool mayFill = !(isColor && im != nullptr && im->header != nullptr &&
                           im->header->type == IMAGE_COLOR) &&
                         holds_fills(mrk);
    if (begin_onto(o, isColor, mayFill, im, sx, sy, ink, options, outside) != 0) return -1;
    Drawer drawer(o.drawing, o.threads);
    if (drawer.failed()) {
        end_onto(o);
        return -1;
    }
    draw_list(mrk, drawer);
    const signed char flag = drawer.finish();
    if (outside != nullptr) *outside = flag;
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
    if (options != nullptr && options_valid(options) && smooth_mode(options)) {
        // Every element first: the fine grid is drawn band by band. What came before a
        // malformed line is drawn.
        std::vector<PointListElemRec> elems;
        unsigned char error = 0;
        if (!elements_read(fp, isColor != 0, &elems, &error)) {
            if (outside != nullptr) *outside = 0;
            return -1;
        }
        const int result = smooth_onto(elems, isColor != 0, im, sx, sy, ink, options, outside);
        return error == 0 ? result : -1;
    }
    Onto o;
    // A stream may bring a fill at any line: a drawing that may flood keeps its mask.
    if (begin_onto(o, isColor != 0, true, im, sx, sy, ink, options, outside) != 0) return -1;
    Drawer drawer(o.drawing, o.threads);
    if (drawer.failed()) {
        end_onto(o);
        return -1;
    }
    PointListElemRec elem = {};
    unsigned char error = 0;
    while (mrkGetElem(&elem, isColor != 0 ? 1 : 0, fp, &error) != nullptr) drawer.add(elem);
    const signed char flag = drawer.finish();
    if (outside != nullptr) *outside = flag;
    end_onto(o); // what was drawn before a bad line stays drawn
    return error == 0 ? 0 : -1;
}

int mrkRenderStreamOnto(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                        const unsigned char *ink, signed char *outside)
{
    return mrkRenderStreamOntoWith(fp, isColor, im, sx, sy, ink, nullptr, outside);
}
