/*
 * Tests the private colour rasteriser helpers: the hue-saturation-value blend, the conversion back
 * to RGB, single hits, discs, lines, ellipses and the colour fill. Every drawing goes into a
 * colour image paired with a grey coverage image of per-pixel hit counts. TestImage lays out
 * images whose row and pixel tables are indexed by absolute coordinates, and Canvas pairs one
 * colour and one count image of the same geometry and reads them back as grids, totals or raw
 * bytes. The reference functions redraw the same shapes hit by hit, so whole byte arrays and
 * outside reports can be compared. Each test builds fresh canvases, so no state passes between
 * cases.
 */
#include "pointlist/mrk_private.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/image.h"

using mrkpriv::ColorTriple;
using mrkpriv::combine;
using mrkpriv::do_color_fill;
using mrkpriv::hsv_to_rgb;
using mrkpriv::plot_color_ellipse;
using mrkpriv::plot_color_line;
using mrkpriv::plot_color_point;
using mrkpriv::plot_color_point_1;

// Found by argument lookup, so they live with the type.
namespace mrkpriv {
static bool operator==(ColorTriple a, ColorTriple b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
[[maybe_unused]] static std::ostream &operator<<(std::ostream &os, ColorTriple c)
{
    // The int casts make gtest failure messages print each channel as a number.
    return os << "(" << int(c.red) << ", " << int(c.green) << ", " << int(c.blue) << ")";
}
} // namespace mrkpriv

namespace {

const ColorTriple kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255};
const ColorTriple kCyan{0, 255, 255}, kWhite{255, 255, 255}, kBlack{0, 0, 0};
// kBrick has three distinct channels, so its hue is neither a primary nor grey, and its channels
// fall on both sides of 128.
const ColorTriple kBrick{200, 100, 50};

// p moved by `by` elements without pointer arithmetic outside its array: rows and pixels
// are indexed by absolute coordinates, so the tables start before their storage.
template <class T> T *shifted(T *p, std::ptrdiff_t by)
{
    // The address is computed in integers. A negative `by` converts to a huge unsigned value whose
    // addition wraps, which gives the subtraction. For example, xbase 5 with three bytes per pixel
    // passes -15, so index 15 of the result is the row's first byte.
    return reinterpret_cast<T *>(reinterpret_cast<std::uintptr_t>(p) +
                                 static_cast<std::uintptr_t>(by * std::ptrdiff_t(sizeof(T))));
}

// An image laid out as the image module lays it out, each row its own allocation so that
// AddressSanitizer catches a write beside any row.
class TestImage {
public:
    // Colour images take three bytes per pixel and every other type takes one. All bytes start at
    // zero.
    TestImage(uint16_t type, int xbase, int ybase, int width, int height)
        : bpp_(type == IMAGE_COLOR ? 3 : 1)
    {
        header_ = ImageHeader{width, height, xbase, ybase, type, nullptr};
        for (int y = 0; y < height; y++) data_.emplace_back(std::size_t(width) * bpp_, 0);
        // The row table is built only after every row exists. Element x of a row pointer is then
        // pixel x counted from xbase.
        for (auto &row : data_)
            table_.push_back(shifted(row.data(), -std::ptrdiff_t(xbase) * bpp_));
        // rows is taken only once table_ is complete, because a later push_back could reallocate
        // table_ and leave rows pointing at freed memory. rows[ybase] is table_[0].
        image_.rows = shifted(table_.data(), -std::ptrdiff_t(ybase));
        image_.header = &header_;
    }
    // image_ points into this object's own header_ and table_, so a copy would still point into
    // the original.
    TestImage(const TestImage &) = delete;
    TestImage &operator=(const TestImage &) = delete;

    Image *get() { return &image_; }
    // Takes absolute coordinates with no bounds check. x must lie in xbase..xbase+width-1 and y in
    // ybase..ybase+height-1.
    unsigned char *at(int x, int y) { return image_.rows[y] + std::ptrdiff_t(bpp_) * x; }
    // Returns a copy of the storage, indexed from 0 rather than from the bases, for whole-image
    // equality checks.
    std::vector<std::vector<unsigned char>> bytes() const { return data_; }

private:
    int bpp_;
    ImageHeader header_;
    Image image_;
    std::vector<std::vector<unsigned char>> data_;
    std::vector<unsigned char *> table_;
};

// A colour image and its coverage image of the same geometry, counts cleared.
struct Canvas {
    // Both images share bases and size, so any coordinate valid for one is valid for the other.
    TestImage colour, counts;
    Canvas(int xbase, int ybase, int width, int height)
        : colour(IMAGE_COLOR, xbase, ybase, width, height),
          counts(IMAGE_GRAY, xbase, ybase, width, height)
    {
    }
    // Every plotter takes the colour image first and the count image second, as im() and n().
    Image *im() { return colour.get(); }
    Image *n() { return counts.get(); }
    int count(int x, int y) { return *counts.at(x, y); }
    ColorTriple colourAt(int x, int y)
    {
        unsigned char *p = colour.at(x, y);
        return {p[0], p[1], p[2]};
    }
    // Sets a pixel's colour and count directly, with no blending, to build start states. The count
    // is truncated to a byte.
    void paint(int x, int y, ColorTriple c, int count)
    {
        unsigned char *p = colour.at(x, y);
        p[0] = c.red, p[1] = c.green, p[2] = c.blue;
        *counts.at(x, y) = static_cast<unsigned char>(count);
    }
    // Counts of the rectangle as text rows, top row first: '.' for 0, else the digit.
    std::vector<std::string> grid(int x0, int y0, int width, int height)
    {
        std::vector<std::string> rows;
        for (int y = y0; y < y0 + height; y++) {
            std::string row;
            for (int x = x0; x < x0 + width; x++) {
                int c = count(x, y);
                // Counts of 10 and up show as '*'. Rows run from y0 upward, so the first string is
                // the lowest y.
                row += c == 0 ? '.' : c < 10 ? char('0' + c) : '*';
            }
            rows.push_back(row);
        }
        return rows;
    }
    // Counts wrap at 256, so after a wrap the total is smaller than the number of hits.
    int total()
    {
        int sum = 0;
        for (auto const &row : counts.bytes())
            for (unsigned char c : row) sum += c;
        return sum;
    }
};

// ---- blending ----

TEST(Combine, BlendsInHueSaturationValue) {
    // count is the coverage count carried by old, and next is the colour being laid on.
    struct Case {
        ColorTriple old;
        int count;
        ColorTriple next, want;
        const char *why;
    } const cases[] = {
        {kRed, 0, kBrick, kBrick, "count 0: the new colour, unconverted"},
        {kBrick, 0, {1, 2, 3}, {1, 2, 3}, "count 0 whatever the old colour"},
        {kRed, 1, kBlue, {255, 0, 255}, "hue 300 along the shorter arc"},
        {kBlue, 1, kRed, {255, 0, 255}, "the same with old and new swapped"},
        {kRed, 2, kBlue, {255, 0, 171}, "hue 320: a third of the way through 360"},
        {kRed, 1, kGreen, {255, 255, 0}, "hue 60"},
        {kCyan, 1, kRed, {128, 255, 0}, "exactly 180 apart moves nothing: hue 90"},
        {kRed, 1, kCyan, {128, 255, 0}, "from either side"},
        {kWhite, 1, kRed, {255, 128, 129}, "the grey hue -1 enters the mean: 359.5"},
        {kWhite, 1, kBlue, {255, 128, 255}, "240 lowered to -120 first: 299.5"},
        {kWhite, 1, kGreen, {255, 255, 128}, "hue 59.5"},
        {kBlack, 1, kRed, {128, 64, 65}, "value and saturation halved"},
        {kBrick, 1, kBrick, {201, 100, 50}, "self-blend: channels of 128 and up gain one"},
        {kBrick, 255, kBrick, {201, 100, 50}, "whatever the count"},
        {{128, 128, 128}, 1, {128, 128, 128}, {129, 129, 129}, "grey 128 gains one"},
        {{127, 127, 127}, 7, {127, 127, 127}, {127, 127, 127}, "grey 127 stays"},
        {kWhite, 3, kWhite, kWhite, "255 clamps"},
    };
    // Going by the table, old weighs `count` and next weighs one, along the shorter hue arc. For
    // red at count 2 with blue, 240 becomes -120, so (2·0 − 120)/3 = −40, read as 320. Converting
    // back gives red 1, green 0 and blue 2/3, which is 171.
    for (auto const &c : cases)
        EXPECT_EQ(combine(c.old, c.count, c.next), c.want) << c.why;
}

// Hue is in degrees and s, v and the outputs are in 0..1. At hue 90 the fraction into sector 1 is
// 0.5, so red falls to 1 − 0.5.
TEST(HsvToRgb, SectorsGreysAndOneWrap) {
    struct Case { float h, s, v, r, g, b; const char *why; } const cases[] = {
        {0, 1, 1, 1, 0, 0, "sector 0"},
        {90, 1, 1, 0.5f, 1, 0, "sector 1: q rises"},
        {120, 1, 1, 0, 1, 0, "sector 2"},
        {210, 1, 1, 0, 0.5f, 1, "sector 3"},
        {270, 0.5f, 1, 0.75f, 0.5f, 1, "sector 4"},
        {330, 1, 0.5f, 0.5f, 0, 0.25f, "sector 5"},
        {480, 1, 1, 0, 1, 0, "360 and up wraps once: 120"},
        {-1, 0, 0.25f, 0.25f, 0.25f, 0.25f, "saturation 0: value, hue unread"},
        {1e9f, 0, 1, 1, 1, 1, "even a hue out of every range"},
    };
    for (auto const &c : cases) {
        // The outputs are preset to -1, so a channel left unwritten fails the comparison.
        float r = -1, g = -1, b = -1;
        hsv_to_rgb(&r, &g, &b, c.h, c.s, c.v);
        EXPECT_FLOAT_EQ(r, c.r) << c.why;
        EXPECT_FLOAT_EQ(g, c.g) << c.why;
        EXPECT_FLOAT_EQ(b, c.b) << c.why;
    }
}

TEST(HsvToRgbDeath, ImpossibleSector) {
    float r, g, b;
    // A regular expression: the escaped dot and [0-9]+ match the file name with any line number.
    const char *const message = "raster_color\\.cpp:[0-9]+: failed assertion `0'";
    // A hue of -30, a hue of 720 (still 360 or more after one wrap) and NaN each fall in no
    // sector.
    EXPECT_DEATH(hsv_to_rgb(&r, &g, &b, -30, 1, 1), message);
    EXPECT_DEATH(hsv_to_rgb(&r, &g, &b, 720, 1, 1), message);
    EXPECT_DEATH(hsv_to_rgb(&r, &g, &b, NAN, 1, 1), message);
}

// ---- single hits and coverage counts ----

TEST(PlotColorPoint1, RoundsHalfAwayFromZeroAndSkipsOutside) {
    // Halves round away from zero, so -0.5 goes to -1. The float just below 0.5 in magnitude must
    // still land on 0.
    struct Case { float x, y; int px, py; } const cases[] = {
        {2.4f, 3.6f, 2, 4},  {10.5f, 0, 11, 0}, {-10.5f, 0, -11, 0},
        {-0.5f, 0, -1, 0},   {-0.7f, 0, -1, 0},  {0, -0.49999997f, 0, 0},
    };
    for (auto const &c : cases) {
        // The canvas spans x -12..12 and y -4..4, so every expected pixel lies inside it.
        Canvas cv(-12, -4, 25, 9);
        EXPECT_EQ(plot_color_point_1(cv.im(), cv.n(), c.x, c.y, kBrick), 0) << c.x << "," << c.y;
        EXPECT_EQ(cv.count(c.px, c.py), 1) << c.x << "," << c.y;
        EXPECT_EQ(cv.colourAt(c.px, c.py), kBrick);
        EXPECT_EQ(cv.total(), 1);
    }
    // The canvas covers x 0..2 and y 0..1. Each point below rounds outside it or is non-finite or
    // huge, so each must report 1 and write nothing.
    Canvas cv(0, 0, 3, 2);
    auto before = cv.colour.bytes();
    for (auto [x, y] : {std::pair{-0.5f, 0.f}, {0.f, -0.5f}, {2.5f, 0.f}, {0.f, 1.5f}, {NAN, 0.f},
                        {0.f, INFINITY}, {-FLT_MAX, 0.f}, {3e9f, 0.f}})
        EXPECT_EQ(plot_color_point_1(cv.im(), cv.n(), x, y, kRed), 1) << x << "," << y;
    EXPECT_EQ(cv.colour.bytes(), before);
    EXPECT_EQ(cv.total(), 0);
}

TEST(PlotColorPoint1, CountsModulo256AndRestartsAfterTheWrap) {
    Canvas cv(0, 0, 1, 1);
    // Red blended with itself stays red: by the Combine table, 255 clamps and 0 stays 0.
    for (int i = 0; i < 255; i++) plot_color_point_1(cv.im(), cv.n(), 0, 0, kRed);
    EXPECT_EQ(cv.count(0, 0), 255);
    EXPECT_EQ(cv.colourAt(0, 0), kRed);
    // The count is a byte, so the 256th hit blends at count 255 and wraps the count to 0.
    plot_color_point_1(cv.im(), cv.n(), 0, 0, kBlue); // 256th hit: blended, weight 1/256
    EXPECT_EQ(cv.count(0, 0), 0);
    EXPECT_EQ(cv.colourAt(0, 0), combine(kRed, 255, kBlue));
    plot_color_point_1(cv.im(), cv.n(), 0, 0, kGreen); // count 0: replaced outright
    EXPECT_EQ(cv.count(0, 0), 1);
    EXPECT_EQ(cv.colourAt(0, 0), kGreen);
}

// ---- discs ----

TEST(PlotColorPoint, HitCountsOfDiscs) {
    // The grids follow the loop in referenceDisc. With r = pen/2 + 0.5, pen 0.5 gives no offsets
    // and so one hit. Pen 1 adds offset (0,0) four times, giving 5. Pen 3 (r 2, r² 4) adds (0,1),
    // (1,0) and (1,1). Pen 7 (r² 16) keeps (3,2) at 13 but drops (3,3) at 18.
    struct Case { float pen; std::vector<std::string> counts; } const cases[] = {
        {0.5f, {".......", ".......", ".......", "...1...", ".......", ".......", "......."}},
        {1, {".......", ".......", ".......", "...5...", ".......", ".......", "......."}},
        {2, {".......", ".......", ".......", "...5...", ".......", ".......", "......."}},
        {3, {".......", ".......", "..121..", "..252..", "..121..", ".......", "......."}},
        {4, {".......", ".......", "..121..", "..252..", "..121..", ".......", "......."}},
        {5, {".......", ".11211.", ".11211.", ".22522.", ".11211.", ".11211.", "......."}},
        {6, {".......", ".11211.", ".11211.", ".22522.", ".11211.", ".11211.", "......."}},
        {7, {".11211.", "1112111", "1112111", "2225222", "1112111", "1112111", ".11211."}},
    };
    for (auto const &c : cases) {
        Canvas cv(-5, -5, 11, 11);
        EXPECT_EQ(plot_color_point(cv.im(), cv.n(), 0, 0, c.pen, kBrick), 0) << "pen " << c.pen;
        EXPECT_EQ(cv.grid(-3, -3, 7, 7), c.counts) << "pen " << c.pen;
    }
}

TEST(PlotColorPoint, CentreHitsBlendFiveTimes) {
    Canvas cv(0, 0, 3, 3);
    // A count of 0 makes the first hit replace the blue outright.
    cv.paint(1, 1, kBlue, 0); // the background never takes part
    plot_color_point(cv.im(), cv.n(), 1, 1, 1, kBrick);
    // The same ink five times still moves the red channel, because every hit after the first is a
    // blend.
    EXPECT_EQ(cv.colourAt(1, 1), (ColorTriple{202, 100, 50}));
    EXPECT_EQ(cv.count(1, 1), 5);
}

// The disc centre rounds like a single hit. The centre's five hits mark where it landed.
TEST(PlotColorPoint, CentreRoundsHalfAwayFromZero) {
    struct Case { float x; int px; } const cases[] = {
        {10.5f, 11}, {-10.5f, -11}, {-0.5f, -1}, {0.4f, 0},
    };
    for (auto const &c : cases) {
        Canvas cv(-12, 0, 25, 1);
        plot_color_point(cv.im(), cv.n(), c.x, 0, 1, kBrick);
        EXPECT_EQ(cv.count(c.px, 0), 5) << c.x;
    }
}

// The pen 5 disc spans x -2..2, and the two columns left of x 0 fall outside. The grid is the
// right half of the 5x5 pattern, and the call reports 1.
TEST(PlotColorPoint, EdgeDiscDrawsItsInsidePartAndReports) {
    Canvas cv(0, 0, 4, 3);
    EXPECT_EQ(plot_color_point(cv.im(), cv.n(), 0, 1, 5, kBrick), 1);
    EXPECT_EQ(cv.grid(0, 0, 4, 3), (std::vector<std::string>{"211.", "522.", "211."}));
}

// ---- lines ----

TEST(PlotColorLine, StepsOnePixelAlongTheMajorAxis) {
    // The walk goes one pixel at a time along the major axis, from the lower end while the
    // position is at most the far end. The minor coordinate is rounded at each step.
    struct Case {
        float x1, y1, x2, y2;
        std::vector<std::string> counts;
        const char *why;
    } const cases[] = {
        {0, 0, 3, 0, {"5555", "....", "....", "...."}, "x-major, discs at 0..3"},
        {3, 0, 0, 0, {"5555", "....", "....", "...."}, "endpoints swapped first"},
        {0, 0, 2.5f, 0, {"555.", "....", "....", "...."}, "the far end is not reached"},
        {0, 0, 2, 2, {"5...", ".5..", "..5.", "...."}, "a tie is walked along y"},
        {2, 2, 0, 0, {"5...", ".5..", "..5.", "...."}, "and swapped along y"},
        {1, 3, 1.5f, 0, {"..5.", ".5..", ".5..", ".5.."}, "y-major from y 0: x 1.5, 1.33, 1.17, 1"},
        {0, 0, 3, 1, {"55..", "..55", "....", "...."}, "y 0, 0.33, 0.67, 1"},
        {1, 1, 1, 1, {"....", ".5..", "....", "...."}, "equal endpoints: one disc"},
    };
    for (auto const &c : cases) {
        Canvas cv(0, 0, 4, 4);
        EXPECT_EQ(plot_color_line(cv.im(), cv.n(), c.x1, c.y1, c.x2, c.y2, 1, kBrick), 0) << c.why;
        EXPECT_EQ(cv.grid(0, 0, 4, 4), c.counts) << c.why;
    }
}

// Only x 0..3 of the walk from -3 to 6 land in the image.
TEST(PlotColorLine, LeavingTheImageDrawsTheInsidePart) {
    Canvas cv(0, 0, 4, 1);
    EXPECT_EQ(plot_color_line(cv.im(), cv.n(), -3, 0, 6, 0, 1, kBrick), 1);
    EXPECT_EQ(cv.grid(0, 0, 4, 1), (std::vector<std::string>{"5555"}));
}

// ---- ellipses ----

TEST(PlotColorEllipse, PassesFollowTheSinglePrecisionAngle) {
    // With ry 0 and pen 0 every pass puts four single hits on the row y = 0.
    struct Case { float m; int passes; } const cases[] = {
        {0, 2}, {1, 3}, {2, 4}, {3, 5}, {5, 9}, {10, 16}, {100, 159},
    };
    // m 0 gives int(2) = 2 steps of pi/4. m 5 gives int(7.96 + 1) = 8 steps, but the float sum of
    // eight steps stays below the float pi/2, so a ninth pass runs. m 100 does the same with 158
    // steps and 159 passes.
    for (auto const &c : cases) {
        // The row spans x -110..110, so every hit of a radius-100 ellipse lands inside.
        Canvas cv(-110, 0, 221, 1);
        EXPECT_EQ(plot_color_ellipse(cv.im(), cv.n(), 0, 0, c.m, 0, 0, kBrick), 0) << c.m;
        EXPECT_EQ(cv.total(), 4 * c.passes) << "m " << c.m;
    }
}

TEST(PlotColorEllipse, CoincidingDiscs) {
    Canvas dot(-1, -1, 3, 3);
    plot_color_ellipse(dot.im(), dot.n(), 0, 0, 0, 0, 1, kBrick);
    EXPECT_EQ(dot.count(0, 0), 40); // two passes of four discs of five hits
    EXPECT_EQ(dot.total(), 40);

    Canvas cv(-6, -4, 13, 9);
    EXPECT_EQ(plot_color_ellipse(cv.im(), cv.n(), 0, 0, 5, 3, 1, kBrick), 0);
    // Two discs at angle 0 on the x-axis; two from the pass just under pi/2 on the y-axis.
    for (auto [x, y] : {std::pair{5, 0}, {-5, 0}, {0, 3}, {0, -3}}) EXPECT_EQ(cv.count(x, y), 10);
}

TEST(PlotColorEllipse, OutsidePartsReport) {
    Canvas cv(0, 0, 5, 5);
    EXPECT_EQ(plot_color_ellipse(cv.im(), cv.n(), 0, 2, 2, 2, 1, kBrick), 1);
    EXPECT_EQ(cv.count(2, 2), 10); // the two discs at angle 0
    EXPECT_EQ(cv.count(1, 0), 5);  // one disc of the last pass
    EXPECT_EQ(cv.count(1, 4), 5);
}

// The colour fill is expected to return 0 and change neither image, even on a painted pixel with a
// nonzero count.
TEST(DoColorFill, LeavesNoTrace) {
    Canvas cv(0, 0, 3, 3);
    cv.paint(1, 1, kBlue, 7);
    auto colours = cv.colour.bytes();
    auto counts = cv.counts.bytes();
    EXPECT_EQ(do_color_fill(cv.im(), cv.n(), 1, 1, kRed), 0);
    EXPECT_EQ(cv.colour.bytes(), colours);
    EXPECT_EQ(cv.counts.bytes(), counts);
}

// ---- inputs outside the arithmetic's range ----

// The disc as a plain double loop over every offset, hit by hit.
int referenceDisc(Image *im, Image *counts, float x, float y, float pen, ColorTriple c)
{
    // Offsets run 0..n-1 on each axis, with n = int(r). Offset 0 with both signs hits the same
    // pixel twice, and the first hit plus (0,0) four times gives the centre its 5.
    const double r = pen * 0.5 + 0.5;
    const int n = static_cast<int>(r);
    const float r2 = static_cast<float>(r * r);
    // The report ORs every hit's result, so it is 1 as soon as any single hit fell outside.
    int flag = plot_color_point_1(im, counts, x, y, c);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            // The comparison is in float, as in the disc under test. Pens here stay small enough
            // that i*i + j*j fits in an int.
            if (static_cast<float>(i * i + j * j) > r2) continue;
            flag |= plot_color_point_1(im, counts, x + i, y + j, c);
            flag |= plot_color_point_1(im, counts, x + i, y - j, c);
            flag |= plot_color_point_1(im, counts, x - i, y + j, c);
            flag |= plot_color_point_1(im, counts, x - i, y - j, c);
        }
    return flag;
}

// Differing colours and counts in every pixel, so that any change in the order or the
// number of blends shows.
void prime(Canvas &cv, int xbase, int ybase, int width, int height)
{
    // Colours vary with x and y, and counts are (3x + 5y) & 7, so some pixels start at 0 and are
    // replaced while others blend. For example, (0,0) starts at count 0.
    for (int y = ybase; y < ybase + height; y++)
        for (int x = xbase; x < xbase + width; x++) {
            auto byte = [](int v) { return static_cast<unsigned char>(v); };
            cv.paint(x, y, {byte(37 * x + 11 * y), byte(90 + 13 * y), byte(200 - 7 * x)},
                     (3 * x + 5 * y) & 7);
        }
}

TEST(PlotColorPoint, ClippedDiscsBlendLikeTheFullLoop) {
    struct Case { float x, y, pen; } const cases[] = {
        {2, 1, 3},         {0.5f, -0.5f, 9},  {-4, 2, 11},     {12.3f, -6.6f, 30},
        {3, 2, 40},        {-60.5f, 2, 130},  {3, 80, 161.5f}, {-70, -70, 200},
        {-70, -70, 196},   {200, 2, 410},     {3, 2, 0},       {9, 9, 1},
    };
    // Three inks laid one after another make the result depend on the order of the blends as well
    // as their number.
    const ColorTriple colours[] = {kBrick, kBlue, {10, 240, 99}};
    for (auto const &c : cases) {
        // Both canvases cover x -2..4 and y -1..3. Many of the discs below reach far beyond it,
        // and (9,9) with pen 1 misses it entirely.
        Canvas clipped(-2, -1, 7, 5), full(-2, -1, 7, 5);
        prime(clipped, -2, -1, 7, 5);
        prime(full, -2, -1, 7, 5);
        for (ColorTriple colour : colours) {
            int got = plot_color_point(clipped.im(), clipped.n(), c.x, c.y, c.pen, colour);
            int want = referenceDisc(full.im(), full.n(), c.x, c.y, c.pen, colour);
            EXPECT_EQ(got, want) << c.x << "," << c.y << " pen " << c.pen;
        }
        EXPECT_EQ(clipped.colour.bytes(), full.colour.bytes()) << c.x << "," << c.y << " " << c.pen;
        EXPECT_EQ(clipped.counts.bytes(), full.counts.bytes()) << c.x << "," << c.y << " " << c.pen;
    }
}

// At x 1 on a 3x3 image, columns 0 and 2 are each reached by one signed offset and column 1 by +0
// and -0. Rows behave the same, so the counts are products plus the first hit at the centre:
// 2·2+1, 2·1 and 1·1. With the centre at -1000, every column is reached once and the first hit
// falls outside.
TEST(PlotColorPoint, HugePenCostsOnlyTheImage) {
    // Every column is reached by one offset, the centre column by +0 and -0; rows likewise.
    struct Case { float x, y, pen; std::vector<std::string> counts; } const cases[] = {
        {1, 1, 1e9f, {"121", "252", "121"}},
        {1, 1, FLT_MAX, {"121", "252", "121"}},
        {-1000, 1, 1e6f, {"111", "222", "111"}},
        {-5e6f, 7e6f, 3e7f, {"111", "111", "111"}},
    };
    for (auto const &c : cases) {
        Canvas cv(0, 0, 3, 3);
        EXPECT_EQ(plot_color_point(cv.im(), cv.n(), c.x, c.y, c.pen, kBrick), 1) << c.pen;
        EXPECT_EQ(cv.grid(0, 0, 3, 3), c.counts) << c.x << " pen " << c.pen;
    }
}

// ---- long elements, small images; far from the origin ----

// Colours and counts over the whole range, so that wraps of the count happen anywhere.
void primeWide(Canvas &cv, int xbase, int ybase, int width, int height)
{
    // Counts run through 0..255 as (29u + 71v) mod 256, so some pixels start near 255 and wrap
    // partway through a drawing.
    for (int v = 0; v < height; v++)
        for (int u = 0; u < width; u++) {
            auto byte = [](int n) { return static_cast<unsigned char>(n & 255); };
            cv.paint(xbase + u, ybase + v,
                     {byte(37 * u + 11 * v), byte(90 + 13 * v), byte(200 - 7 * u)},
                     byte(u * 29 + v * 71));
        }
}

// The line and the ellipse as plain loops of discs, every step drawn.
int referenceLine(Image *im, Image *n, float x1, float y1, float x2, float y2, float s,
                  ColorTriple c)
{
    // Zero-length lines draw one disc. The strict > sends ties along y, as the line tests expect.
    const float dx = x2 - x1, dy = y2 - y1;
    if (dx == 0 && dy == 0) return plot_color_point(im, n, x1, y1, s, c);
    int flag = 0;
    if (std::fabs(dx) > std::fabs(dy)) {
        const float slope = dy / dx;
        // The slope is taken before the swap. Swapping flips both deltas, so the slope is
        // unchanged.
        if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
        // The counter is a float. Each position comes from the distance to the start times the
        // slope, so no error accumulates along the walk. At 2^24, adding 1 no longer changes x.
        for (float x = x1; x <= x2; x = x + 1) {
            const float rise = (x - x1) * slope;
            flag |= plot_color_point(im, n, x, rise + y1, s, c);
        }
    } else {
        const float slope = dx / dy;
        if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
        for (float y = y1; y <= y2; y = y + 1) {
            const float run = (y - y1) * slope;
            flag |= plot_color_point(im, n, run + x1, y, s, c);
        }
    }
    return flag;
}

int referenceEllipse(Image *im, Image *n, float cx, float cy, float rx, float ry, float s,
                     ColorTriple c)
{
    // The larger semi-axis sets the step: roughly atan2(1, m) radians, about one pixel of arc at
    // radius m. 1.5707964f is pi/2 in float.
    const float m = std::fabs(rx > ry ? rx : ry);
    const int steps = static_cast<int>(double(1.5707964f) / std::atan2(1.0, double(m)) + 1.0);
    const float step = 1.5707964f / static_cast<float>(steps);
    int flag = 0;
    float a = 0;
    // The angle advances before its discs are drawn, but the offsets use the old angle. The pass
    // with angle 0 always runs, and passes continue while the float sum is below pi/2.
    do {
        const float dx = rx * std::cos(double(a));
        const float dy = ry * std::sin(double(a));
        a = a + step;
        flag |= plot_color_point(im, n, cx + dx, cy + dy, s, c);
        flag |= plot_color_point(im, n, cx + dx, cy - dy, s, c);
        flag |= plot_color_point(im, n, cx - dx, cy + dy, s, c);
        flag |= plot_color_point(im, n, cx - dx, cy - dy, s, c);
    } while (a < 1.5707964f);
    return flag;
}

// Lines and ellipses pass over the steps whose discs all miss the image; the blends,
// counts and reports must stay those of every step drawn.
TEST(PlotColorLongElements, BlendWhatEveryStepBlends) {
    // The fields are the centre and semi-axes for ellipses, or the two endpoints for lines.
    struct Case { bool ellipse; float a, b, c, d, pen; } cases[] = {
        {false, -40000, 3, 40000, 5, 0},          // through, nearly flat
        {false, -40000, -39990, 40000, 40010, 2}, // the diagonal through a corner
        {false, 3, 4, 90000, 7, 1},               // starts inside
        {false, -90000, 9000, 5, 6, 4},           // ends inside
        {false, -50000, 26, 50000, 27, 7},        // passes below, the pen reaching in
        {false, 12, -70000, 13, 70000, 3},        // steep, through
        {false, -1000, -1000, 1000, 1000, 300},   // pen covering everything
        {true, 0, 0, 30000, 30000, 1},            // circle around the image
        {true, 30000, 10, 29995, 20, 2},          // arc through the image
        {true, 0, 10, 12, 30000, 3},              // tall: its sides cross the image
        {true, -5000, -5000, 5010, 5012, 9},      // rim near a corner
    };
    // Each run primes its own canvas, covering x -3..12 and y 2..13. It returns the report and
    // both byte arrays, so one comparison checks all three.
    auto run = [](const Case &c, bool reference) {
        Canvas cv(-3, 2, 16, 12);
        primeWide(cv, -3, 2, 16, 12);
        Image *im = cv.im(), *n = cv.n();
        int flag;
        if (c.ellipse)
            flag = reference ? referenceEllipse(im, n, c.a, c.b, c.c, c.d, c.pen, kBrick)
                             : plot_color_ellipse(im, n, c.a, c.b, c.c, c.d, c.pen, kBrick);
        else
            flag = reference ? referenceLine(im, n, c.a, c.b, c.c, c.d, c.pen, kBrick)
                             : plot_color_line(im, n, c.a, c.b, c.c, c.d, c.pen, kBrick);
        return std::tuple{flag, cv.colour.bytes(), cv.counts.bytes()};
    };
    for (auto const &c : cases)
        EXPECT_EQ(run(c, false), run(c, true))
            << (c.ellipse ? "ellipse " : "line ") << c.a << "," << c.b << " " << c.c << ","
            << c.d << " pen " << c.pen;

    std::mt19937 rng(11);
    // Random lines start near the image and end far out. Random ellipses have far centres and
    // semi-axes of either sign.
    std::uniform_real_distribution<float> coord(-3000, 3000), near(-10, 25), pen(0, 30);
    for (int k = 0; k < 200; k++) {
        const bool ellipse = k % 2 == 1;
        const Case c{ellipse, ellipse ? coord(rng) : near(rng), near(rng), coord(rng),
                     coord(rng), k % 3 == 0 ? pen(rng) : 1};
        // ASSERT stops at the first random mismatch, and the message prints the case that produced
        // it.
        ASSERT_EQ(run(c, false), run(c, true))
            << (c.ellipse ? "ellipse " : "line ") << c.a << "," << c.b << " " << c.c << ","
            << c.d << " pen " << c.pen;
    }
}

// The disc loop hit by hit over the offsets whose hits land within `margin` pixels of the
// image on some axis; every other offset lands farther out and can only report.
void referenceFarDisc(Canvas &cv, int xbase, int ybase, int size, float x, float y,
                      float pen, ColorTriple c)
{
    constexpr int64_t margin = 300; // offsets below 2^32 land at most 257 pixels off
    // Two ranges of offsets k are gathered per axis. From lo − centre, centre + k lands near the
    // image, and from centre − lo − size, centre − k does. Each range is clamped to 0..last and
    // the set merges any overlap. For x 0 and lo 2147483248, the minus range is wholly negative
    // and yields nothing.
    auto window = [size](double centre, int64_t lo, int64_t last) {
        std::set<int64_t> out;
        for (int64_t from : {int64_t(lo - centre) - margin, int64_t(centre - lo) - size - margin})
            for (int64_t k = std::max<int64_t>(from, 0);
                 k <= std::min(from + size + 2 * margin, last); k++)
                out.insert(k);
        return out;
    };
    const double r = pen * 0.5 + 0.5;
    // Offsets are 64-bit because these pens exceed the int range.
    const int64_t last = static_cast<int64_t>(r) - 1;
    const float r2 = static_cast<float>(r * r);
    plot_color_point_1(cv.im(), cv.n(), x, y, c);
    for (int64_t i : window(x, xbase, last))
        for (int64_t j : window(y, ybase, last)) {
            // At pen 4.8e9 the sum of two squares reaches about 1.2e19, which is past int64 but
            // within uint64.
            if (static_cast<float>(uint64_t(i) * i + uint64_t(j) * j) > r2) continue;
            // Offsets are converted to float before they are added, so they round onto the same
            // coarse positions as the centre.
            const float fi = static_cast<float>(i), fj = static_cast<float>(j);
            plot_color_point_1(cv.im(), cv.n(), x + fi, y + fj, c);
            plot_color_point_1(cv.im(), cv.n(), x + fi, y - fj, c);
            plot_color_point_1(cv.im(), cv.n(), x - fi, y + fj, c);
            plot_color_point_1(cv.im(), cv.n(), x - fi, y - fj, c);
        }
}

// Far out, offsets land on the same columns and rows in runs; the hits on a pixel are
// counted and blended at once, and must leave what they leave one by one.
TEST(PlotColorPoint, FarFromTheOriginBlendsLikeEveryHit) {
    // Near 2^31 positions are 128 apart: a 300-pixel image holds a few reachable pixels.
    struct Case { int xbase, ybase, size; float x, y, pen; } const cases[] = {
        {2147483248, 0, 300, 0, 5, 4294967000.0f},             // all of it inside the disc
        {2147483248, 1073741674, 300, 0, 0, 4801919000.0f},    // the rim cuts the image
        {-2147483647, -2147483647, 300, 1, -1, 4294966000.0f}, // the far corner, rim cutting
        {16777300, 16777300, 24, 16777000, 16776900, 1074},    // two apart, rim cutting
        {33554400, -10, 24, 1e6f, 0, 65108987.0f},             // four apart, rim cutting
    };
    // Every case expects a report of 1, because part of each disc lies outside the small image.
    for (auto const &c : cases) {
        Canvas got(c.xbase, c.ybase, c.size, c.size), want(c.xbase, c.ybase, c.size, c.size);
        primeWide(got, c.xbase, c.ybase, c.size, c.size);
        primeWide(want, c.xbase, c.ybase, c.size, c.size);
        for (ColorTriple colour : {kBrick, kCyan}) {
            EXPECT_EQ(plot_color_point(got.im(), got.n(), c.x, c.y, c.pen, colour), 1);
            referenceFarDisc(want, c.xbase, c.ybase, c.size, c.x, c.y, c.pen, colour);
        }
        EXPECT_NE(got.counts.bytes(), std::vector<std::vector<unsigned char>>(
                                          std::size_t(c.size), std::vector<unsigned char>(
                                                                   std::size_t(c.size), 0)));
        EXPECT_EQ(got.colour.bytes(), want.colour.bytes()) << c.xbase << " pen " << c.pen;
        EXPECT_EQ(got.counts.bytes(), want.counts.bytes()) << c.xbase << " pen " << c.pen;
    }
}

TEST(Plotters, RefuseNonFiniteAndHugeInput) {
    // At 2^24, adjacent floats are 2 apart.
    const float inf = INFINITY, nan = NAN, big = 16777216.0f;
    struct Case { int which; float a, b, c, d, pen; const char *why; } const cases[] = {
        {0, nan, 1, 0, 0, 1, "point: NaN centre"},
        {0, 1, -inf, 0, 0, 1, "point: infinite centre"},
        {0, 1, 1, 0, 0, inf, "point: infinite pen"},
        {0, 1, 1, 0, 0, nan, "point: NaN pen"},
        {0, 1, -big, 0, 0, 1e9f, "point: centre of 2^24"},
        {1, 0, 0, inf, 1, 1, "line: infinite end"},
        {1, 0, nan, 2, 1, 1, "line: NaN start"},
        {1, 0, 0, 2, 1, -inf, "line: infinite pen"},
        {1, 0, 1, big, 1, 1, "line: x stops advancing at 2^24"},
        {1, 1, -big, 1, 1, 1, "line: so does y"},
        {2, 1, 1, inf, 1, 1, "ellipse: infinite semi-axis"},
        {2, nan, 1, 1, 1, 1, "ellipse: NaN centre"},
        {2, 1, 1, 1, 1, nan, "ellipse: NaN pen"},
        {2, 1, 1, 1, -big, 1, "ellipse: semi-axis of 2^24"},
    };
    for (auto const &c : cases) {
        Canvas cv(0, 0, 3, 3);
        prime(cv, 0, 0, 3, 3);
        auto colours = cv.colour.bytes();
        auto counts = cv.counts.bytes();
        Image *im = cv.im(), *n = cv.n();
        // `which` selects the plotter: 0 for the point, which ignores c and d, 1 for the line and
        // 2 for the ellipse.
        int got = c.which == 0   ? plot_color_point(im, n, c.a, c.b, c.pen, kRed)
                  : c.which == 1 ? plot_color_line(im, n, c.a, c.b, c.c, c.d, c.pen, kRed)
                                 : plot_color_ellipse(im, n, c.a, c.b, c.c, c.d, c.pen, kRed);
        // A refused drawing reports 1 and leaves every primed byte as it was.
        EXPECT_EQ(got, 1) << c.why;
        EXPECT_EQ(cv.colour.bytes(), colours) << c.why;
        EXPECT_EQ(cv.counts.bytes(), counts) << c.why;
    }
}

TEST(Plotters, MismatchedCoverageImageLimitsHitsToTheShared) {
    // Colour covers x 0..5, y 0..3; counts cover x 1..4, y -1..4. Shared: x 1..4, y 0..3.
    TestImage colour(IMAGE_COLOR, 0, 0, 6, 4), counts(IMAGE_GRAY, 1, -1, 4, 6);
    for (int y = -1; y <= 4; y++)
        for (int x = 0; x <= 5; x++) {
            bool shared = x >= 1 && x <= 4 && y >= 0 && y <= 3;
            // A hit outside either image reports 1.
            EXPECT_EQ(plot_color_point_1(colour.get(), counts.get(), x, y, kBrick), shared ? 0 : 1)
                << x << "," << y;
        }
    for (int y = 0; y <= 3; y++)
        for (int x = 0; x <= 5; x++) {
            bool shared = x >= 1 && x <= 4;
            // Only the red channel is checked. Colour pixels outside the shared columns stay 0.
            EXPECT_EQ(colour.at(x, y)[0], shared ? kBrick.red : 0) << x << "," << y;
        }
    for (int y = -1; y <= 4; y++)
        for (int x = 1; x <= 4; x++) EXPECT_EQ(*counts.at(x, y), y >= 0 && y <= 3 ? 1 : 0);

    // A disc over the whole colour image; a line and an ellipse inside the shared part.
    TestImage colour2(IMAGE_COLOR, 0, 0, 6, 4), counts2(IMAGE_GRAY, 1, -1, 4, 6);
    // The pen 15 disc reaches past both images, so it reports 1. Its centre still gets the usual 5
    // hits, while column 0, absent from the counts, stays unwritten.
    EXPECT_EQ(plot_color_point(colour2.get(), counts2.get(), 2, 2, 15, kBrick), 1);
    EXPECT_EQ(colour2.at(0, 2)[0], 0);
    EXPECT_EQ(*counts2.at(2, 2), 5);
    EXPECT_EQ(plot_color_line(colour2.get(), counts2.get(), 1, 1, 4, 1, 1, kBrick), 0);
    EXPECT_EQ(plot_color_ellipse(colour2.get(), counts2.get(), 2.5f, 1.5f, 1, 1, 0, kBrick), 0);
    // The same line starting at x 0 begins in a column the counts lack, so it reports 1.
    EXPECT_EQ(plot_color_line(colour2.get(), counts2.get(), 0, 1, 4, 1, 1, kBrick), 1);
}

TEST(PlottersDeath, BrokenContracts) {
    TestImage colour(IMAGE_COLOR, 0, 0, 2, 2), counts(IMAGE_GRAY, 0, 0, 2, 2);
    TestImage binary(IMAGE_BINARY, 0, 0, 2, 2);
    EXPECT_DEATH(plot_color_point(nullptr, counts.get(), 0, 0, 1, kRed),
                 "failed assertion `im != NULL'");
    EXPECT_DEATH(plot_color_line(colour.get(), nullptr, 0, 0, 1, 1, 1, kRed),
                 "failed assertion `counts != NULL'");
    EXPECT_DEATH(plot_color_point_1(binary.get(), counts.get(), 0, 0, kRed),
                 "failed assertion `im->header->type == IMAGE_COLOR'");
    // Passing the colour image as counts fails the grey type check.
    EXPECT_DEATH(plot_color_ellipse(colour.get(), colour.get(), 0, 0, 1, 1, 1, kRed),
                 "failed assertion `counts->header->type == IMAGE_GRAY'");
    // Counts are bytes, so 256 is outside combine's range.
    EXPECT_DEATH(combine(kRed, 256, kBlue), "failed assertion `count >= 0 && count <= 255'");
}

} // namespace
