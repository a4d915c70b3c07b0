// Smooth renderings and opacity, against a plain implementation of their definition kept
// here: the whole fine grid rendered with the plain loops of the rasterisers, twice on two
// colours to tell the fine pixels drawn, then box-filtered and mixed in integers. Seeded
// random scenes (every kind, pens 0 to 40, k = 1 to 8, scales 0.5 to 3, partly outside,
// over random pictures, opacities 0, 0.5, 1 and others, lists with fills), drawn in bands
// small enough that marks cross their edges.
#include "platform/magic.h"
#include "pointlist/smooth_private.h"
#include "support/lists.h"
#include "support/plain_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using mrkpriv::ColorTriple;

struct Fine {
    std::vector<uint32_t> drawn;  // per output pixel: D
    std::vector<uint32_t> sums;   // per output pixel and channel: S
    int flag = 0;
};

// The fine grid of the output geometry (xbase, ybase, w, h), rendered whole by the plain
// loops at scales k*sx, k*sy, and box-filtered: D and S per output pixel.
Fine fine_of(const std::vector<PointListElemRec> &elems, bool blends, int k, float sx, float sy,
             int xbase, int ybase, int w, int h, ColorTriple ink)
{
    const float fsx = float(k) * sx, fsy = float(k) * sy;
    const int fx0 = k * xbase, fy0 = k * ybase, fw = k * w, fh = k * h;
    Fine out;
    out.drawn.assign(size_t(w) * h, 0);
    out.sums.assign(size_t(w) * h * 3, 0);
    if (!blends) {
        Image *mask = im_NewOrWrap_(IMAGE_BINARY, fw, fh, fx0, fy0, 0, 0, 0, 0);
        for (auto const &e : elems) out.flag |= plain::render(e, mask, nullptr, fsx, fsy) != 0;
        for (int y = 0; y < fh; y++)
            for (int x = 0; x < fw; x++) {
                if (mask->rows[fy0 + y][fx0 + x] == 0) continue;
                const size_t p = size_t(y / k) * w + size_t(x / k);
                out.drawn[p]++;
                out.sums[3 * p] += ink.red, out.sums[3 * p + 1] += ink.green, out.sums[3 * p + 2] += ink.blue;
            }
        im_Free_(mask, IMAGE_BINARY);
        return out;
    }
    // Twice, on black and on white: a pixel drawn has the colour its hits leave, whatever
    // it held before; one not drawn keeps its own.
    Image *im[2];
    for (int pass = 0; pass < 2; pass++) {
        im[pass] = im_NewOrWrap_(IMAGE_COLOR, fw, fh, fx0, fy0, 0, 0, 0, 0);
        Image *counts = im_NewOrWrap_(IMAGE_GRAY, fw, fh, fx0, fy0, 0, 0, 0, 0);
        const unsigned char fill[3] = {uint8_t(pass * 255), uint8_t(pass * 255), uint8_t(pass * 255)};
        im_Init_(im[pass], im[pass]->header, fill);
        int flag = 0;
        for (auto const &e : elems) flag |= plain::render(e, im[pass], counts, fsx, fsy) != 0;
        if (pass == 0) out.flag = flag;
        im_Free_(counts, IMAGE_GRAY);
    }
    for (int y = 0; y < fh; y++)
        for (int x = 0; x < fw; x++) {
            const unsigned char *a = im[0]->rows[fy0 + y] + 3 * (fx0 + x);
            const unsigned char *b = im[1]->rows[fy0 + y] + 3 * (fx0 + x);
            if (std::memcmp(a, b, 3) != 0) continue;
            const size_t p = size_t(y / k) * w + size_t(x / k);
            out.drawn[p]++;
            for (int c = 0; c < 3; c++) out.sums[3 * p + c] += a[c];
        }
    im_Free_(im[0], IMAGE_COLOR);
    im_Free_(im[1], IMAGE_COLOR);
    return out;
}

// The definition's arithmetic for one channel over P.
int mean(uint32_t S, uint32_t D, int k, int under)
{
    const int64_t kk = int64_t(k) * k;
    return int((int64_t(S) + (kk - D) * under + kk / 2) / kk);
}

int mixed(int under, int out, unsigned a)
{
    return (under * int(256 - a) + out * int(a) + 128) >> 8;
}

// The scene's elements the plain loops draw quickly on a grid k times finer.
plain::Scene affordable(plain::Scene sc, int k)
{
    std::vector<PointListElemRec> kept;
    double total = 0;
    for (auto const &e : sc.elems) {
        const double c = plain::cost(e, float(k) * sc.sx, float(k) * sc.sy);
        if (c > 2e5 || total + c > 1e6) continue;
        total += c;
        kept.push_back(e);
    }
    sc.elems = kept;
    return sc;
}

std::vector<PointListElemRec> elements(PointList mrk)
{
    std::vector<PointListElemRec> out;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln))
        out.push_back(*static_cast<PointListElem>(liGet(ln)));
    return out;
}

// The scene without its fills: plain lists without fills are drawn in a way of their own.
plain::Scene without_fills(plain::Scene sc)
{
    std::vector<PointListElemRec> kept;
    for (auto const &e : sc.elems)
        if (e.kind != ELEM_FILL) kept.push_back(e);
    sc.elems = kept;
    return sc;
}

struct BandsSmall {
    int64_t was = mrkpriv::smooth_band_pixels;
    explicit BandsSmall(int64_t pixels) { mrkpriv::smooth_band_pixels = pixels; }
    ~BandsSmall() { mrkpriv::smooth_band_pixels = was; }
};

const unsigned char kBackground[3] = {40, 120, 220};

// New images: colour on the background, binary as grey, against the plain definition;
// from lists and from streams.
TEST(RenderSmooth, NewImagesMatchThePlainDefinition) {
    std::mt19937 rng(20261213);
    for (int trial = 0; trial < 90; trial++) {
        const BandsSmall small(int64_t(1) << (6 + rng() % 10));
        const int k = 1 + int(rng() % 8);
        plain::Scene sc = affordable(plain::scene(rng), k);
        const bool colour = trial % 2 == 0;
        if (trial % 4 == 1) sc = without_fills(sc);
        PointList loaded = plain::list_of(sc, colour, true);
        const std::string text = savedText(loaded);
        mrkFree(loaded);
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        PointList mrk = mrkLoadF(in);
        std::fclose(in);
        ASSERT_NE(mrk, nullptr);
        const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = k;
        for (bool stream : {false, true}) {
            signed char flag = 7;
            Image *im = nullptr;
            if (stream) {
                FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                String magic = nullptr;
                ASSERT_EQ(magicStart(), 0);
                ASSERT_EQ(magicGetString(fp, &magic), 0);
                strFree(magic);
                im = mrkLoadAndRenderWith(fp, colour ? 1 : 0, type, sc.sx, sc.sy, kBackground, &options, &flag);
                std::fclose(fp);
            } else {
                im = mrkRenderWith(mrk, type, sc.sx, sc.sy, kBackground, &options, &flag);
            }
            ASSERT_NE(im, nullptr) << "trial " << trial;
            const ImageHeader *h = im->header;
            ASSERT_EQ(h->type, k == 1 ? type : colour ? IMAGE_COLOR : IMAGE_GRAY);
            const Fine fine = fine_of(elements(mrk), colour, k, sc.sx, sc.sy, h->xbase, h->ybase,
                                      h->width, h->height, {0, 0, 0});
            EXPECT_EQ(flag, fine.flag) << "trial " << trial << ", k " << k;
            for (int y = 0; y < h->height; y++)
                for (int x = 0; x < h->width; x++) {
                    const size_t p = size_t(y) * h->width + x;
                    const unsigned char *px = im->rows[h->ybase + y] + (colour ? 3 : 1) * (h->xbase + x);
                    if (colour) {
                        for (int c = 0; c < 3; c++)
                            ASSERT_EQ(px[c], mean(fine.sums[3 * p + c], fine.drawn[p], k, kBackground[c]))
                                << "trial " << trial << ", k " << k << ", pixel " << x << "," << y;
                    } else if (k == 1) {
                        ASSERT_EQ(px[0], fine.drawn[p]) << "trial " << trial;
                    } else {
                        const int64_t kk = int64_t(k) * k;
                        ASSERT_EQ(px[0], 255 - (255 * int64_t(fine.drawn[p]) + kk / 2) / kk)
                            << "trial " << trial << ", k " << k << ", pixel " << x << "," << y;
                    }
                }
            im_Free_(im, h->type);
        }
        mrkFree(mrk);
    }
}

// Onto random pictures, in every layout, with opacities 0, 0.5, 1 and others, from lists
// and streams: colour lists blended, plain ones in the ink.
TEST(RenderSmooth, OntoPicturesMatchThePlainDefinition) {
    std::mt19937 rng(20261214);
    const int layouts[] = {MRK_RGB, MRK_BGR, MRK_RGBA, MRK_BGRA};
    const float opacities[] = {0, 0.5f, 1, 0.3f, 0.998f};
    for (int trial = 0; trial < 90; trial++) {
        const BandsSmall small(int64_t(1) << (6 + rng() % 10));
        const int k = 1 + int(rng() % 8);
        plain::Scene sc = affordable(plain::scene(rng), k);
        const bool colour = rng() % 2 == 0;
        if (!colour && trial % 2 == 0) sc = without_fills(sc);
        const float opacity = trial % 5 == 4 ? float(rng() % 1001) / 1000 : opacities[trial % 4];
        const int layout = layouts[rng() % 4];
        const int step = layout == MRK_RGBA || layout == MRK_BGRA ? 4 : 3;
        const bool bgr = layout == MRK_BGR || layout == MRK_BGRA;
        PointList mrk = plain::list_of(sc, colour, true);
        const std::string text = savedText(mrk);
        mrkFree(mrk);
        FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        mrk = mrkLoadF(in);
        std::fclose(in);
        ASSERT_NE(mrk, nullptr);
        // The picture: random bytes in its layout, rows indexed by absolute coordinates.
        std::vector<unsigned char> bytes(size_t(sc.width) * sc.height * step);
        for (auto &b : bytes) b = uint8_t(rng());
        const unsigned char ink[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = k;
        options.opacity = opacity;
        options.layout = layout;
        const unsigned a = mrkpriv::opacity_of(opacity);
        const Fine fine = fine_of(elements(mrk), colour, k, sc.sx, sc.sy, sc.xbase, sc.ybase,
                                  sc.width, sc.height, {ink[0], ink[1], ink[2]});
        for (bool stream : {false, true}) {
            std::vector<unsigned char> picture = bytes;
            std::vector<unsigned char *> rows;
            for (int y = 0; y < sc.height; y++)
                rows.push_back(picture.data() + size_t(y) * sc.width * step - ptrdiff_t(step) * sc.xbase);
            ImageHeader header{};
            header.width = sc.width, header.height = sc.height;
            header.xbase = sc.xbase, header.ybase = sc.ybase;
            header.type = IMAGE_COLOR;
            Image im{rows.data() - sc.ybase, &header};
            signed char flag = 7;
            if (stream) {
                FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
                unsigned char isColor;
                float x0, y0, w, h;
                ASSERT_EQ(mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr), 0);
                ASSERT_EQ(mrkRenderStreamOntoWith(fp, signed(isColor), &im, sc.sx, sc.sy, ink, &options, &flag), 0);
                std::fclose(fp);
            } else {
                ASSERT_EQ(mrkRenderOntoWith(mrk, &im, sc.sx, sc.sy, ink, &options, &flag), 0);
            }
            EXPECT_EQ(flag, fine.flag) << "trial " << trial;
            for (size_t p = 0; p < size_t(sc.width) * sc.height; p++) {
                const unsigned char *before = bytes.data() + p * step, *after = picture.data() + p * step;
                for (int c = 0; c < 3; c++) {
                    const int at = bgr ? 2 - c : c;
                    const int want = mixed(before[at], mean(fine.sums[3 * p + c], fine.drawn[p], k, before[at]), a);
                    ASSERT_EQ(after[at], want) << "trial " << trial << ", k " << k << ", opacity "
                                               << opacity << ", pixel " << p << ", channel " << c;
                }
                if (step == 4) {
                    ASSERT_EQ(after[3], before[3]); // alpha kept
                }
            }
        }
        mrkFree(mrk);
    }
}

// One element at a time, in bands that cut it: the flag is the whole fine rendering's,
// which a scene's other elements cannot hide.
TEST(RenderSmooth, EachElementReportsWhatItsFineRenderingReports) {
    std::mt19937 rng(20261215);
    int inside = 0, outside = 0;
    for (int trial = 0; trial < 200; trial++) {
        const BandsSmall small(int64_t(1) << (6 + rng() % 6));
        const int k = 1 + int(rng() % 8);
        plain::Scene sc = affordable(plain::scene(rng), k);
        if (sc.elems.empty()) continue;
        sc.elems = {sc.elems[rng() % sc.elems.size()]};
        const bool colour = trial % 2 == 0;
        PointList mrk = plain::list_of(sc, colour, colour);
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = k;
        signed char flag = 7;
        Image *im = mrkRenderWith(mrk, colour ? IMAGE_COLOR : IMAGE_BINARY, sc.sx, sc.sy,
                                  kBackground, &options, &flag);
        ASSERT_NE(im, nullptr);
        const ImageHeader *h = im->header;
        const Fine fine = fine_of(elements(mrk), colour, k, sc.sx, sc.sy, h->xbase, h->ybase,
                                  h->width, h->height, {0, 0, 0});
        EXPECT_EQ(flag, fine.flag) << "trial " << trial << ", k " << k;
        (flag != 0 ? outside : inside)++;
        im_Free_(im, h->type);
        mrkFree(mrk);
    }
    EXPECT_GT(inside, 30);
    EXPECT_GT(outside, 30);
}

// A fine pixel hit 256 times (or 512) holds a count of 0: it is drawn all the same. Bands
// of one row, so that the next band's pixel below is gathered where this one's was.
TEST(RenderSmooth, PixelsHitAMultipleOf256TimesAreDrawn) {
    const BandsSmall small(1);
    for (int hits : {255, 256, 512, 513}) {
        PointList mrk = mrkNew(1, 0, 0, 6, 4, nullptr);
        for (int n = 0; n < hits; n++) {
            const unsigned char rgb[3] = {uint8_t(n * 7), uint8_t(200 - n), 90};
            mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 0, 2.25f, 1.25f, 0, 0));
        }
        const unsigned char below[3] = {10, 220, 40};
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, below, 0, 2.25f, 2.25f, 0, 0));
        for (int k : {1, 2, 3}) {
            MrkOptions options = MRK_OPTIONS_DEFAULT;
            options.smooth = k;
            options.opacity = k == 1 ? 0.75f : 1;
            Image *im = im_NewOrWrap_(IMAGE_COLOR, 6, 4, 0, 0, 0, 0, 0, 0);
            const unsigned char grey[3] = {128, 128, 128};
            im_Init_(im, im->header, grey);
            ASSERT_EQ(mrkRenderOntoWith(mrk, im, 1, 1, nullptr, &options, nullptr), 0);
            const Fine fine = fine_of(elements(mrk), true, k, 1, 1, 0, 0, 6, 4, {0, 0, 0});
            const unsigned a = mrkpriv::opacity_of(options.opacity);
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 6; x++) {
                    const size_t p = size_t(y) * 6 + x;
                    for (int c = 0; c < 3; c++)
                        ASSERT_EQ(im->rows[y][3 * x + c],
                                  mixed(128, mean(fine.sums[3 * p + c], fine.drawn[p], k, 128), a))
                            << hits << " hits, k " << k;
                }
            EXPECT_EQ(fine.drawn[1 * 6 + 2], 1u); // the one fine pixel, drawn
            im_Free_(im, IMAGE_COLOR);
        }
        mrkFree(mrk);
    }
}

TEST(RenderSmooth, RefusalsLeaveThePictureAsItWas) {
    PointList mrk = mrkNew(0, 0, 0, 10, 10, nullptr);
    const unsigned char rgb[3] = {1, 2, 3};
    mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, 2, 0, 0, 9, 9));
    Image *binary = im_NewOrWrap_(IMAGE_BINARY, 10, 10, 0, 0, 0, 0, 0, 0);
    Image *colour = im_NewOrWrap_(IMAGE_COLOR, 10, 10, 0, 0, 0, 0, 0, 0);
    struct Case { int smooth; float opacity; Image *im; const char *why; } const cases[] = {
        {2, 1, binary, "smooth onto binary"},
        {1, 0.5f, binary, "opacity onto binary"},
        {9, 1, colour, "factor above 8"},
        {-1, 1, colour, "negative factor"},
        {2, 1.5f, colour, "opacity above 1"},
        {2, -0.1f, colour, "opacity below 0"},
        {2, NAN, colour, "opacity not a number"},
    };
    for (auto const &c : cases) {
        MrkOptions o = MRK_OPTIONS_DEFAULT;
        o.smooth = c.smooth, o.opacity = c.opacity;
        signed char flag = 7;
        EXPECT_EQ(mrkRenderOntoWith(mrk, c.im, 1, 1, nullptr, &o, &flag), -1) << c.why;
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++) ASSERT_EQ(c.im->rows[y][x], 0) << c.why;
    }
    // New images take no opacity; a plain list with fills needs its fine grid whole.
    MrkOptions o = MRK_OPTIONS_DEFAULT;
    o.opacity = 0.5f;
    EXPECT_EQ(mrkRenderWith(mrk, IMAGE_COLOR, 1, 1, rgb, &o, nullptr), nullptr);
    mrkAddElem(mrk, mrkNewElem(ELEM_FILL, rgb, 0, 2, 5, 0, 0));
    o = MRK_OPTIONS_DEFAULT;
    o.smooth = 4;
    o.maxPixels = 10 * 10 * 16 - 1;
    EXPECT_EQ(mrkRenderWith(mrk, IMAGE_BINARY, 1, 1, nullptr, &o, nullptr), nullptr);
    EXPECT_EQ(mrkRenderOntoWith(mrk, colour, 1, 1, nullptr, &o, nullptr), -1);
    o.maxPixels = 10 * 10 * 16;
    Image *grey = mrkRenderWith(mrk, IMAGE_BINARY, 1, 1, nullptr, &o, nullptr);
    ASSERT_NE(grey, nullptr);
    EXPECT_EQ(grey->header->type, IMAGE_GRAY);
    im_Free_(grey, IMAGE_GRAY);
    im_Free_(binary, IMAGE_BINARY);
    im_Free_(colour, IMAGE_COLOR);
    mrkFree(mrk);
}

} // namespace

// Overlays as users draw them (boxes, rings, points and a few long lines, partly outside,
// on a 640 x 480 picture of random bytes), smooth at several factors and opacities in
// bands of the size used outside tests: their bytes pinned, so that a faster path that
// changes a pixel shows here whatever the definition tests above happened to draw.
TEST(RenderSmooth, OverlaysKeepTheirHashes) {
    constexpr int kW = 640, kH = 480;
    struct Case {
        int k;
        bool colour;
        float opacity;
        uint64_t hash;
    } const cases[] = {
        {2, false, 1, 0x24631e44be7cd706ull},   {3, false, 1, 0x33563b4ec5dcc463ull},
        {4, false, 0.5f, 0xf52f109a12aa8960ull}, {8, false, 1, 0x99fd330e958a1b9cull},
        {2, true, 1, 0x102f432833583a9full},     {4, true, 0.5f, 0xf358b7ffade9749aull},
        {8, true, 1, 0xe3268f12adaaa427ull},
    };
    for (auto const &c : cases) {
        std::mt19937 rng(20261216);
        auto unit = [&rng] { return float(rng() >> 8) / 16777216.0f; };
        PointList mrk = mrkNew(c.colour ? 1 : 0, 0, 0, kW, kH, nullptr);
        for (int n = 0; n < 1200; n++) {
            const unsigned char rgb[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            const float x = unit() * (kW + 40) - 20, y = unit() * (kH + 40) - 20;
            const float pen = float(rng() % 5);
            switch (n % 6) {
            case 0: // a box, as four lines
                mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, pen, x, y, x + 40, y));
                mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, pen, x + 40, y, x + 40, y + 30));
                mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, pen, x + 40, y + 30, x, y + 30));
                mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, pen, x, y + 30, x, y));
                break;
            case 1:
            case 2: mrkAddElem(mrk, mrkNewElem(ELEM_ELLIPSE, rgb, pen, x, y, 6, 4 + unit() * 4)); break;
            case 5:
                if (n % 60 == 5) {
                    const float x2 = unit() * kW, y2 = unit() * kH; // drawn in this order
                    mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, pen, x, y, x2, y2));
                    break;
                }
                [[fallthrough]];
            default: mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 1 + pen, x, y, 0, 0)); break;
            }
        }
        std::vector<unsigned char> picture(size_t(kW) * kH * 3);
        for (auto &b : picture) b = uint8_t(rng());
        std::vector<unsigned char *> rows;
        for (int y = 0; y < kH; y++) rows.push_back(picture.data() + size_t(y) * kW * 3);
        ImageHeader header{};
        header.width = kW, header.height = kH, header.type = IMAGE_COLOR;
        Image im{rows.data(), &header};
        const unsigned char ink[3] = {255, 48, 48};
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = c.k;
        options.opacity = c.opacity;
        signed char flag = 7;
        ASSERT_EQ(mrkRenderOntoWith(mrk, &im, 1, 1, ink, &options, &flag), 0);
        EXPECT_EQ(flag, 1); // marks cross the picture's edges
        uint64_t h = 1469598103934665603ull;
        for (unsigned char b : picture) h = (h ^ b) * 1099511628211ull;
        EXPECT_EQ(h, c.hash) << "k " << c.k << (c.colour ? ", colour" : ", plain") << ", opacity "
                             << c.opacity << std::hex << ": 0x" << h;
        mrkFree(mrk);
    }
}
