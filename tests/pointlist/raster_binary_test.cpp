#include "pointlist/mrk_private.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace mrkpriv;
using Pixels = std::set<std::pair<int, int>>; // (x, y)

// A zeroed binary image that frees itself.
struct Canvas {
    Image *im;
    Canvas(int width, int height, int xbase = 0, int ybase = 0)
        : im(im_NewOrWrap_(IMAGE_BINARY, width, height, xbase, ybase, 0, 0, 0, 0))
    {
        EXPECT_NE(im, nullptr);
    }
    ~Canvas() { im_Free_(im, IMAGE_BINARY); }
    int x0() const { return im->header->xbase; }
    int y0() const { return im->header->ybase; }
    int x1() const { return x0() + im->header->width - 1; }
    int y1() const { return y0() + im->header->height - 1; }
    unsigned char &at(int x, int y) { return im->rows[y][x]; }
    Pixels drawn() const
    {
        Pixels out;
        for (int y = y0(); y <= y1(); y++)
            for (int x = x0(); x <= x1(); x++)
                if (im->rows[y][x] != 0) out.insert({x, y});
        return out;
    }
    // Draws `art` ('#' is 1, anything else 0) with its first character at (x0, y0).
    void paint(const std::vector<std::string> &art)
    {
        for (size_t r = 0; r < art.size(); r++)
            for (size_t c = 0; c < art[r].size(); c++)
                at(x0() + static_cast<int>(c), y0() + static_cast<int>(r)) = art[r][c] == '#';
    }
    std::vector<std::string> art() const
    {
        std::vector<std::string> out;
        for (int y = y0(); y <= y1(); y++) {
            std::string row;
            for (int x = x0(); x <= x1(); x++) row += im->rows[y][x] ? '#' : '.';
            out.push_back(row);
        }
        return out;
    }
};

Pixels box(int xa, int ya, int xb, int yb)
{
    Pixels out;
    for (int y = ya; y <= yb; y++)
        for (int x = xa; x <= xb; x++) out.insert({x, y});
    return out;
}

// ---- discs ----

// A disc of odd width `side` centred on (cx, cy) with `cut` pixels missing at each
// corner: 0, 1 (the corner) or 3 (the corner and its two edge neighbours).
Pixels squareDisc(int cx, int cy, int side, int cut)
{
    Pixels out;
    const int h = (side - 1) / 2;
    for (int dy = -h; dy <= h; dy++)
        for (int dx = -h; dx <= h; dx++) {
            const int ax = std::abs(dx), ay = std::abs(dy);
            const bool corner = ax == h && ay == h;
            const bool nextToCorner = (ax == h && ay == h - 1) || (ax == h - 1 && ay == h);
            if ((cut >= 1 && corner) || (cut >= 3 && nextToCorner)) continue;
            out.insert({cx + dx, cy + dy});
        }
    return out;
}

TEST(BinaryDisc, PixelSetsForPens0To11) {
    struct Case { float pen; int side, cut; size_t count; } const cases[] = {
        {0, 1, 0, 1}, {0.5f, 1, 0, 1}, {1, 1, 0, 1}, {2, 1, 0, 1}, {2.99f, 1, 0, 1},
        {3, 3, 0, 9}, {4, 3, 0, 9},
        {5, 5, 0, 25}, {6, 5, 0, 25},
        {7, 7, 1, 45}, {8, 7, 0, 49},
        {9, 9, 1, 77}, {10, 9, 1, 77},
        {11, 11, 3, 109},
    };
    for (auto const &c : cases) {
        // Centred at positive coordinates: there truncation after adding 0.5 rounds.
        Canvas cv(21, 21);
        EXPECT_EQ(plot_binary_point(cv.im, 10, 10, c.pen), 0) << "pen " << c.pen;
        const Pixels got = cv.drawn();
        EXPECT_EQ(got.size(), c.count) << "pen " << c.pen;
        EXPECT_EQ(got, squareDisc(10, 10, c.side, c.cut)) << "pen " << c.pen;
    }
}

TEST(BinaryDisc, CentreAddsHalfAndTruncates) {
    struct Case { float x, y, pen; int px, py; } const cases[] = {
        {2.4f, 3.6f, 1, 2, 4},
        {-0.7f, 0, 0, 0, 0},   // not rounding: -0.7 lands on column 0
        {-1.2f, 0, 0, 0, 0},
        {-1.6f, 0, 0, -1, 0},
        {0.5f, -1.5f, 0, 1, -1},
        {0.49f, -1.49f, 0, 0, 0},
    };
    for (auto const &c : cases) {
        Canvas cv(9, 9, -4, -4);
        EXPECT_EQ(plot_binary_point(cv.im, c.x, c.y, c.pen), 0);
        EXPECT_EQ(cv.drawn(), (Pixels{{c.px, c.py}})) << c.x << "," << c.y;
    }
}

TEST(BinaryDisc, PixelsOutsideAreSkippedAndReported) {
    Canvas cv(10, 10);
    // Pen 5 centred on the first column: two columns to its left fall outside.
    EXPECT_EQ(plot_binary_point(cv.im, 0, 5, 5), 1);
    EXPECT_EQ(cv.drawn(), box(0, 3, 2, 7));
    Canvas far(10, 10);
    EXPECT_EQ(plot_binary_point(far.im, -50, 5, 3), 1);
    EXPECT_TRUE(far.drawn().empty());
}

// The disc loop as written out, over every offset: the pixels it sets inside the image
// and whether it met one outside.
std::pair<Pixels, int> referenceDisc(const Canvas &cv, float x, float y, float s)
{
    auto pixel = [](float c, int64_t o) {
        return static_cast<int64_t>(static_cast<double>(c + static_cast<float>(o)) + 0.5);
    };
    Pixels in;
    int outside = 0;
    auto set = [&](int64_t px, int64_t py) {
        if (px < cv.x0() || py < cv.y0() || px > cv.x1() || py > cv.y1()) outside = 1;
        else in.insert({static_cast<int>(px), static_cast<int>(py)});
    };
    const double r = s * 0.5 + 0.5;
    const int64_t count = static_cast<int64_t>(r);
    const float limit = static_cast<float>(r * r);
    set(pixel(x, 0), pixel(y, 0));
    for (int64_t i = 0; i < count; i++)
        for (int64_t j = 0; j < count; j++) {
            if (static_cast<float>(i * i + j * j) > limit) continue;
            set(pixel(x, i), pixel(y, j));
            set(pixel(x, i), pixel(y, -j));
            set(pixel(x, -i), pixel(y, j));
            set(pixel(x, -i), pixel(y, -j));
        }
    return {in, outside};
}

TEST(BinaryDisc, ClippedLoopSetsWhatTheWholeLoopSets) {
    struct Case { float x, y, pen; } const cases[] = {
        {3, 4, 7},            // inside
        {0.3f, 19.6f, 9},     // over a corner
        {-6.7f, 10, 17},      // centre left of the image, disc reaching in
        {30.2f, -8.4f, 40},   // centre beyond a corner
        {10, 10, 300},        // covers the image
        {-1000, 5, 2100},     // far left, still covering it
        {-1000, 5, 1990},     // far left, reaching part of it
        {-12.5f, -3.5f, 24},  // exactly at the rim of a half pixel
        {50, 50, 20},         // misses the image
    };
    for (auto const &c : cases) {
        Canvas cv(20, 20, -5, -3);
        const auto want = referenceDisc(cv, c.x, c.y, c.pen);
        EXPECT_EQ(plot_binary_point(cv.im, c.x, c.y, c.pen), want.second)
            << c.x << "," << c.y << " pen " << c.pen;
        EXPECT_EQ(cv.drawn(), want.first) << c.x << "," << c.y << " pen " << c.pen;
    }
}

TEST(BinaryDisc, HugePensCoverTheImageAndReport) {
    for (float pen : {1e9f, 1e30f, FLT_MAX}) {
        Canvas cv(16, 12, 100, -50);
        EXPECT_EQ(plot_binary_point(cv.im, 105, -45, pen), 1) << pen;
        EXPECT_EQ(cv.drawn(), box(100, -50, 115, -39)) << pen;
    }
    // A huge pen centred far from a small image reaches it.
    Canvas cv(4, 4);
    EXPECT_EQ(plot_binary_point(cv.im, -1e7f, 3e6f, 1e9f), 1);
    EXPECT_EQ(cv.drawn().size(), 16u);
}

// ---- lines ----

TEST(BinaryLine, HalfPixelStepsSwapsAndTies) {
    struct Case { const char *what; float x1, y1, x2, y2, pen; Pixels want; } const cases[] = {
        {"discs at 0, 0.5, 1, 1.5, 2", 0, 0, 2, 0, 1, {{0, 0}, {1, 0}, {2, 0}}},
        {"the half step reaches 1.7", 0.2f, 0, 2.1f, 0, 0, {{0, 0}, {1, 0}, {2, 0}}},
        {"slope 0.5", 0, 0, 1.2f, 0.6f, 0, {{0, 0}, {1, 0}, {1, 1}}},
        {"reversed: endpoints swapped", 1.2f, 0.6f, 0, 0, 0, {{0, 0}, {1, 0}, {1, 1}}},
        {"y-major", 0, 0, 0, 1, 0, {{0, 0}, {0, 1}}},
        {"y-major reversed", 0, 1, 0, 0, 0, {{0, 0}, {0, 1}}},
        // |dx| = |dy| walks along y from the lower y: (1.5,-1.25), (1,-0.75), (0.5,-0.25).
        // Walking along x would give (0,0) and (1,0).
        {"tie walks along y", 0.25f, 0, 1.5f, -1.25f, 0, {{2, 0}, {1, 0}}},
        {"equal endpoints: one disc", 3, 3, 3, 3, 3, box(2, 2, 4, 4)},
    };
    for (auto const &c : cases) {
        Canvas cv(9, 9, -4, -4);
        EXPECT_EQ(plot_binary_line(cv.im, c.x1, c.y1, c.x2, c.y2, c.pen), 0) << c.what;
        EXPECT_EQ(cv.drawn(), c.want) << c.what;
    }
}

TEST(BinaryLine, PartlyOutsideDrawsTheInsideAndReports) {
    Canvas cv(10, 10);
    EXPECT_EQ(plot_binary_line(cv.im, -5, 2, 4, 2, 0), 1);
    EXPECT_EQ(cv.drawn(), box(0, 2, 4, 2));
    Canvas single(10, 10);
    EXPECT_EQ(plot_binary_line(single.im, 0, 5, 0, 5, 5), 1); // one disc, its result
    EXPECT_EQ(single.drawn(), box(0, 3, 2, 7));
}

// ---- ellipses ----

// Passes of the angle loop: with b negative and below a, m is a; b = -100000 puts every
// pass's lower discs on a row of its own, so the drawn rows from the centre down count the
// passes.
TEST(BinaryEllipse, PassCounts) {
    struct Case { float a; int passes; } const cases[] = {
        {0, 2}, {1, 3}, {2, 4}, {3, 5},
        {5, 9},     // eight steps sum to just below pi/2: one more pass
        {10, 16},
        {100, 159},
    };
    for (auto const &c : cases) {
        Canvas cv(201, 100001, -100, 0);
        plot_binary_ellipse(cv.im, 0, 0, c.a, -100000, 0);
        int rows = 0;
        for (int y = 0; y <= cv.y1(); y++)
            rows += std::any_of(&cv.at(-100, y), &cv.at(100, y) + 1,
                                [](unsigned char v) { return v != 0; });
        EXPECT_EQ(rows, c.passes) << "a " << c.a;
    }
}

TEST(BinaryEllipse, ShapesAndReports) {
    Canvas dot(9, 9);
    EXPECT_EQ(plot_binary_ellipse(dot.im, 4, 4, 0, 0, 3), 0);
    EXPECT_EQ(dot.drawn(), box(3, 3, 5, 5)); // semi-axes 0: the centre disc only

    Canvas ring(13, 9);
    EXPECT_EQ(plot_binary_ellipse(ring.im, 6, 4, 5, 3, 0), 0);
    EXPECT_EQ(ring.art(), (std::vector<std::string>{
                              ".............",
                              "....#####....",
                              "..##.....##..",
                              ".#.........#.",
                              ".#.........#.",
                              ".#.........#.",
                              "..##.....##..",
                              "....#####....",
                              "............."}));

    Canvas small(5, 5, -2, -2);
    EXPECT_EQ(plot_binary_ellipse(small.im, 0, 0, 5, 3, 0), 1);
    // From 2^24 on the angle step stops advancing; the plotter refuses such a radius.
    EXPECT_EQ(plot_binary_ellipse(small.im, 0, 0, 16777216.0f, 1, 0), 1);
}

// ---- long elements, small images ----

// The line as a plain loop of discs, every half step drawn.
int referenceLine(Image *im, float x1, float y1, float x2, float y2, float s)
{
    const float dx = x2 - x1, dy = y2 - y1;
    if (dx == 0 && dy == 0) return plot_binary_point(im, x1, y1, s);
    int result = 0;
    if (std::fabs(dx) > std::fabs(dy)) {
        const float slope = dy / dx;
        if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
        for (float x = x1; x <= x2; x += 0.5f) {
            result |= plot_binary_point(im, x, (x - x1) * slope + y1, s);
            if (!(x + 0.5f > x)) return 1;
        }
    } else {
        const float slope = dx / dy;
        if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
        for (float y = y1; y <= y2; y += 0.5f) {
            result |= plot_binary_point(im, (y - y1) * slope + x1, y, s);
            if (!(y + 0.5f > y)) return 1;
        }
    }
    return result;
}

// The ellipse as a plain loop over every angle step.
int referenceEllipse(Image *im, float cx, float cy, float a, float b, float s)
{
    const float m = std::fabs(a > b ? a : b);
    const int n = static_cast<int>(1.5707963705062866 / std::atan2(1.0, double(m)) + 1.0);
    const float step = 1.5707964f / static_cast<float>(n);
    int result = 0;
    float t = 0;
    do {
        const float dx = static_cast<float>(a * std::cos(double(t)));
        const float dy = static_cast<float>(b * std::sin(double(t)));
        result |= plot_binary_point(im, cx + dx, cy + dy, s);
        result |= plot_binary_point(im, cx + dx, cy - dy, s);
        result |= plot_binary_point(im, cx - dx, cy + dy, s);
        result |= plot_binary_point(im, cx - dx, cy - dy, s);
        t += step;
    } while (t < 1.5707964f);
    return result;
}

// Lines and ellipses pass over the steps whose discs all miss the image; what they draw
// and report must stay that of every step drawn. Long elements through, beside and ending
// in small images, then seeded random ones.
TEST(BinaryLongElements, DrawWhatEveryStepDraws) {
    struct Case { bool ellipse; float a, b, c, d, pen; } cases[] = {
        {false, -40000, 3, 40000, 5, 0},          // through, nearly flat
        {false, -40000, -39990, 40000, 40010, 2}, // the diagonal through a corner
        {false, 3, 4, 90000, 7, 1},               // starts inside
        {false, -90000, 9000, 5, 6, 4},           // ends inside
        {false, -50000, 30, 50000, 31, 1},        // passes just below
        {false, -50000, 26, 50000, 27, 7},        // passes below, the pen reaching in
        {false, 12, -70000, 13, 70000, 3},        // steep, through
        {false, -1000, -1000, 1000, 1000, 2000},  // pen covering everything
        {false, 2e6f, -5e6f, -2e6f, 5e6f, 0},     // long, missing widely
        {true, 0, 0, 30000, 30000, 1},            // circle around the image
        {true, 30000, 10, 29995, 20, 2},          // arc through the image
        {true, 0, 10, 12, 30000, 3},              // tall: its sides cross the image
        {true, -5000, -5000, 5010, 5012, 9},      // rim near a corner
        {true, 5, 5, 1e6f, 3, 0},                 // flat and wide: through the image
    };
    auto run = [](const Case &c, bool reference) {
        Canvas cv(16, 12, -3, 2);
        int got;
        if (c.ellipse)
            got = reference ? referenceEllipse(cv.im, c.a, c.b, c.c, c.d, c.pen)
                            : plot_binary_ellipse(cv.im, c.a, c.b, c.c, c.d, c.pen);
        else
            got = reference ? referenceLine(cv.im, c.a, c.b, c.c, c.d, c.pen)
                            : plot_binary_line(cv.im, c.a, c.b, c.c, c.d, c.pen);
        return std::pair{cv.drawn(), got};
    };
    for (auto const &c : cases)
        EXPECT_EQ(run(c, false), run(c, true))
            << (c.ellipse ? "ellipse " : "line ") << c.a << "," << c.b << " " << c.c << ","
            << c.d << " pen " << c.pen;

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coord(-3000, 3000), near(-10, 25), pen(0, 30);
    for (int k = 0; k < 300; k++) {
        const bool ellipse = k % 2 == 1;
        const Case c{ellipse, ellipse ? coord(rng) : near(rng), near(rng), coord(rng),
                     coord(rng), k % 3 == 0 ? pen(rng) : 1};
        ASSERT_EQ(run(c, false), run(c, true))
            << (c.ellipse ? "ellipse " : "line ") << c.a << "," << c.b << " " << c.c << ","
            << c.d << " pen " << c.pen;
    }
}

// ---- far from the origin ----

// The disc loop over the offsets whose hits land within `margin` pixels of the image on
// some axis; every other offset lands farther out and can only report.
Pixels referenceFarDisc(const Canvas &cv, float x, float y, float s)
{
    constexpr int64_t margin = 300; // offsets below 2^32 land at most 257 pixels off
    auto pixel = [](float c, int64_t o) {
        return static_cast<int64_t>(static_cast<double>(c + static_cast<float>(o)) + 0.5);
    };
    auto window = [](double c, int64_t lo, int64_t hi, int64_t last) {
        std::set<int64_t> out;
        for (int64_t from : {int64_t(lo - c) - margin, int64_t(c - hi) - margin})
            for (int64_t k = std::max<int64_t>(from, 0);
                 k <= std::min(from + (hi - lo) + 2 * margin, last); k++)
                out.insert(k);
        return out;
    };
    const double r = s * 0.5 + 0.5;
    const int64_t last = static_cast<int64_t>(r) - 1;
    const float limit = static_cast<float>(r * r);
    Pixels in;
    auto set = [&](int64_t px, int64_t py) {
        if (px >= cv.x0() && py >= cv.y0() && px <= cv.x1() && py <= cv.y1())
            in.insert({static_cast<int>(px), static_cast<int>(py)});
    };
    const auto is = window(x, cv.x0(), cv.x1(), last), js = window(y, cv.y0(), cv.y1(), last);
    for (int64_t i : is)
        for (int64_t j : js) {
            if (static_cast<float>(uint64_t(i) * i + uint64_t(j) * j) > limit) continue;
            set(pixel(x, i), pixel(y, j));
            set(pixel(x, i), pixel(y, -j));
            set(pixel(x, -i), pixel(y, j));
            set(pixel(x, -i), pixel(y, -j));
        }
    return in;
}

// Far out, offsets land on the same columns and rows in runs, which are set once each.
TEST(BinaryDisc, FarFromTheOriginSetsWhatEveryOffsetSets) {
    // Near 2^31 positions are 128 apart: a 300-pixel image holds a few reachable pixels.
    struct Case { int xbase, ybase, size; float x, y, pen; } const cases[] = {
        {2147483248, 0, 300, 0, 5, 4294967000.0f},             // all of it inside the disc
        {2147483248, 1073741674, 300, 0, 0, 4801919000.0f},    // the rim cuts the image
        {2147483248, 1073741674, 300, -1e7f, 3e6f, 4.82e9f},   // off-centre, rim cutting
        {-2147483647, -2147483647, 300, 1, -1, 6074000600.0f}, // the far corner
        {16777300, 16777300, 24, 16777000, 16776900, 1074},    // two apart, rim cutting
        {33554400, -10, 24, 1e6f, 0, 65108987.0f},              // four apart, rim cutting
    };
    for (auto const &c : cases) {
        Canvas cv(c.size, c.size, c.xbase, c.ybase);
        EXPECT_EQ(plot_binary_point(cv.im, c.x, c.y, c.pen), 1);
        const Pixels want = referenceFarDisc(cv, c.x, c.y, c.pen);
        EXPECT_EQ(cv.drawn(), want) << c.xbase << "," << c.ybase << " pen " << c.pen;
    }
}

// ---- fills ----

TEST(BinaryFill, FloodsTheFourConnectedZeroRegion) {
    const std::vector<std::string> ring = {
        "..........",
        ".######...",
        ".#....#...",
        ".#....#...",
        ".######...",
        "..........",
    };
    const std::vector<std::string> inside = {
        "..........",
        ".######...",
        ".######...",
        ".######...",
        ".######...",
        "..........",
    };
    const std::vector<std::string> outsideRing = {
        "##########",
        "##########",
        "##....####",
        "##....####",
        "##########",
        "##########",
    };
    const std::vector<std::string> all(6, "##########");
    struct Case { const char *what; float x, y; std::vector<std::string> want; } const cases[] = {
        {"seed inside the ring", 3, 2, inside},
        {"seed outside the ring", 8, 5, outsideRing},
        {"seed on a straight stretch floods both sides", 1, 2, all},
        {"seed on a corner touches only the outside", 1, 1, outsideRing},
    };
    for (auto const &c : cases) {
        Canvas cv(10, 6);
        cv.paint(ring);
        EXPECT_EQ(do_binary_fill(cv.im, c.x, c.y), 0) << c.what;
        EXPECT_EQ(cv.art(), c.want) << c.what;
    }
}

TEST(BinaryFill, SeedRoundsHalfAwayFromZero) {
    // A wall on column 0 splits the image; the seed's column picks the side.
    struct Case { float x; const char *want; } const cases[] = {
        {-0.5f, "####..."}, // -1: left (a disc would land on 0)
        {-0.4f, "#######"}, // 0: on the wall, both sides
        {0.5f, "...####"},  // 1: right
        {-2.6f, "####..."},
    };
    for (auto const &c : cases) {
        Canvas cv(7, 1, -3, 0);
        cv.at(0, 0) = 1;
        EXPECT_EQ(do_binary_fill(cv.im, c.x, 0), 0) << c.x;
        EXPECT_EQ(cv.art()[0], c.want) << c.x;
    }
}

TEST(BinaryFill, DiagonalsDoNotLeak) {
    Canvas cv(4, 4);
    cv.paint({"...#", "..#.", ".#..", "#..."});
    EXPECT_EQ(do_binary_fill(cv.im, 0, 0), 0);
    EXPECT_EQ(cv.art(), (std::vector<std::string>{"####", "###.", "##..", "#..."}));
}

TEST(BinaryFill, WholeImagesLargeAndFarFromTheOrigin) {
    struct Case { int width, height, xbase, ybase; } const cases[] = {
        {1, 1, 0, 0},
        {7, 5, -3, -2},
        {5, 4, 100000, -70000},        // coordinates beyond 16 bits
        {400, 300, 0, 0},              // a large image
        {3, 3, 2147483520, -2147483647 - 1}, // seeds exact in single precision
    };
    for (auto const &c : cases) {
        Canvas cv(c.width, c.height, c.xbase, c.ybase);
        EXPECT_EQ(do_binary_fill(cv.im, static_cast<float>(c.xbase), static_cast<float>(c.ybase)), 0);
        EXPECT_EQ(cv.drawn().size(), static_cast<size_t>(c.width) * c.height) << c.xbase;
    }
}

TEST(BinaryFill, SeedOutsideDrawsNothingAndReports) {
    for (auto seed : std::vector<std::pair<float, float>>{
             {-1, 0}, {0, 5}, {5, 0}, {0, -0.6f}, {NAN, 0}, {0, INFINITY}, {1e30f, 0}}) {
        Canvas cv(5, 5);
        EXPECT_EQ(do_binary_fill(cv.im, seed.first, seed.second), 1) << seed.first;
        EXPECT_TRUE(cv.drawn().empty());
    }
}

TEST(BinaryFill, AlreadySetSeedStillFloodsItsNeighbours) {
    Canvas cv(5, 1);
    cv.paint({"..#.."});
    EXPECT_EQ(do_binary_fill(cv.im, 2, 0), 0);
    EXPECT_EQ(cv.art()[0], "#####");
}

} // namespace
