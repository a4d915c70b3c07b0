// Windows of a rendering: tiles cut from an index and stitched together, and renderings
// shared by several threads in bands of rows, must give the bytes and the outside flag of
// the rendering made whole by one thread. Seeded random scenes (every kind, pens 0 to 40,
// scales 0.5 to 3, partly outside, counts past 255) are cut into random tilings whose
// edges run through discs, lines and rings.
#include "platform/magic.h"
#include "pointlist/mrk_private.h"
#include "support/plain_render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

const unsigned char kBackground[3] = {30, 60, 90};

size_t bytes_per_pixel(const Image *im)
{
    return im->header->type == IMAGE_COLOR ? 3 : 1;
}

// Whether `part` holds the bytes of the same pixels of `whole`.
::testing::AssertionResult same_pixels(const Image *whole, const Image *part)
{
    const ImageHeader *h = part->header;
    // Rows are indexed by absolute x, which may be negative: signed byte offsets.
    const auto bpp = static_cast<ptrdiff_t>(bytes_per_pixel(whole));
    for (int64_t y = h->ybase; y < int64_t{h->ybase} + h->height; y++)
        if (std::memcmp(whole->rows[y] + bpp * h->xbase, part->rows[y] + bpp * h->xbase,
                        static_cast<size_t>(bpp) * size_t(h->width)) != 0)
            return ::testing::AssertionFailure() << "row " << y << " of the tile at (" << h->xbase
                                                 << ", " << h->ybase << ") differs";
    return ::testing::AssertionSuccess();
}

void free_image(Image *im)
{
    if (im != nullptr) im_Free_(im, im->header->type);
}

// The scene cut into a random tiling: every tile the same bytes as the whole rendering,
// and the flags of the tiles and of the index together that of the whole.
::testing::AssertionResult tiles_match(PointList mrk, unsigned short type, float sx, float sy,
                                       std::mt19937 &rng)
{
    signed char wholeFlag = 7;
    Image *whole = mrkRender(mrk, type, sx, sy, kBackground, &wholeFlag);
    if (whole == nullptr) return ::testing::AssertionFailure() << "no whole rendering";
    MrkIndex index = mrkIndexNew(mrk, type, sx, sy);
    if (index == nullptr) {
        free_image(whole);
        return ::testing::AssertionFailure() << "no index";
    }
    int xbase, ybase, width, height;
    mrkIndexGeometry(index, &xbase, &ybase, &width, &height);
    const ImageHeader *h = whole->header;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (xbase != h->xbase || ybase != h->ybase || width != h->width || height != h->height)
        result = ::testing::AssertionFailure() << "the index's geometry differs";
    // Column and row cuts at random places: tiles of 1 pixel up to the whole.
    auto cuts = [&rng](int from, int length) {
        std::vector<int> at{from};
        while (at.back() < from + length) {
            const int step = rng() % 3 == 0 ? 1 + int(rng() % 300) : 1 + int(rng() % 12);
            at.push_back(std::min(from + length, at.back() + step));
        }
        return at;
    };
    const std::vector<int> xs = cuts(xbase, width), ys = cuts(ybase, height);
    signed char flag = mrkIndexOutside(index);
    for (size_t i = 0; i + 1 < ys.size() && result; i++)
        for (size_t j = 0; j + 1 < xs.size() && result; j++) {
            signed char tileFlag = 7;
            Image *tile = mrkRenderTile(index, xs[j], ys[i], xs[j + 1] - xs[j], ys[i + 1] - ys[i],
                                        kBackground, &tileFlag);
            if (tile == nullptr) {
                result = ::testing::AssertionFailure() << "no tile";
                break;
            }
            flag |= tileFlag;
            result = same_pixels(whole, tile);
            free_image(tile);
        }
    if (result && flag != wholeFlag)
        result = ::testing::AssertionFailure() << "tiles report " << int(flag) << ", whole " << int(wholeFlag);
    mrkIndexFree(index);
    free_image(whole);
    return result;
}

TEST(RenderWindows, TilesStitchToTheWholeRendering) {
    std::mt19937 rng(20261213);
    plain::wraps = 0;
    for (int trial = 0; trial < 160; trial++) {
        const plain::Scene sc = plain::scene(rng);
        const bool colour = trial % 2 == 0;
        PointList mrk = plain::list_of(sc, colour, colour); // plain lists with fills cannot be cut
        ASSERT_TRUE(tiles_match(mrk, colour ? IMAGE_COLOR : IMAGE_BINARY, sc.sx, sc.sy, rng))
            << "trial " << trial;
        mrkFree(mrk);
    }
}

// One element at a time: the flags of its tiles (and of its bands of rows) must add up to
// its own, which a scene's other elements cannot hide. Elements wholly inside report 0
// from every tile, however the tiles cut them.
TEST(RenderWindows, EachElementReportsOnlyWhatFallsOutsideTheWholeImage) {
    std::mt19937 rng(20261215);
    int inside = 0, outside = 0;
    for (int trial = 0; trial < 120; trial++) {
        plain::Scene sc = plain::scene(rng);
        const bool colour = trial % 2 == 0;
        for (int k = 0; k < 4; k++) {
            plain::Scene one = sc;
            one.elems = {sc.elems[rng() % sc.elems.size()]};
            PointListElemRec &e = one.elems[0];
            if (k == 3) { // centred where a disc's pixels do not follow one another
                e.x1 = (e.x1 < 0 ? -0.5f : 0.5f) / sc.sx;
                e.y1 = float(int(rng() % 3) - 1) / sc.sy;
            }
            if (!colour && one.elems[0].kind == ELEM_FILL) continue;
            PointList mrk = plain::list_of(one, colour, colour);
            const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
            ASSERT_TRUE(tiles_match(mrk, type, sc.sx, sc.sy, rng)) << "trial " << trial;
            MrkOptions many = MRK_OPTIONS_DEFAULT;
            many.threads = 3;
            signed char flagOne = 7, flagMany = 7;
            Image *a = mrkRender(mrk, type, sc.sx, sc.sy, kBackground, &flagOne);
            Image *b = mrkRenderWith(mrk, type, sc.sx, sc.sy, kBackground, &many, &flagMany);
            ASSERT_TRUE(a != nullptr && b != nullptr);
            EXPECT_TRUE(same_pixels(a, b));
            EXPECT_EQ(flagOne, flagMany) << "trial " << trial;
            (flagOne != 0 ? outside : inside)++;
            free_image(a);
            free_image(b);
            mrkFree(mrk);
        }
    }
    EXPECT_GT(inside, 50);
    EXPECT_GT(outside, 50);
}

// Discs too wide for the tables of small pens, wholly inside and partly outside a larger
// image, cut into tiles and bands.
TEST(RenderWindows, WidePensInTilesAndBands) {
    std::mt19937 rng(20261216);
    for (int trial = 0; trial < 40; trial++) {
        const bool colour = trial % 2 == 0;
        PointList mrk = mrkNew(colour ? 1 : 0, -10, -20, 420, 380, nullptr);
        const unsigned char rgb[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        const float pen = float(130 + rng() % 100);
        const float x = float(100 + rng() % 200) + (rng() % 2 ? 0.5f : 0.25f);
        const float y = float(90 + rng() % 180) + (trial % 4 < 2 ? 0 : 150.0f);
        const unsigned char kind = trial % 3 == 0 ? ELEM_LINE : ELEM_POINT;
        mrkAddElem(mrk, mrkNewElem(kind, rgb, pen, x, y, x + 9, y + 4));
        const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
        ASSERT_TRUE(tiles_match(mrk, type, 1, 1, rng)) << "trial " << trial;
        MrkOptions many = MRK_OPTIONS_DEFAULT;
        many.threads = 3;
        signed char flagOne = 7, flagMany = 7;
        Image *a = mrkRender(mrk, type, 1, 1, kBackground, &flagOne);
        Image *b = mrkRenderWith(mrk, type, 1, 1, kBackground, &many, &flagMany);
        ASSERT_TRUE(a != nullptr && b != nullptr);
        EXPECT_TRUE(same_pixels(a, b));
        EXPECT_EQ(flagOne, flagMany) << "trial " << trial;
        free_image(a);
        free_image(b);
        mrkFree(mrk);
    }
}

// Long lines and rings across an image of many index cells, which the index keeps apart
// from the cells, among small marks kept in them: tiles still hold the whole rendering's
// bytes, in list order.
TEST(RenderWindows, MarksAcrossManyCells) {
    std::mt19937 rng(20261218);
    for (int trial = 0; trial < 6; trial++) {
        const bool colour = trial % 2 == 0;
        PointList mrk = mrkNew(colour ? 1 : 0, 0, 0, 3000, 2600, nullptr);
        for (int i = 0; i < 120; i++) {
            const unsigned char rgb[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            const float x = float(rng() % 3200) - 100, y = float(rng() % 2800) - 100;
            switch (i % 4) {
            case 0: // across the image
                mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, float(rng() % 6), x, y,
                                           float(rng() % 3000), float(rng() % 2600)));
                break;
            case 1: // a ring around many cells
                mrkAddElem(mrk, mrkNewElem(ELEM_ELLIPSE, rgb, float(rng() % 4), x, y,
                                           float(300 + rng() % 900), float(300 + rng() % 900)));
                break;
            default:
                mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, float(rng() % 30), x, y, 0, 0));
            }
        }
        ASSERT_TRUE(tiles_match(mrk, colour ? IMAGE_COLOR : IMAGE_BINARY, 0.5f + float(trial % 3) * 0.25f,
                                0.75f, rng))
            << "trial " << trial;
        mrkFree(mrk);
    }
}

// An index of a rendering as large as 32-bit coordinates allow takes memory for its
// elements, not for the image's area, and its tiles draw what they hold.
TEST(RenderWindows, IndexOfAHugeRenderingFollowsItsElements) {
    for (bool colour : {true, false}) {
        PointList mrk = mrkNew(colour ? 1 : 0, 0, 0, 2000000000.0f, 2000000000.0f, nullptr);
        const unsigned char rgb[3] = {200, 40, 90};
        // Marks where the plotters take coordinates (below 2^23): a disc and a long line.
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 9, 1000, 2000, 0, 0));
        mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, 3, 0, 0, 8000000, 8000000));
        const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
        MrkIndex index = mrkIndexNew(mrk, type, 1, 1);
        ASSERT_NE(index, nullptr);
        const unsigned char ink[3] = {1, 2, 3};
        std::vector<unsigned char> rgba(64 * 64 * 4);
        for (const auto &[x, y] : {std::pair{1000 - 32, 2000 - 32}, std::pair{3999968, 3999968}}) {
            signed char flag = 7;
            ASSERT_EQ(mrkRenderTileLayer(index, x, y, 64, 64, ink, rgba.data(), 64 * 4, &flag), 0);
            int drawn = 0;
            for (size_t p = 3; p < rgba.size(); p += 4) drawn += rgba[p] == 255;
            EXPECT_GT(drawn, 40) << "tile at " << x << ", " << y;
            EXPECT_TRUE(flag == 0 || flag == 1);
        }
        mrkIndexFree(index);
        mrkFree(mrk);
    }
}

// Layers of marks: a tile's pixels drawn in their colours (or the ink) and opaque, the
// others clear. A pixel drawn is one two renderings on black and on white agree on.
TEST(RenderWindows, TileLayersHoldTheMarksAndNothingElse) {
    std::mt19937 rng(20261217);
    for (int trial = 0; trial < 60; trial++) {
        plain::Scene sc = plain::scene(rng);
        const bool colour = trial % 2 == 0;
        if (trial % 10 == 0) { // a pixel hit 256 times, whose count comes back to 0
            PointListElemRec e = sc.elems[0];
            e.kind = ELEM_POINT, e.size = 0;
            e.x1 = (sc.xbase + 1.25f) / sc.sx, e.y1 = (sc.ybase + 1.25f) / sc.sy;
            for (int n = 0; n < 256; n++) sc.elems.push_back(e);
        }
        PointList mrk = plain::list_of(sc, colour, colour);
        const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
        const unsigned char black[3] = {0, 0, 0}, white[3] = {255, 255, 255}, ink[3] = {9, 99, 199};
        Image *onBlack = mrkRender(mrk, type, sc.sx, sc.sy, black, nullptr);
        Image *onWhite = mrkRender(mrk, type, sc.sx, sc.sy, white, nullptr);
        MrkIndex index = mrkIndexNew(mrk, type, sc.sx, sc.sy);
        ASSERT_TRUE(onBlack != nullptr && onWhite != nullptr && index != nullptr);
        const ImageHeader *h = onBlack->header;
        const int tw = 1 + int(rng() % 40), th = 1 + int(rng() % 40);
        for (int ty = h->ybase; ty < h->ybase + h->height; ty += th)
            for (int tx = h->xbase; tx < h->xbase + h->width; tx += tw) {
                const int w = std::min(tw, h->xbase + h->width - tx), ht = std::min(th, h->ybase + h->height - ty);
                std::vector<unsigned char> layer(size_t(w + 3) * 4 * ht, 77);
                ASSERT_EQ(mrkRenderTileLayer(index, tx, ty, w, ht, ink, layer.data(), size_t(w + 3) * 4, nullptr), 0);
                for (int y = 0; y < ht; y++)
                    for (int x = 0; x < w; x++) {
                        const unsigned char *p = layer.data() + size_t(y) * (w + 3) * 4 + 4 * x;
                        const int64_t ax = tx + x, ay = ty + y;
                        bool drawn;
                        const unsigned char *want = ink;
                        if (colour) {
                            want = onBlack->rows[ay] + 3 * ax;
                            drawn = std::memcmp(want, onWhite->rows[ay] + 3 * ax, 3) == 0;
                        } else {
                            drawn = onBlack->rows[ay][ax] != 0;
                        }
                        const unsigned char clear[4] = {0, 0, 0, 0};
                        if (!drawn) {
                            ASSERT_EQ(std::memcmp(p, clear, 4), 0) << "trial " << trial;
                        } else {
                            ASSERT_EQ(std::memcmp(p, want, 3), 0) << "trial " << trial;
                            ASSERT_EQ(p[3], 255);
                        }
                    }
            }
        mrkIndexFree(index);
        free_image(onBlack);
        free_image(onWhite);
        mrkFree(mrk);
    }
}

TEST(RenderWindows, BinaryFillsCannotBeCutAndTilesStayInTheImage) {
    PointList mrk = mrkNew(0, 0, 0, 20, 10, nullptr);
    const unsigned char rgb[3] = {0, 0, 0};
    mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, 1, 0, 5, 19, 5));
    MrkIndex index = mrkIndexNew(mrk, IMAGE_BINARY, 1, 1);
    ASSERT_NE(index, nullptr);
    for (auto const &t : std::vector<std::vector<int>>{
             {-1, 0, 5, 5}, {0, 0, 21, 1}, {0, 9, 1, 2}, {0, 0, 0, 1}, {3, 3, 1, -1}}) {
        EXPECT_EQ(mrkRenderTile(index, t[0], t[1], t[2], t[3], nullptr, nullptr), nullptr);
    }
    mrkIndexFree(index);
    mrkAddElem(mrk, mrkNewElem(ELEM_FILL, rgb, 0, 3, 3, 0, 0));
    EXPECT_EQ(mrkIndexNew(mrk, IMAGE_BINARY, 1, 1), nullptr);
    index = mrkIndexNew(mrk, IMAGE_COLOR, 1, 1); // fills draw nothing in colour
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(mrkRenderTile(index, 0, 0, 5, 5, nullptr, nullptr), nullptr); // no background
    mrkIndexFree(index);
    EXPECT_EQ(mrkIndexNew(mrk, IMAGE_GRAY, 1, 1), nullptr);
    EXPECT_EQ(mrkIndexNew(mrk, IMAGE_COLOR, 0, 1), nullptr);
    mrkFree(mrk);
    mrkIndexFree(nullptr);
}

// Renderings by 2 to 4 threads against one thread: into a new image, from a stream, and
// onto a picture (from a list and from a stream), binary ones with fills among the marks.
TEST(RenderWindows, ThreadsGiveTheBytesOfOneThread) {
    std::mt19937 rng(20261214);
    for (int trial = 0; trial < 80; trial++) {
        const plain::Scene sc = plain::scene(rng);
        const bool colour = trial % 2 == 0;
        PointList mrk = plain::list_of(sc, colour, true);
        const unsigned short type = trial % 4 < 2 ? IMAGE_COLOR : IMAGE_BINARY;
        MrkOptions one = MRK_OPTIONS_DEFAULT, many = MRK_OPTIONS_DEFAULT;
        many.threads = 2 + int(rng() % 3);
        signed char flagOne = 7, flagMany = 7;
        Image *a = mrkRenderWith(mrk, type, sc.sx, sc.sy, kBackground, &one, &flagOne);
        Image *b = mrkRenderWith(mrk, type, sc.sx, sc.sy, kBackground, &many, &flagMany);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(same_pixels(a, b)) << "trial " << trial;
        EXPECT_EQ(flagOne, flagMany) << "trial " << trial;

        // The same from the list's text, and drawn onto a picture of the rendering's size.
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        ASSERT_EQ(mrkSaveF(mrk, out), 0);
        std::fclose(out);
        PointList again = nullptr;
        for (int variant = 0; variant < 3; variant++) {
            Image *want = nullptr, *got = nullptr;
            signed char wantFlag = 7, gotFlag = 7;
            for (const MrkOptions *options : {&one, &many}) {
                Image *&im = options == &one ? want : got;
                signed char &flag = options == &one ? wantFlag : gotFlag;
                FILE *fp = fmemopen(text, size, "r");
                unsigned char isColor;
                float x0, y0, w, h;
                if (variant == 0) {
                    String magic = nullptr;
                    ASSERT_EQ(magicStart(), 0);
                    ASSERT_EQ(magicGetString(fp, &magic), 0);
                    im = mrkLoadAndRenderWith(fp, colour ? 1 : 0, type, sc.sx, sc.sy,
                                              kBackground, options, &flag);
                    strFree(magic);
                } else {
                    im = im_NewOrWrap_(type, a->header->width, a->header->height,
                                       a->header->xbase, a->header->ybase, 0, 0, 0, 0);
                    const size_t bpp = bytes_per_pixel(im);
                    for (int64_t y = im->header->ybase; y < int64_t{im->header->ybase} + im->header->height; y++)
                        for (size_t k = 0; k < bpp * size_t(im->header->width); k++)
                            im->rows[y][static_cast<int64_t>(bpp) * im->header->xbase + int64_t(k)] =
                                type == IMAGE_BINARY ? uint8_t((y + k) % 7 == 0) : uint8_t(y * 7 + k * 13);
                    const unsigned char ink[3] = {200, 10, 70};
                    if (variant == 1) {
                        if (again == nullptr) again = mrkLoadF(fp);
                        ASSERT_NE(again, nullptr);
                        ASSERT_EQ(mrkRenderOntoWith(again, im, sc.sx, sc.sy, ink, options, &flag), 0);
                    } else {
                        ASSERT_EQ(mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr), 0);
                        ASSERT_EQ(mrkRenderStreamOntoWith(fp, signed(isColor), im, sc.sx, sc.sy,
                                                          ink, options, &flag), 0);
                    }
                }
                std::fclose(fp);
                ASSERT_NE(im, nullptr);
            }
            EXPECT_TRUE(same_pixels(want, got)) << "trial " << trial << ", variant " << variant;
            EXPECT_EQ(wantFlag, gotFlag) << "trial " << trial << ", variant " << variant;
            free_image(want);
            free_image(got);
        }
        std::free(text);
        mrkFree(again);
        free_image(a);
        free_image(b);
        mrkFree(mrk);
    }
}

// More elements than the chunks that the threads draw at a time, from a stream: colour,
// and binary with rings and fills in the first chunks (a chunk with a fill is drawn in
// order, after the chunks before it, and the chunks after it wait for it).
TEST(RenderWindows, ThreadsDrawLongStreamsChunkByChunk) {
    for (const bool colour : {true, false}) {
        std::mt19937 rng(7);
        // Binary marks are sparse, so that the fills have room to flood.
        const int w = colour ? 120 : 1200, h = colour ? 90 : 900;
        std::string text = (colour ? "CMRK 0 0 " : "MRK 0 0 ") + std::to_string(w) + " " +
                           std::to_string(h) + "\n\n";
        char line[96];
        for (int k = 0; k < 280000; k++) {
            const int x = int(rng() % unsigned(w + 10)) - 5, y = int(rng() % unsigned(h + 10)) - 5;
            if (!colour && k % 30011 == 30010 && k < 140000) // a fill, between rings it may be inside of
                std::snprintf(line, sizeof line, "f %d %d\n", x, y);
            else if (!colour && k % 97 == 0)
                std::snprintf(line, sizeof line, "1e %d %d %d %d\n", x, y, int(rng() % 30), int(rng() % 30));
            else
                std::snprintf(line, sizeof line, "%dp %d.%d %d.%d 0x%06x\n", int(rng() % (colour ? 7 : 2)), x,
                              int(rng() % 10), y, int(rng() % 10), unsigned(rng() & 0xffffff));
            text += line;
        }
        Image *images[2];
        signed char flags[2];
        for (int t = 0; t < 2; t++) {
            MrkOptions options = MRK_OPTIONS_DEFAULT;
            options.threads = t == 0 ? 1 : 3;
            FILE *fp = fmemopen(text.data(), text.size(), "r");
            String magic = nullptr;
            ASSERT_EQ(magicStart(), 0);
            ASSERT_EQ(magicGetString(fp, &magic), 0);
            strFree(magic);
            images[t] = mrkLoadAndRenderWith(fp, colour ? 1 : 0, colour ? IMAGE_COLOR : IMAGE_BINARY,
                                             1.5f, 1.5f, kBackground, &options, &flags[t]);
            std::fclose(fp);
            ASSERT_NE(images[t], nullptr);
        }
        EXPECT_TRUE(same_pixels(images[0], images[1])) << (colour ? "colour" : "binary");
        EXPECT_EQ(flags[0], flags[1]);
        free_image(images[0]);
        free_image(images[1]);
    }
}

} // namespace
