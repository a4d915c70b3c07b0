// Drawing onto a caller's picture. The first ten bytes choose the picture (type, size up to
// 256 x 256, an origin near 0), the two scales and the ink; the rest is a point-list file
// whose header is read with mrkReadHeader and whose element lines are drawn onto a
// patterned picture by mrkRenderStreamOnto. Checks: the result and flag are in range; a
// refused call leaves the picture as it was; mask drawings only set pixels (1, or the ink);
// and when the same text loads as a list, mrkRenderOnto draws the same pixels, and so does
// mrkRenderOntoWith onto the picture in another byte layout. Inputs
// whose elements would cost more than the budget of render_work.h are skipped.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pointlist/mrk.h"
#include "render_work.h"

namespace {

const size_t kSettings = 10; // type, width, height, xbase, ybase, sx, sy, ink

unsigned short typeOf(uint8_t b)
{
    switch (b % 8) {
    case 0: return IMAGE_GRAY; // refused
    case 1: case 2: case 3: return IMAGE_BINARY;
    default: return IMAGE_COLOR;
    }
}

// A picture of `type` whose pixels are not all alike, so that kept pixels can be told.
Image *picture(unsigned short type, int width, int height, int xbase, int ybase)
{
    Image *im = im_NewOrWrap_(type, width, height, xbase, ybase, 0, 0, 0, 0);
    if (im == nullptr) return nullptr;
    const int bpp = type == IMAGE_COLOR ? 3 : 1;
    for (int y = ybase; y < ybase + height; y++)
        for (int x = xbase; x < xbase + width; x++)
            for (int c = 0; c < bpp; c++)
                im->rows[y][bpp * x + c] = type == IMAGE_BINARY
                                               ? static_cast<unsigned char>((x ^ y) & 1)
                                               : static_cast<unsigned char>(x * 5 + y * 3 + c * 70);
    return im;
}

bool samePixels(const Image *a, const Image *b)
{
    const ImageHeader *h = a->header;
    const size_t bytes = static_cast<size_t>(h->width) * (h->type == IMAGE_COLOR ? 3 : 1);
    const int bpp = h->type == IMAGE_COLOR ? 3 : 1;
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        if (std::memcmp(a->rows[y] + bpp * h->xbase, b->rows[y] + bpp * h->xbase, bytes) != 0)
            return false;
    return true;
}

// Whether every pixel of `after` is the one of `before` or, for a mask drawing, what a
// mask sets: 1 in a binary picture, the ink in a colour one.
bool onlyMaskSet(const Image *before, const Image *after, const unsigned char ink[3])
{
    const ImageHeader *h = before->header;
    const bool colour = h->type == IMAGE_COLOR;
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        for (int x = h->xbase; x < h->xbase + h->width; x++) {
            if (!colour) {
                if (after->rows[y][x] != before->rows[y][x] && after->rows[y][x] != 1) return false;
                continue;
            }
            const unsigned char *p = &after->rows[y][3 * x];
            if (std::memcmp(p, &before->rows[y][3 * x], 3) != 0 && std::memcmp(p, ink, 3) != 0)
                return false;
        }
    return true;
}

// The estimated cost of the element lines of `text` drawn into the picture.
bool tooCostly(const uint8_t *text, size_t size, unsigned short type, float sx, float sy,
               int width, int height, int xbase, int ybase)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), size, "r");
    if (fp == nullptr) return true;
    unsigned char isColor = 0;
    float x0, y0, w, h;
    double work = 0;
    if (mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr) == 0) {
        const double area = static_cast<double>(width) * height;
        const double hits = fuzzwork::hitsPerPixel(std::abs(xbase) + width, std::abs(ybase) + height);
        const unsigned short drawn = isColor && type == IMAGE_COLOR ? IMAGE_COLOR : IMAGE_BINARY;
        PointListElemRec elem = {};
        unsigned char error;
        while (work <= fuzzwork::kWorkBudget && mrkGetElem(&elem, isColor, fp, &error) != nullptr)
            work += fuzzwork::elemWork(elem, drawn, sx, sy, area, width + height, hits);
    }
    std::fclose(fp);
    return work > fuzzwork::kWorkBudget;
}

// Draws `mrk` onto the colour picture `before` laid out in another byte order (BGR, RGBA
// or BGRA, by `which`), with a fourth byte of its own: the colours must come out as `drawn`
// (the same drawing in red, green, blue) and the fourth byte unchanged.
void drawnInLayout(PointList mrk, const Image *before, const Image *drawn, int which, float sx,
                   float sy, const unsigned char ink[3], int result, signed char outside)
{
    static const int layouts[] = {MRK_BGR, MRK_RGBA, MRK_BGRA};
    const int layout = layouts[which % 3];
    const bool four = layout != MRK_BGR, bgr = layout != MRK_RGBA;
    const int step = four ? 4 : 3;
    const ImageHeader *h = before->header;
    const size_t stride = static_cast<size_t>(h->width) * step;
    unsigned char *bytes = static_cast<unsigned char *>(std::malloc(stride * h->height));
    unsigned char **table = static_cast<unsigned char **>(std::malloc(sizeof(unsigned char *) * h->height));
    if (bytes == nullptr || table == nullptr) std::abort();
    auto at = [&](int x, int y) { return bytes + size_t(y - h->ybase) * stride + size_t(x - h->xbase) * step; };
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        table[y - h->ybase] = bytes + size_t(y - h->ybase) * stride - static_cast<ptrdiff_t>(step) * h->xbase;
        for (int x = h->xbase; x < h->xbase + h->width; x++)
            for (int c = 0; c < 3; c++) {
                at(x, y)[bgr ? 2 - c : c] = before->rows[y][3 * x + c];
                if (four) at(x, y)[3] = static_cast<unsigned char>(x * 11 + y * 7);
            }
    }
    ImageHeader header = *h;
    header.comment = nullptr;
    Image im{table - h->ybase, &header};
    MrkOptions options = MRK_OPTIONS_DEFAULT;
    options.layout = layout;
    signed char flag = 7;
    if (mrkRenderOntoWith(mrk, &im, sx, sy, ink, &options, &flag) != result || flag != outside)
        std::abort();
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        for (int x = h->xbase; x < h->xbase + h->width; x++) {
            for (int c = 0; c < 3; c++)
                if (at(x, y)[bgr ? 2 - c : c] != drawn->rows[y][3 * x + c]) std::abort();
            if (four && at(x, y)[3] != static_cast<unsigned char>(x * 11 + y * 7)) std::abort();
        }
    std::free(table);
    std::free(bytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size <= kSettings) return 0;
    const unsigned short type = typeOf(data[0]);
    const int width = 1 + data[1], height = 1 + data[2];
    const int xbase = static_cast<int8_t>(data[3]), ybase = static_cast<int8_t>(data[4]);
    const float sx = fuzzwork::scaleOf(data[5]), sy = fuzzwork::scaleOf(data[6]);
    const unsigned char ink[3] = {data[7], data[8], data[9]};
    const uint8_t *text = data + kSettings;
    const size_t length = size - kSettings;
    if (tooCostly(text, length, type, sx, sy, width, height, xbase, ybase)) return 0;

    Image *before = picture(type, width, height, xbase, ybase);
    Image *im = picture(type, width, height, xbase, ybase);
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), length, "r");
    if (before == nullptr || im == nullptr || fp == nullptr) std::abort();
    unsigned char isColor = 0;
    float x0, y0, w, h;
    if (mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr) == 0) {
        signed char outside = 7;
        const int result =
            mrkRenderStreamOnto(fp, static_cast<signed char>(isColor), im, sx, sy, ink, &outside);
        if (result != 0 && result != -1) std::abort();
        if (outside != 0 && outside != 1) std::abort();
        const bool refused = type == IMAGE_GRAY || !(sx > 0) || !(sy > 0);
        if (refused && (result != -1 || outside != 0 || !samePixels(before, im))) std::abort();
        const bool masked = !(isColor && type == IMAGE_COLOR);
        if (masked && !onlyMaskSet(before, im, ink)) std::abort();

        // A list that loads from the same text draws the same pixels.
        FILE *again = fmemopen(const_cast<uint8_t *>(text), length, "r");
        PointList mrk = again == nullptr ? nullptr : mrkLoadF(again);
        if (mrk != nullptr) {
            Image *other = picture(type, width, height, xbase, ybase);
            signed char otherOutside = 7;
            if (mrkRenderOnto(mrk, other, sx, sy, ink, &otherOutside) != result) std::abort();
            if (otherOutside != outside || !samePixels(im, other)) std::abort();
            if (type == IMAGE_COLOR) drawnInLayout(mrk, before, im, data[0] >> 3, sx, sy, ink, result, outside);
            im_Free_(other, type);
            mrkFree(mrk);
        }
        if (again != nullptr) std::fclose(again);
    }
    std::fclose(fp);
    im_Free_(before, type);
    im_Free_(im, type);
    return 0;
}
