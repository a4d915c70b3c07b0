// Drawing onto a caller's image: the same pixels as a rendering on a background where the
// two must agree, the image's own pixels kept elsewhere, and the refusals.
#include "platform/magic.h"
#include "pointlist/mrk_private.h"
#include "support/lists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

const unsigned char kBackground[3] = {10, 20, 30};
const unsigned char kInk[3] = {0, 200, 100};

// A random list in the point-list format: `count` elements of every kind, some reaching
// outside the 30 x 20 drawing area at (-5, 5).
std::string randomList(std::mt19937 &rng, bool colour, int count)
{
    std::uniform_real_distribution<float> x(-12, 32), y(-2, 32), radius(0, 12), pen(0, 5);
    std::uniform_int_distribution<int> kind(0, 3), rgb(0, 0xffffff);
    std::string text = std::string(colour ? "CMRK" : "MRK") + " -5 5 30 20\n\n#random\n\n";
    char line[200];
    for (int i = 0; i < count; i++) {
        const int k = kind(rng);
        const float size = pen(rng);
        if (k == 0) std::snprintf(line, sizeof line, "%gp %g %g", size, x(rng), y(rng));
        else if (k == 3) std::snprintf(line, sizeof line, "f %g %g", x(rng), y(rng));
        else std::snprintf(line, sizeof line, "%g%c %g %g %g %g", size, k == 1 ? 'l' : 'e',
                           x(rng), y(rng), k == 1 ? x(rng) : radius(rng),
                           k == 1 ? y(rng) : radius(rng));
        text += line;
        if (colour) {
            std::snprintf(line, sizeof line, " 0x%06x", rgb(rng));
            text += line;
        }
        text += "\n";
    }
    return text;
}

// mrkRenderStreamOnto on `text` after its header, read as a caller reads it.
int streamOnto(const std::string &text, Image *im, float sx, float sy,
               const unsigned char *ink, signed char *outside)
{
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    unsigned char isColor = 0;
    float x0, y0, w, h;
    EXPECT_EQ(mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr), 0);
    const int result = mrkRenderStreamOnto(fp, static_cast<signed char>(isColor), im, sx, sy,
                                           ink, outside);
    std::fclose(fp);
    return result;
}

// A new image of `type` with the geometry of `like`, every pixel `fill`.
Image *imageLike(const Image *like, unsigned short type, const unsigned char *fill)
{
    const ImageHeader *h = like->header;
    Image *im = im_NewOrWrap_(type, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
    if (fill != nullptr) im_Init_(im, im->header, fill);
    return im;
}

// The bytes of every pixel, row by row.
std::string pixels(const Image *im)
{
    const ImageHeader *h = im->header;
    const int bpp = h->type == IMAGE_COLOR ? 3 : 1;
    std::string s;
    for (int64_t y = h->ybase; y < int64_t{h->ybase} + h->height; y++)
        s.append(reinterpret_cast<const char *>(im->rows[y] + bpp * int64_t{h->xbase}),
                 static_cast<size_t>(bpp) * h->width);
    return s;
}

// A binary rendering in colour: drawn pixels `ink`, the others `background`.
std::string inked(const Image *binary, const unsigned char *ink, const unsigned char *background)
{
    std::string s;
    for (char drawn : pixels(binary))
        s.append(reinterpret_cast<const char *>(drawn ? ink : background), 3);
    return s;
}

void freeImage(Image *im)
{
    if (im != nullptr) im_Free_(im, im->header->type);
}

// For every pairing of list and image kind, drawing onto an image of one colour (or all 0)
// gives what a rendering on that background gives, from a list and from a stream, with
// the same flag: random lists at several scales, elements partly outside.
TEST(RenderOnto, OntoAPlainImageEqualsARenderingOnItsBackground) {
    struct Scale { float sx, sy; } const scales[] = {{1, 1}, {2, 2}, {1.5f, 0.75f}, {0.4f, 3}};
    std::mt19937 rng(20261213);
    for (int round = 0; round < 12; round++) {
        const bool colour = round % 2 == 0;
        const std::string text = randomList(rng, colour, 1 + round * 3);
        PointList mrk = listFrom(text);
        ASSERT_NE(mrk, nullptr);
        for (auto const &sc : scales) {
            SCOPED_TRACE(text + " at " + std::to_string(sc.sx) + "," + std::to_string(sc.sy));
            signed char colourFlag = 7, binaryFlag = 7;
            Image *rendered = mrkRender(mrk, IMAGE_COLOR, sc.sx, sc.sy, kBackground, &colourFlag);
            Image *binary = mrkRender(mrk, IMAGE_BINARY, sc.sx, sc.sy, nullptr, &binaryFlag);
            ASSERT_NE(rendered, nullptr);
            ASSERT_NE(binary, nullptr);
            // A colour list blends as on a background; any other pairing draws the
            // binary rendering's pixels.
            const std::string wantColour =
                colour ? pixels(rendered) : inked(binary, kInk, kBackground);
            const signed char wantColourFlag = colour ? colourFlag : binaryFlag;
            for (bool fromStream : {false, true}) {
                Image *picture = imageLike(rendered, IMAGE_COLOR, kBackground);
                signed char flag = 7;
                EXPECT_EQ(fromStream ? streamOnto(text, picture, sc.sx, sc.sy, kInk, &flag)
                                     : mrkRenderOnto(mrk, picture, sc.sx, sc.sy, kInk, &flag),
                          0);
                EXPECT_TRUE(pixels(picture) == wantColour) << "colour, stream " << fromStream;
                EXPECT_EQ(flag, wantColourFlag);
                freeImage(picture);

                picture = imageLike(binary, IMAGE_BINARY, nullptr);
                flag = 7;
                EXPECT_EQ(fromStream ? streamOnto(text, picture, sc.sx, sc.sy, nullptr, &flag)
                                     : mrkRenderOnto(mrk, picture, sc.sx, sc.sy, nullptr, &flag),
                          0);
                EXPECT_TRUE(pixels(picture) == pixels(binary)) << "binary, stream " << fromStream;
                EXPECT_EQ(flag, binaryFlag);
                freeImage(picture);
            }
            freeImage(rendered);
            freeImage(binary);
        }
        mrkFree(mrk);
    }
}

// Onto a picture that is not one colour: a colour hit on an uncounted pixel replaces it,
// so covered pixels are what a rendering on any background gives and the others keep
// the picture's; mask drawings set their pixels and keep the rest (fills flood what the
// list encloses, not the picture's regions).
TEST(RenderOnto, KeepsThePicturesOwnPixelsWhereNothingIsDrawn) {
    std::mt19937 rng(7);
    for (bool colour : {true, false}) {
        const std::string text = randomList(rng, colour, 12);
        PointList mrk = listFrom(text);
        Image *rendered = mrkRender(mrk, IMAGE_COLOR, 1, 1, kBackground, nullptr);
        std::string want = pixels(rendered);
        Image *binary = mrkRender(mrk, IMAGE_BINARY, 1, 1, nullptr, nullptr);
        Image *picture = imageLike(rendered, IMAGE_COLOR, nullptr);
        Image *mask = imageLike(binary, IMAGE_BINARY, nullptr);
        const ImageHeader *h = picture->header;
        for (int y = h->ybase; y < h->ybase + h->height; y++)
            for (int x = h->xbase; x < h->xbase + h->width; x++) {
                unsigned char *p = &picture->rows[y][3 * x];
                p[0] = static_cast<unsigned char>(x * 7);
                p[1] = static_cast<unsigned char>(y * 11);
                p[2] = static_cast<unsigned char>(x ^ y);
                mask->rows[y][x] = (x + y) % 3 == 0;
            }
        std::string maskWant = pixels(mask);
        const std::string before = pixels(picture);
        ASSERT_EQ(mrkRenderOnto(mrk, picture, 1, 1, nullptr, nullptr), 0);
        ASSERT_EQ(mrkRenderOnto(mrk, mask, 1, 1, nullptr, nullptr), 0);
        const std::string drawn = pixels(binary);
        if (colour) {
            const std::string counts = pixels(mrkpriv::coverage_image());
            for (size_t k = 0; k < counts.size(); k++)
                if (counts[k] == 0) want.replace(3 * k, 3, before, 3 * k, 3);
        } else {
            const unsigned char red[3] = {255, 0, 0}; // the ink when none is given
            for (size_t k = 0; k < drawn.size(); k++)
                want.replace(3 * k, 3, drawn[k] ? std::string(reinterpret_cast<const char *>(red), 3)
                                                : before.substr(3 * k, 3));
        }
        for (size_t k = 0; k < drawn.size(); k++)
            if (drawn[k]) maskWant[k] = 1;
        EXPECT_TRUE(pixels(picture) == want) << text;
        EXPECT_TRUE(pixels(mask) == maskWant) << text;
        for (Image *im : {rendered, binary, picture, mask}) freeImage(im);
        mrkFree(mrk);
    }
}

// List coordinates times the scales are absolute pixels of the picture, whatever its
// origin; what falls beside it raises the flag.
TEST(RenderOnto, ListCoordinatesAreAbsolutePixels) {
    struct Case { int xbase, ybase; float x, y, sx, sy; int px, py; signed char outside; }
    const cases[] = {
        {0, 0, 100, 50, 1, 1, 100, 50, 0},     // a photo at (0, 0)
        {0, 0, 50, 25, 2, 2, 100, 50, 0},      // scaled
        {0, 0, 20, 100, 5, 0.5f, 100, 50, 0},  // two scales
        {90, 40, 100, 50, 1, 1, 100, 50, 0},   // another origin: no shift
        {-20, -10, -10.5f, -5, 1, 1, -11, -5, 0}, // colour hits round half away from zero
        {0, 0, 250, 50, 1, 1, -1, -1, 1},      // beside the picture: nothing drawn
    };
    const unsigned char grey[3] = {9, 9, 9};
    for (auto const &c : cases) {
        PointList mrk = mrkNew(1, 0, 0, 1, 1, nullptr);
        const unsigned char rgb[3] = {200, 100, 50};
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 0, c.x, c.y, 0, 0));
        Image *picture = im_NewOrWrap_(IMAGE_COLOR, 200, 100, c.xbase, c.ybase, 0, 0, 0, 0);
        im_Init_(picture, picture->header, grey);
        signed char outside = 7;
        ASSERT_EQ(mrkRenderOnto(mrk, picture, c.sx, c.sy, nullptr, &outside), 0);
        EXPECT_EQ(outside, c.outside) << c.x << "," << c.y;
        int changed = 0;
        for (int y = c.ybase; y < c.ybase + 100; y++)
            for (int x = c.xbase; x < c.xbase + 200; x++)
                if (std::memcmp(&picture->rows[y][3 * x], grey, 3) != 0) {
                    changed++;
                    EXPECT_EQ(x, c.px);
                    EXPECT_EQ(y, c.py);
                    EXPECT_EQ(std::memcmp(&picture->rows[y][3 * x], rgb, 3), 0);
                }
        EXPECT_EQ(changed, c.outside ? 0 : 1) << c.x << "," << c.y;
        freeImage(picture);
        mrkFree(mrk);
    }
}

// A picture whose last row and column are INT32_MAX: the walk over it ends there. Its
// coordinates are beyond what elements may reach, so nothing is drawn and the flag rises.
TEST(RenderOnto, PictureAtTheEndOf32BitCoordinates) {
    PointList mrk = listFrom("MRK 0 0 4 4\n\np 2147483646 2147483646\n");
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        Image *im = im_NewOrWrap_(type, 3, 3, 2147483645, 2147483645, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr);
        signed char outside = 7;
        EXPECT_EQ(mrkRenderOnto(mrk, im, 1, 1, nullptr, &outside), 0);
        EXPECT_EQ(outside, 1);
        EXPECT_EQ(pixels(im), std::string(type == IMAGE_COLOR ? 27 : 9, '\0'));
        freeImage(im);
    }
    mrkFree(mrk);
}

TEST(RenderOnto, RefusalsLeaveTheImageUntouched) {
    PointList mrk = listFrom("CMRK 0 0 4 4\n\n3p 1 1 0xffffff\n");
    Image *grey = im_NewOrWrap_(IMAGE_GRAY, 4, 4, 0, 0, 0, 0, 0, 0);
    Image *colour = im_NewOrWrap_(IMAGE_COLOR, 4, 4, 0, 0, 0, 0, 0, 0);
    ImageHeader unknown = *colour->header;
    unknown.type = 5;
    Image odd = {colour->rows, &unknown};
    Image headerless = {colour->rows, nullptr};
    struct Case { const char *why; Image *im; float sx, sy; } const cases[] = {
        {"no image", nullptr, 1, 1},
        {"no header", &headerless, 1, 1},
        {"grey image", grey, 1, 1},
        {"unknown type", &odd, 1, 1},
        {"sx is 0", colour, 0, 1},
        {"sy is negative", colour, 1, -2},
        {"sx is NaN", colour, NAN, 1},
    };
    for (auto const &c : cases) {
        signed char outside = 7;
        EXPECT_EQ(mrkRenderOnto(mrk, c.im, c.sx, c.sy, nullptr, &outside), -1) << c.why;
        EXPECT_EQ(outside, 0) << c.why;
        outside = 7;
        EXPECT_EQ(streamOnto("CMRK 0 0 4 4\n\n3p 1 1 0xffffff\n", c.im, c.sx, c.sy, nullptr,
                             &outside),
                  -1)
            << c.why;
        EXPECT_EQ(outside, 0) << c.why;
    }
    EXPECT_EQ(pixels(colour), std::string(48, '\0'));
    EXPECT_EQ(pixels(grey), std::string(16, '\0'));
    freeImage(grey);
    freeImage(colour);
    mrkFree(mrk);
}

// A malformed line ends a stream with -1; what came before it is drawn, in both ways.
TEST(RenderOnto, MalformedLineKeepsWhatWasDrawn) {
    for (const char *text : {"CMRK 0 0 5 5\n\np 1 1 0xffffff\np 3 3 0xffffff\nx 2\np 0 0 0xff\n",
                             "MRK 0 0 5 5\n\np 1 1\np 3 3\nx 2\np 0 0\n"}) {
        Image *picture = im_NewOrWrap_(IMAGE_COLOR, 5, 5, 0, 0, 0, 0, 0, 0);
        EXPECT_EQ(streamOnto(text, picture, 1, 1, nullptr, nullptr), -1) << text;
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 5; x++)
                EXPECT_EQ(picture->rows[y][3 * x] != 0, (x == 1 && y == 1) || (x == 3 && y == 3))
                    << text << " at " << x << "," << y;
        freeImage(picture);
    }
}

TEST(RenderOntoDeath, NullListOrStream) {
    Image *im = im_NewOrWrap_(IMAGE_BINARY, 2, 2, 0, 0, 0, 0, 0, 0);
    EXPECT_DEATH(mrkRenderOnto(nullptr, im, 1, 1, nullptr, nullptr),
                 "failed assertion `mrk != \\(PointList\\) NULL'");
    EXPECT_DEATH(mrkRenderStreamOnto(nullptr, 0, im, 1, 1, nullptr, nullptr),
                 "failed assertion `fp != \\(FILE \\*\\) NULL'");
    freeImage(im);
}

} // namespace
