/*
 * Tests the rendering of point lists. mrkRender draws an in-memory list into a new binary or
 * colour image. mrkLoadAndRender draws straight from a stream positioned after the magic word.
 * mrk_RenderElem_ draws one element into a given image and returns 0 when it lands inside, 1 when
 * part falls outside or the element is not drawn, and -1 for an unusable image type or kind.
 * Colour drawing also counts hits per pixel in a grey coverage image, kept between calls and
 * reached through coverage_image; mrkStartRendering sets it up, and several tests rely on the
 * order of renderings that build, reuse or replace it. Small helpers read images as '#'/'.' rows
 * or compare their pixel bytes, and the last tests check PNG and PPM output and the assertions on
 * null input.
 */
#include "platform/magic.h"
#include "pointlist/mrk_private.h"
#include "support/lists.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using mrkpriv::coverage_image;

// Distinct nonzero channels, so a colour pixel left as background can be told from a drawn one by
// memcmp; binary renderings start from 0 even when this is passed.
const unsigned char kBackground[3] = {10, 20, 30};

// mrkLoadAndRender on `text`, after the magic word read as a caller would.
Image *loadAndRender(const std::string &text, unsigned short type, float sx, float sy,
                     signed char *outside)
{
    // fmemopen reads the caller's string in place, so `text` must outlive the stream; the
    // const_cast only satisfies its char * parameter, since mode "r" does not write.
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    String word = nullptr;
    // magicStart comes before magicGetString, which consumes the word so mrkLoadAndRender starts
    // at the header numbers. EXPECT rather than ASSERT, because gtest's ASSERT macros only work in
    // functions returning void.
    EXPECT_EQ(magicStart(), 0);
    EXPECT_EQ(magicGetString(fp, &word), 0);
    // Only "CMRK" selects a colour list; "MRK" or any other word gives 0.
    const signed char isColor = std::strcmp(strGet(word), "CMRK") == 0;
    // The caller owns the result, which is null when loading or rendering fails; the word and the
    // stream are released on both paths.
    Image *im = mrkLoadAndRender(fp, isColor, type, sx, sy, kBackground, outside);
    strFree(word);
    std::fclose(fp);
    return im;
}

// Rows of a binary or grey image as text: '#' for nonzero, '.' for 0.
std::vector<std::string> art(const Image *im)
{
    // Rows are indexed by absolute coordinates, so the loops run from the header's bases rather
    // than from 0, reading one byte per pixel.
    const ImageHeader *h = im->header;
    std::vector<std::string> out;
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        std::string row;
        for (int x = h->xbase; x < h->xbase + h->width; x++) row += im->rows[y][x] ? '#' : '.';
        out.push_back(row);
    }
    return out;
}

bool samePixels(const Image *a, const Image *b)
{
    const ImageHeader *h = a->header;
    // Colour pixels take 3 bytes, so both the start offset and the length scale by bpp; only the
    // rectangle of a's header is compared, so b must cover at least that area.
    const int bpp = h->type == IMAGE_COLOR ? 3 : 1;
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        if (std::memcmp(a->rows[y] + bpp * h->xbase, b->rows[y] + bpp * h->xbase,
                        static_cast<size_t>(bpp) * h->width) != 0)
            return false;
    return true;
}

void freeImage(Image *im)
{
    // im_Free_ needs the type from the header; the null check lets a failed rendering's result be
    // passed straight in.
    if (im != nullptr) im_Free_(im, im->header->type);
}

// ---- geometry ----

TEST(Render, ImageGeometryFromHeaderAndScales) {
    // Origins are x0*sx and y0*sy rounded half away from zero, sizes w*sx and h*sy rounded up: in
    // the first case -1.25*2 = -2.5 gives -3, 1.25*2 = 2.5 gives 3 and 2.6*2 = 5.2 gives 6; in the
    // fourth -0.4 gives 0, 0.49*3 = 1.47 gives 1 and 4*3 = 12.
    struct Case { float x0, y0, w, h, sx, sy; int xbase, ybase, width, height; } const cases[] = {
        {-1.25f, 1.25f, 2.6f, 1, 2, 2, -3, 3, 6, 2}, // origins round half away from zero
        {-1.25f, 1.25f, 2.5f, 1, 2, 2, -3, 3, 5, 2}, // sizes round up
        {0, 0, 0.3f, 0.3f, 1, 1, 0, 0, 1, 1},
        {-0.4f, 0.49f, 10, 4, 1, 3, 0, 1, 10, 12},
        {100, -100, 1, 1, 0.5f, 0.25f, 50, -25, 1, 1},
    };
    for (auto const &c : cases) {
        // An empty plain list: nothing can fall outside, so the sentinel 7 in the flag must be
        // overwritten with 0, and a binary rendering needs no background.
        PointList mrk = mrkNew(0, c.x0, c.y0, c.w, c.h, nullptr);
        signed char outside = 7;
        Image *im = mrkRender(mrk, IMAGE_BINARY, c.sx, c.sy, nullptr, &outside);
        ASSERT_NE(im, nullptr) << c.x0 << " " << c.w;
        EXPECT_EQ(im->header->xbase, c.xbase);
        EXPECT_EQ(im->header->ybase, c.ybase);
        EXPECT_EQ(im->header->width, c.width);
        EXPECT_EQ(im->header->height, c.height);
        EXPECT_EQ(outside, 0);
        freeImage(im);
        mrkFree(mrk);
    }
}

TEST(Render, RefusedArgumentsGiveNullAndClearTheFlag) {
    struct Case { const char *why; float x0, y0, w, h; unsigned short type; float sx, sy; }
    // 2147483520 is 2^31 - 128, held exactly by a float, so that origin fits in an int; a height
    // of 200 pushes the last row past 2147483647. Likewise 2e9 + 2e9 puts the last column near
    // 4e9.
    const cases[] = {
        {"width rounds to 0", 0, 0, 1e-30f, 1, IMAGE_COLOR, 1e-30f, 1},
        {"sx is 0", 0, 0, 1, 1, IMAGE_COLOR, 0, 1},
        {"sy is negative", 0, 0, 1, 1, IMAGE_COLOR, 1, -1},
        {"sx is NaN", 0, 0, 1, 1, IMAGE_COLOR, NAN, 1},
        {"sy is infinite", 0, 0, 1, 1, IMAGE_COLOR, 1, INFINITY},
        {"grey type", 0, 0, 1, 1, IMAGE_GRAY, 1, 1},
        {"unknown type", 0, 0, 1, 1, 5, 1, 1},
        {"origin beyond 32 bits", 3e9f, 0, 1, 1, IMAGE_COLOR, 1, 1},
        {"negative origin beyond 32 bits", 0, -3e9f, 1, 1, IMAGE_COLOR, 1, 1},
        {"size beyond 32 bits", 0, 0, 1, 1, IMAGE_COLOR, 1, 3e9f},
        {"last column beyond 32 bits", 2e9f, 0, 2e9f, 1, IMAGE_COLOR, 1, 1},
        {"last row beyond 32 bits", 0, 2147483520, 1, 200, IMAGE_BINARY, 1, 1},
    };
    // A coverage image from an earlier colour rendering stays as it was.
    PointList first = mrkNew(1, 0, 0, 3, 3, nullptr);
    // This colour rendering leaves a 3-pixel-wide coverage image behind; every refused call below
    // must neither replace nor resize it.
    freeImage(mrkRender(first, IMAGE_COLOR, 1, 1, kBackground, nullptr));
    mrkFree(first);
    Image *coverage = coverage_image();
    ASSERT_NE(coverage, nullptr);
    for (auto const &c : cases) {
        // mrkNew accepts even the out-of-range headers; the refusal comes only from mrkRender.
        PointList mrk = mrkNew(1, c.x0, c.y0, c.w, c.h, nullptr);
        ASSERT_NE(mrk, nullptr) << c.why;
        signed char outside = 7;
        EXPECT_EQ(mrkRender(mrk, c.type, c.sx, c.sy, kBackground, &outside), nullptr) << c.why;
        // Even on refusal the flag is written, from 7 to 0.
        EXPECT_EQ(outside, 0) << c.why;
        EXPECT_EQ(coverage_image(), coverage) << c.why;
        EXPECT_EQ(coverage->header->width, 3) << c.why;
        mrkFree(mrk);
    }
    // A colour rendering needs its background.
    PointList mrk = mrkNew(1, 0, 0, 1, 1, nullptr);
    EXPECT_EQ(mrkRender(mrk, IMAGE_COLOR, 1, 1, nullptr, nullptr), nullptr);
    mrkFree(mrk);
    // mrkStartRendering checks geometry for binary too: an xbase of 2147483647 with width 2 puts
    // the last column at 2147483648, past int range, so -1.
    EXPECT_EQ(mrkStartRendering(IMAGE_BINARY, 1, 1, 2147483647, 0, 2, 1), -1);
}

TEST(Render, EmptyListGivesBackgroundAndCopiesTheComment) {
    PointList mrk = mrkNew(0, 0, 0, 4, 3, strMake("made in a test"));
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        signed char outside = 7;
        Image *im = mrkRender(mrk, type, 1, 1, kBackground, &outside);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(im->header->type, type);
        EXPECT_STREQ(strGet(im->header->comment), "made in a test");
        EXPECT_NE(im->header->comment, mrk->comment); // a copy, freed with the image
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 4; x++) {
                // Binary pixels are 0 whatever background is passed; colour pixels hold the 3
                // background bytes.
                if (type == IMAGE_BINARY) EXPECT_EQ(im->rows[y][x], 0);
                else EXPECT_EQ(std::memcmp(&im->rows[y][3 * x], kBackground, 3), 0);
            }
        freeImage(im);
    }
    PointList bare = mrkNew(0, 0, 0, 4, 3, nullptr);
    Image *im = mrkRender(bare, IMAGE_BINARY, 1, 1, nullptr, nullptr); // no flag wanted
    ASSERT_NE(im, nullptr);
    // Without a list comment the header's comment stays null.
    EXPECT_EQ(im->header->comment, nullptr);
    freeImage(im);
    mrkFree(bare);
    mrkFree(mrk);
}

// ---- elements ----

TEST(Render, BinaryElementsInListOrder) {
    // The fill comes after the line that bounds it, so it floods only the lower part.
    PointList mrk = listFrom("MRK 0 0 5 5\n#\n"
                             "l 0 2 4.5 2\n"
                             "f 1 4\n"
                             "1.5p 3.5 0.5\n"); // pen (2 + 2) * 1.5 / 2 = 3 at (7, 1)
    signed char outside = 7;
    Image *im = mrkRender(mrk, IMAGE_BINARY, 2, 2, nullptr, &outside);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(outside, 0);
    // At scale 2 the line runs along row 4 across all 10 columns. The fill, seeded at (2, 8),
    // floods rows 5 to 9 and stops at the line, so row 3 stays empty. The pen-3 point covers
    // columns 6 to 8 of rows 0 to 2.
    EXPECT_EQ(art(im), (std::vector<std::string>{
                           "......###.",
                           "......###.",
                           "......###.",
                           "..........",
                           "##########",
                           "##########",
                           "##########",
                           "##########",
                           "##########",
                           "##########"}));
    freeImage(im);
    mrkFree(mrk);
}

TEST(Render, FlagRisesForOutsideAndUnsupportedButDrawingGoesOn) {
    PointList mrk = listFrom("MRK 0 0 4 1\n#\np 0 0\np 9 0\np 3 0\n");
    // An element kind that only a record built by hand can hold.
    PointListElem odd = static_cast<PointListElem>(liGet(liNext(liFirst(mrk->elems))));
    struct Case { const char *why; float x; unsigned char kind; const char *row; } const cases[] = {
        {"all inside", 1, ELEM_POINT, "##.#"},
        {"one outside", 9, ELEM_POINT, "#..#"},
        {"kind 9", 1, 9, "#..#"},
    };
    for (auto const &c : cases) {
        odd->x1 = c.x;
        odd->kind = c.kind;
        signed char outside = 7;
        Image *im = mrkRender(mrk, IMAGE_BINARY, 1, 1, nullptr, &outside);
        // An unknown kind raises the flag just as a point outside does, and in both cases the
        // third point, at x 3, is still drawn.
        EXPECT_EQ(outside, std::string(c.why) != "all inside") << c.why;
        EXPECT_EQ(art(im)[0], c.row) << c.why;
        freeImage(im);
    }
    // The kind is put back to a point before the list is freed.
    odd->kind = ELEM_POINT;
    mrkFree(mrk);
}

TEST(Render, RenderElemResults) {
    Image *grey = im_NewOrWrap_(IMAGE_GRAY, 3, 3, 0, 0, 0, 0, 0, 0);
    Image *bin = im_NewOrWrap_(IMAGE_BINARY, 3, 3, 0, 0, 0, 0, 0, 0);
    PointListElemRec elem = {ELEM_POINT, 255, 255, 255, 0, 1, 1, 0, 0};
    // -1 comes back for an image this cannot draw into (grey) or an unknown kind, 0 when
    // everything lands inside, and 1 when part of the element falls outside.
    EXPECT_EQ(mrk_RenderElem_(&elem, grey, grey->header, 1, 1), -1); // image type
    EXPECT_EQ(mrk_RenderElem_(&elem, bin, bin->header, 1, 1), 0);
    elem.kind = 0;
    EXPECT_EQ(mrk_RenderElem_(&elem, bin, bin->header, 1, 1), -1);
    elem.kind = ELEM_FILL;
    elem.x1 = 5;
    EXPECT_EQ(mrk_RenderElem_(&elem, bin, bin->header, 1, 1), 1); // seed outside
    elem.kind = ELEM_POINT;
    // A pen of 3 centred at x 2 reaches column 3, one past the 3-wide image, so part is clipped
    // and 1 comes back.
    elem.size = 3;
    elem.x1 = 2;
    EXPECT_EQ(mrk_RenderElem_(&elem, bin, bin->header, 1, 1), 1); // disc over the edge
    freeImage(grey);
    freeImage(bin);
}

TEST(Render, ColourBlendsOverTheBackgroundAndCounts) {
    PointList mrk = listFrom("CMRK 0 0 5 5\n#\n1p 2 2 0xc86432\nf 1 1 0xffffff\n");
    signed char outside = 7;
    // The fill at (1, 1) draws nothing in a colour rendering, yet it is not counted as outside:
    // the flag stays 0.
    Image *im = mrkRender(mrk, IMAGE_COLOR, 1, 1, kBackground, &outside);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(outside, 0);
    // The grey image of per-pixel hit counts left by the colour rendering just made.
    Image *counts = coverage_image();
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) {
            const unsigned char *p = &im->rows[y][3 * x];
            if (x == 2 && y == 2) { // pen 1: five hits of (200, 100, 50)
                EXPECT_EQ(p[0], 202);
                EXPECT_EQ(p[1], 100);
                EXPECT_EQ(p[2], 50);
                EXPECT_EQ(counts->rows[y][x], 5);
            } else { // the fill leaves no trace
                EXPECT_EQ(std::memcmp(p, kBackground, 3), 0) << x << "," << y;
                EXPECT_EQ(counts->rows[y][x], 0);
            }
        }
    freeImage(im);
    mrkFree(mrk);
}

// ---- the coverage image ----

TEST(Render, CoverageImageIsReusedClearedAndReplaced) {
    PointList mrk = listFrom("CMRK 0 0 6 4\n#\n3p 2 2 0xff0000\n");
    freeImage(mrkRender(mrk, IMAGE_COLOR, 1, 1, kBackground, nullptr));
    Image *first = coverage_image();
    ASSERT_NE(first, nullptr);
    // A pen-3 disc hits its centre 5 times and the corner pixel (1, 1) once.
    EXPECT_EQ(first->rows[2][2], 5);

    // Same geometry: the same image, cleared before drawing, so the counts do not add up.
    freeImage(mrkRender(mrk, IMAGE_COLOR, 1, 1, kBackground, nullptr));
    EXPECT_EQ(coverage_image(), first);
    EXPECT_EQ(first->rows[2][2], 5);
    EXPECT_EQ(first->rows[1][1], 1);

    // Binary rendering leaves it alone.
    freeImage(mrkRender(mrk, IMAGE_BINARY, 1, 1, nullptr, nullptr));
    EXPECT_EQ(coverage_image(), first);
    EXPECT_EQ(first->rows[2][2], 5);

    // Another geometry replaces it.
    freeImage(mrkRender(mrk, IMAGE_COLOR, 2, 1, kBackground, nullptr));
    Image *second = coverage_image();
    ASSERT_NE(second, nullptr);
    // Scale 2 doubles the 6-wide header to 12 columns; the height stays 4 at sy 1.
    EXPECT_EQ(second->header->width, 12);
    EXPECT_EQ(second->header->height, 4);
    EXPECT_EQ(second->header->type, IMAGE_GRAY);

    // mrkStartRendering alone clears it too.
    EXPECT_EQ(mrkStartRendering(IMAGE_COLOR, 2, 1, 0, 0, 12, 4), 0);
    EXPECT_EQ(coverage_image(), second);
    EXPECT_EQ(second->rows[2][4], 0);
    EXPECT_EQ(mrkStartRendering(IMAGE_COLOR, 0, 1, 0, 0, 12, 4), -1);
    EXPECT_EQ(mrkStartRendering(IMAGE_GRAY, 1, 1, 0, 0, 12, 4), -1);
    EXPECT_EQ(mrkStartRendering(IMAGE_BINARY, 1, 1, 0, 0, 12, 4), 0);
    mrkFree(mrk);
}

TEST(Render, ColourImageLargerThanTheCoverageImage) {
    // The coverage image covers x 0..3; the colour image 0..7. Hits beyond x 3 are
    // skipped and reported.
    ASSERT_EQ(mrkStartRendering(IMAGE_COLOR, 1, 1, 0, 0, 4, 1), 0);
    Image *im = im_NewOrWrap_(IMAGE_COLOR, 8, 1, 0, 0, 0, 0, 0, 0);
    PointListElemRec line = {ELEM_LINE, 255, 0, 0, 0, 0, 0, 7, 0};
    EXPECT_EQ(mrk_RenderElem_(&line, im, im->header, 1, 1), 1);
    // Red stays 0 beyond x 3, so those hits were skipped, and the 1 returned reports them as
    // outside.
    for (int x = 0; x < 8; x++) EXPECT_EQ(im->rows[0][3 * x], x < 4 ? 255 : 0) << x;
    freeImage(im);
}

// ---- elements the plotters cannot take ----

TEST(Render, NonFiniteAndHugeElementsAreNotDrawn) {
    const float inf = INFINITY, nan = NAN, big = 16777216.0f; // 2^24
    struct Case { const char *why; PointListElemRec elem; } const cases[] = {
        {"NaN x", {ELEM_POINT, 9, 9, 9, 0, nan, 1, 0, 0}},
        {"infinite y", {ELEM_POINT, 9, 9, 9, 0, 1, -inf, 0, 0}},
        {"NaN pen", {ELEM_POINT, 9, 9, 9, nan, 1, 1, 0, 0}},
        {"infinite pen", {ELEM_LINE, 9, 9, 9, inf, 1, 1, 2, 2}},
        {"point at 2^24", {ELEM_POINT, 9, 9, 9, 0, big, 1, 0, 0}},
        {"line end at -2^24", {ELEM_LINE, 9, 9, 9, 0, 1, 1, 2, -big}},
        {"line end NaN", {ELEM_LINE, 9, 9, 9, 0, 1, 1, nan, 2}},
        {"ellipse radius 2^24", {ELEM_ELLIPSE, 9, 9, 9, 0, 1, 1, big, 1}},
        {"ellipse radius infinite", {ELEM_ELLIPSE, 9, 9, 9, 0, 1, 1, 1, -inf}},
        {"fill seed NaN", {ELEM_FILL, 9, 9, 9, 0, nan, 1, 0, 0}},
        {"fill seed beyond 2^24", {ELEM_FILL, 9, 9, 9, 0, 1, 1e30f, 0, 0}},
    };
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        // One coverage image of the same 4x4 geometry serves every case of the type.
        ASSERT_EQ(mrkStartRendering(type, 1, 1, 0, 0, 4, 4), 0);
        for (auto const &c : cases) {
            Image *im = im_NewOrWrap_(type, 4, 4, 0, 0, 0, 0, 0, 0);
            PointListElemRec elem = c.elem;
            // Each of these reports 1, as for an element outside, and the byte comparison with a
            // fresh image shows nothing was drawn.
            EXPECT_EQ(mrk_RenderElem_(&elem, im, im->header, 1, 1), 1) << c.why;
            Image *blank = im_NewOrWrap_(type, 4, 4, 0, 0, 0, 0, 0, 0);
            EXPECT_TRUE(samePixels(im, blank)) << c.why;
            freeImage(blank);
            freeImage(im);
        }
    }
    // Scaling can make finite values infinite.
    Image *im = im_NewOrWrap_(IMAGE_BINARY, 4, 4, 0, 0, 0, 0, 0, 0);
    // Pen 3e38 is finite, but scaled by (2 + 2) / 2 it becomes 6e38, past the float maximum of
    // about 3.4e38. It is not drawn, whereas a finite pen that large would have covered row 1.
    PointListElemRec elem = {ELEM_POINT, 9, 9, 9, 3e38f, 1, 1, 0, 0};
    EXPECT_EQ(mrk_RenderElem_(&elem, im, im->header, 2, 2), 1); // pen overflows
    EXPECT_EQ(art(im)[1], "....");
    freeImage(im);
}

// One element drawn into an image around x0..x0+15, y0..y0+15.
signed char drawNear(unsigned short type, float x0, float y0, PointListElemRec elem,
                     int *drawn)
{
    // Bases are x0 and y0 truncated toward zero; the values near 2^23 and 2^24 used here are whole
    // numbers, so the cast is exact.
    const int xb = static_cast<int>(x0), yb = static_cast<int>(y0);
    // The coverage image gets the same 16x16 geometry, which colour drawing needs.
    EXPECT_EQ(mrkStartRendering(type, 1, 1, xb, yb, 16, 16), 0);
    Image *im = im_NewOrWrap_(type, 16, 16, xb, yb, 0, 0, 0, 0);
    const signed char r = mrk_RenderElem_(&elem, im, im->header, 1, 1);
    *drawn = 0;
    const int bpp = type == IMAGE_COLOR ? 3 : 1;
    for (int y = yb; y < yb + 16; y++)
        for (int x = bpp * xb; x < bpp * (xb + 16); x++) *drawn += im->rows[y][x] != 0;
    freeImage(im);
    return r;
}

TEST(Render, SteppingThresholds) {
    // Half-pixel steps stop advancing at 2^23 (8388608 + 0.5 rounds back to 8388608); a
    // binary line is refused when an end on its walked axis reaches that magnitude.
    const float b = 8388608.0f, c = 16777216.0f;
    // result is mrk_RenderElem_'s return: 0 when drawn inside, 1 when not drawn.
    struct Case {
        const char *why;
        unsigned short type;
        float x0, y0;
        PointListElemRec elem;
        signed char result;
    } const cases[] = {
        {"binary x walk below 2^23", IMAGE_BINARY, b - 8, 0, {ELEM_LINE, 1, 1, 1, 0, b - 8, 1, b - 0.5f, 1}, 0},
        {"binary x walk to 2^23", IMAGE_BINARY, b - 8, 0, {ELEM_LINE, 1, 1, 1, 0, b - 8, 1, b, 1}, 1},
        {"binary y walk from -2^23", IMAGE_BINARY, 0, -b, {ELEM_LINE, 1, 1, 1, 0, 1, -b, 1, -b + 8}, 1},
        {"binary y walk below", IMAGE_BINARY, 0, -b + 1, {ELEM_LINE, 1, 1, 1, 0, 1, -b + 1, 1, -b + 8}, 0},
        // A coordinate that is not walked may go up to 2^24.
        {"binary x walk, y near 2^24", IMAGE_BINARY, 0, c - 8, {ELEM_LINE, 1, 1, 1, 0, 1, c - 2, 9, c - 2}, 0},
        // Whole-pixel steps of colour lines stop advancing at 2^24.
        {"colour x walk to 2^24 - 1", IMAGE_COLOR, c - 8, 0, {ELEM_LINE, 1, 1, 1, 0, c - 8, 1, c - 1, 1}, 0},
        {"colour x walk to 2^24", IMAGE_COLOR, c - 8, 0, {ELEM_LINE, 1, 1, 1, 0, c - 8, 1, c, 1}, 1},
        {"binary point just below 2^24", IMAGE_BINARY, c - 8, 0, {ELEM_POINT, 1, 1, 1, 0, c - 1, 1, 0, 0}, 0},
        {"colour point at 2^24", IMAGE_COLOR, c - 8, 0, {ELEM_POINT, 1, 1, 1, 0, c, 1, 0, 0}, 1},
        {"ellipse centre near 2^24", IMAGE_BINARY, c - 8, 0, {ELEM_ELLIPSE, 1, 1, 1, 0, c - 4, 4, 2, 2}, 0},
    };
    for (auto const &k : cases) {
        int drawn = 0;
        EXPECT_EQ(drawNear(k.type, k.x0, k.y0, k.elem, &drawn), k.result) << k.why;
        // An element that is not drawn leaves no pixel at all, and one that is drawn leaves at
        // least one byte.
        EXPECT_EQ(drawn > 0, k.result == 0) << k.why;
    }
}

// The ellipse's angle loop advances only while its step exceeds half the spacing of
// floats in [1, 2), 2^-24; the first semi-axis whose step does not is 2^24 itself, which
// the driver refuses with every other coordinate of that size.
TEST(Render, EllipseStepStopsAdvancingAt2To24) {
    // n is the number of angle steps for semi-axis m: the constant divided by atan2(1, m), plus 1,
    // truncated. The step is the float constant divided by n. As atan2(1, m) is about 1/m for
    // large m, the step shrinks toward 2^-24 near m = 2^24.
    auto step = [](float m) {
        const int n = static_cast<int>(1.5707963705062866 / std::atan2(1.0, double{m}) + 1.0);
        return 1.5707964f / static_cast<float>(n);
    };
    const float half = std::ldexp(1.0f, -24);
    EXPECT_GT(step(16777215.0f), half);
    EXPECT_LE(step(16777216.0f), half);
    // 1.5 lies in [1, 2), where floats are 2^-23 apart. A step of at most half that rounds back to
    // 1.5, since a tie goes to the even neighbour and 1.5 is even there.
    const float t = 1.5f;
    EXPECT_GT(t + step(16777215.0f), t);
    EXPECT_EQ(t + step(16777216.0f), t);
}

TEST(Render, HugePenCoversTheImage) {
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        // The 1e30 pen stays finite at scale 1, so the disc is drawn, clipped to the 16x16 image,
        // and 1 reports the part outside.
        PointListElemRec elem = {ELEM_POINT, 200, 0, 0, 1e30f, 3, 3, 0, 0};
        int drawn = 0;
        EXPECT_EQ(drawNear(type, 0, 0, elem, &drawn), 1);
        EXPECT_EQ(drawn, 256); // every pixel (of colour images: its red byte)
    }
}

// ---- streams ----

TEST(LoadAndRender, DrawsWhatTheLoadedListDraws) {
    // The point at (30, 30) lies beyond the 12x8 header area starting at (-1, -1), even after
    // scaling, and is what raises the flag on both paths.
    const std::string text = "CMRK -1 -1 12 8\n#first line\n#second\n\n"
                             "2l 0 0 10 5 0xff0000\n"
                             "e 5 3 3 2 0x00ff00\n"
                             "1.5p 9 1 0x0000ff\n"
                             "p 30 30 0xffffff\n"; // outside
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        signed char outside = 7;
        Image *streamed = loadAndRender(text, type, 1.5f, 2, &outside);
        ASSERT_NE(streamed, nullptr);
        EXPECT_EQ(outside, 1);
        // Comment lines lose their '#' and are joined by a newline, with none after the last.
        EXPECT_STREQ(strGet(streamed->header->comment), "first line\nsecond");
        // listFrom parses the same text, magic word included, so the streamed and listed paths can
        // be compared byte for byte.
        PointList mrk = listFrom(text);
        Image *listed = mrkRender(mrk, type, 1.5f, 2, kBackground, nullptr);
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(streamed->header->width, listed->header->width);
        EXPECT_EQ(streamed->header->xbase, listed->header->xbase);
        EXPECT_TRUE(samePixels(streamed, listed)) << "type " << type;
        freeImage(listed);
        freeImage(streamed);
        mrkFree(mrk);
    }
}

TEST(LoadAndRender, StreamEndingAfterTheHeader) {
    signed char outside = 7;
    Image *im = loadAndRender("MRK 0 0 3 2\n# just a comment\n", IMAGE_BINARY, 1, 1, &outside);
    ASSERT_NE(im, nullptr);
    EXPECT_EQ(outside, 0);
    // Everything after '#' is kept, the leading space included.
    EXPECT_STREQ(strGet(im->header->comment), " just a comment");
    // With no element lines, the 3x2 binary image stays all zero.
    EXPECT_EQ(art(im), (std::vector<std::string>{"...", "..."}));
    freeImage(im);
}

TEST(LoadAndRender, FailuresGiveNullAndKeepNothing) {
    struct Case { const char *why; const char *text; unsigned short type; signed char flag; }
    const cases[] = {
        // Header numbers that cannot be read leave the flag alone.
        {"missing height", "MRK 0 0 3\n", IMAGE_BINARY, 7},
        {"word for a number", "MRK 0 zero 3 3\n", IMAGE_BINARY, 7},
        // After the comment was taken: it is released (the leak checker watches).
        {"width 0", "MRK 0 0 0 3\n#kept?\n", IMAGE_BINARY, 0},
        {"grey type", "MRK 0 0 3 3\n#kept?\n", IMAGE_GRAY, 0},
        {"origin beyond 32 bits", "MRK 3e9 0 3 3\n#kept?\n", IMAGE_COLOR, 0},
        // A malformed line after good ones: the half-drawn image goes.
        {"malformed line", "MRK 0 0 3 3\n#kept?\np 1 1\nl 0 0 2 2\nx 1 1\np 2 2\n", IMAGE_BINARY, 0},
        {"colour missing", "CMRK 0 0 3 3\n#kept?\np 1 1 0xff\np 1 2\n", IMAGE_COLOR, 0},
    };
    for (auto const &c : cases) {
        signed char outside = 7;
        EXPECT_EQ(loadAndRender(c.text, c.type, 1, 1, &outside), nullptr) << c.why;
        // The flag is cleared once the header numbers are read, so geometry, type and line errors
        // leave 0, while unreadable numbers leave the 7.
        EXPECT_EQ(outside, c.flag) << c.why;
    }
}

// ---- a rendered list written for people to look at ----

std::string tempPath(const char *suffix)
{
    // The process id keeps the names of concurrent runs apart.
    return "/tmp/render_test_" + std::to_string(getpid()) + suffix;
}

TEST(RenderedFile, PngAndPpmHoldTheRenderedPixels) {
    PointList mrk = listFrom("CMRK 0 0 40 30\n#rings and a line\n\n"
                             "3e 15 15 10 8 0xff2020\n"
                             "3e 25 15 10 8 0x2020ff\n"
                             "1l 0 29 39 0 0xffd000\n"
                             "4p 20 25 0x00ff00\n");
    // 40x30 at scale 2 gives 80x60 pixels, hence the 240 bytes (80 * 3) compared per row below.
    Image *im = mrkRender(mrk, IMAGE_COLOR, 2, 2, kBackground, nullptr);
    ASSERT_NE(im, nullptr);
    const ImageHeader *h = im->header;
    const std::string png = tempPath(".png"), ppm = tempPath(".ppm");
    ASSERT_EQ(imWritePng(im, png.c_str()), 0);
    ASSERT_EQ(imWritePnm(im, ppm.c_str()), 0);

    // libpng reads back every pixel and the comment.
    FILE *fp = std::fopen(png.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    png_structp rd = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(rd);
    // libpng longjmps back here on a read error; setjmp then returns nonzero, failing the
    // assertion.
    ASSERT_EQ(setjmp(png_jmpbuf(rd)), 0);
    png_init_io(rd, fp);
    png_read_png(rd, info, PNG_TRANSFORM_IDENTITY, nullptr);
    ASSERT_EQ(png_get_image_width(rd, info), 80u);
    ASSERT_EQ(png_get_image_height(rd, info), 60u);
    ASSERT_EQ(png_get_color_type(rd, info), PNG_COLOR_TYPE_RGB);
    png_bytepp rows = png_get_rows(rd, info);
    int differ = 0, drawn = 0;
    for (int y = 0; y < 60; y++) {
        // The image's row starts at byte 3 * xbase, since rows are indexed by absolute x.
        differ += std::memcmp(rows[y], &im->rows[h->ybase + y][3 * h->xbase], 240) != 0;
        for (int x = 0; x < 80; x++) drawn += std::memcmp(&rows[y][3 * x], kBackground, 3) != 0;
    }
    EXPECT_EQ(differ, 0);
    // The rings, line and point leave well over 500 pixels unlike the background, so a blank file
    // would not pass.
    EXPECT_GT(drawn, 500);
    png_textp text = nullptr;
    int ntext = 0;
    png_get_text(rd, info, &text, &ntext);
    // The comment is written as a single text chunk.
    ASSERT_EQ(ntext, 1);
    EXPECT_STREQ(text[0].text, "rings and a line");
    // The read structs are destroyed before the stream they read is closed.
    png_destroy_read_struct(&rd, &info, nullptr);
    std::fclose(fp);

    // The PPM: its header, then the same bytes.
    fp = std::fopen(ppm.c_str(), "rb");
    ASSERT_NE(fp, nullptr);
    char head[64] = {};
    ASSERT_NE(std::fgets(head, sizeof head, fp), nullptr);
    // Binary PPM: the magic, then the comment as one '#' line, then width, height and maxval.
    EXPECT_STREQ(head, "P6\n");
    ASSERT_NE(std::fgets(head, sizeof head, fp), nullptr);
    EXPECT_STREQ(head, "# rings and a line\n");
    int w = 0, hh = 0, maxval = 0;
    ASSERT_EQ(std::fscanf(fp, "%d %d %d", &w, &hh, &maxval), 3);
    // P6 puts exactly one whitespace byte between maxval and the raster, and the raster then ends
    // the file.
    EXPECT_EQ(std::fgetc(fp), '\n');
    EXPECT_EQ(w, 80);
    EXPECT_EQ(hh, 60);
    EXPECT_EQ(maxval, 255);
    std::vector<unsigned char> pixels(240);
    differ = 0;
    for (int y = 0; y < 60; y++) {
        ASSERT_EQ(std::fread(pixels.data(), 1, 240, fp), 240u);
        differ += std::memcmp(pixels.data(), &im->rows[h->ybase + y][3 * h->xbase], 240) != 0;
    }
    EXPECT_EQ(differ, 0);
    EXPECT_EQ(std::fgetc(fp), EOF);
    std::fclose(fp);

    std::remove(png.c_str());
    std::remove(ppm.c_str());
    freeImage(im);
    mrkFree(mrk);
}

TEST(RenderDeath, NullListOrStream) {
    // EXPECT_DEATH runs the call in a child process and matches its message as a regular
    // expression, hence the escaped parentheses and star.
    EXPECT_DEATH(mrkRender(nullptr, IMAGE_BINARY, 1, 1, nullptr, nullptr),
                 "failed assertion `mrk != \\(PointList\\) NULL'");
    EXPECT_DEATH(mrkLoadAndRender(nullptr, 0, IMAGE_BINARY, 1, 1, nullptr, nullptr),
                 "failed assertion `fp != \\(FILE \\*\\) NULL'");
}

} // namespace
