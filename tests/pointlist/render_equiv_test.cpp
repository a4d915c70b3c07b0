// The rasterisers are tuned for speed; what they draw is fixed to the bit. A plain
// implementation of the same arithmetic, loop for loop, is kept in the tests
// (support/plain_render.h), and seeded random lists are rendered with both through the
// driver: every pixel byte, coverage count and
// outside report must agree. Fixed workloads of the benchmark, shortened, keep the hashes
// their images had when the arithmetic was settled.
#include "pointlist/mrk_private.h"
#include "support/plain_render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

using mrkpriv::ColorTriple;

bool same_bytes(const Image *a, const Image *b, int bytesPerPixel)
{
    const ImageHeader *h = a->header;
    const std::ptrdiff_t first = std::ptrdiff_t(bytesPerPixel) * h->xbase;
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        if (std::memcmp(a->rows[y] + first, b->rows[y] + first,
                        size_t(bytesPerPixel) * size_t(h->width)) != 0)
            return false;
    return true;
}

// An image drawn by the library and the same image drawn by the plain loops; in colour,
// the plain loops keep counts of their own beside the driver's coverage image (start the
// rendering first: the coverage image is the driver's).
struct ImagePair {
    unsigned short type;
    Image *fast, *ref, *refCounts;

    ImagePair(unsigned short type, int xbase, int ybase, int width, int height)
        : type(type), fast(im_NewOrWrap_(type, width, height, xbase, ybase, 0, 0, 0, 0)),
          ref(im_NewOrWrap_(type, width, height, xbase, ybase, 0, 0, 0, 0)),
          refCounts(type == IMAGE_COLOR
                        ? im_NewOrWrap_(IMAGE_GRAY, width, height, xbase, ybase, 0, 0, 0, 0)
                        : nullptr)
    {
    }
    ~ImagePair()
    {
        if (fast != nullptr) im_Free_(fast, type);
        if (ref != nullptr) im_Free_(ref, type);
        if (refCounts != nullptr) im_Free_(refCounts, IMAGE_GRAY);
    }
    ImagePair(const ImagePair &) = delete;
    ImagePair &operator=(const ImagePair &) = delete;

    bool made() const
    {
        return fast != nullptr && ref != nullptr && (type != IMAGE_COLOR || refCounts != nullptr);
    }

    // In colour: every pixel and count of both a random value, the same in both.
    void scramble(std::mt19937 &rng)
    {
        const ImageHeader *h = fast->header;
        Image *counts = mrkpriv::coverage_image();
        for (int y = h->ybase; y < h->ybase + h->height; y++)
            for (int x = h->xbase; x < h->xbase + h->width; x++) {
                const uint32_t v = rng();
                for (int c = 0; c < 3; c++)
                    fast->rows[y][3 * x + c] = ref->rows[y][3 * x + c] = uint8_t(v >> (8 * c));
                counts->rows[y][x] = refCounts->rows[y][x] = uint8_t(v >> 24);
            }
    }

    // Both draw `e`: their reports, pixels and, in colour, counts must agree.
    ::testing::AssertionResult draw(PointListElemRec e, float sx, float sy)
    {
        const int got = mrk_RenderElem_(&e, fast, fast->header, sx, sy);
        const int want = plain::render(e, ref, refCounts, sx, sy);
        if (got != want)
            return ::testing::AssertionFailure() << "reported " << got << ", plain " << want;
        if (!same_bytes(fast, ref, type == IMAGE_COLOR ? 3 : 1))
            return ::testing::AssertionFailure() << "pixels differ";
        if (refCounts != nullptr && !same_bytes(mrkpriv::coverage_image(), refCounts, 1))
            return ::testing::AssertionFailure() << "counts differ";
        return ::testing::AssertionSuccess();
    }
};

TEST(RenderEquivalence, BinaryMatchesThePlainLoopsByteForByte) {
    std::mt19937 rng(20261213);
    for (int trial = 0; trial < 60; trial++) {
        const plain::Scene sc = plain::scene(rng);
        ImagePair pair(IMAGE_BINARY, sc.xbase, sc.ybase, sc.width, sc.height);
        ASSERT_TRUE(pair.made());
        for (size_t k = 0; k < sc.elems.size(); k++)
            ASSERT_TRUE(pair.draw(sc.elems[k], sc.sx, sc.sy))
                << "trial " << trial << ", element " << k;
    }
}

// Fills on pictures of random borders (any nonzero value is one) at densities from sparse
// to maze-like, and on combs whose every gap is a run of its own, with seeds inside, on
// borders and outside, one after the other on the same picture.
TEST(RenderEquivalence, FillsMatchThePlainFloodOnRandomPictures) {
    std::mt19937 rng(20261216);
    auto uni = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int trial = 0; trial < 300; trial++) {
        const bool comb = trial % 10 == 0;
        const int width = comb ? uni(2100, 5000) : uni(1, 70);
        const int height = comb ? uni(2, 6) : uni(1, 70);
        const int xbase = uni(-100, 100), ybase = uni(-100, 100);
        ImagePair pair(IMAGE_BINARY, xbase, ybase, width, height);
        ASSERT_TRUE(pair.made());
        const double density = std::uniform_real_distribution<double>(0.05, 0.75)(rng);
        for (int y = ybase; y < ybase + height; y++)
            for (int x = xbase; x < xbase + width; x++) {
                const bool border = comb ? y > ybase && (x - xbase) % 2 == 1
                                         : std::bernoulli_distribution(density)(rng);
                pair.fast->rows[y][x] = pair.ref->rows[y][x] = border ? uint8_t(uni(1, 255)) : 0;
            }
        for (int k = 0; k < 6; k++) {
            const float x = static_cast<float>(uni(xbase - 2, xbase + width + 1)) +
                            (k % 2 == 0 ? 0.0f : static_cast<float>(uni(-50, 50)) / 100);
            const float y = static_cast<float>(uni(ybase - 2, ybase + height + 1));
            PointListElemRec e{};
            e.kind = ELEM_FILL, e.x1 = x, e.y1 = y;
            ASSERT_TRUE(pair.draw(e, 1, 1)) << "trial " << trial << ", seed " << k;
        }
    }
}

TEST(RenderEquivalence, ColourMatchesThePlainLoopsByteForByte) {
    std::mt19937 rng(20261214);
    plain::wraps = 0;
    for (int trial = 0; trial < 60; trial++) {
        const plain::Scene sc = plain::scene(rng);
        ASSERT_EQ(mrkStartRendering(IMAGE_COLOR, sc.sx, sc.sy, sc.xbase, sc.ybase, sc.width,
                                    sc.height), 0);
        ImagePair pair(IMAGE_COLOR, sc.xbase, sc.ybase, sc.width, sc.height);
        ASSERT_TRUE(pair.made());
        const unsigned char background[3] = {uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
        im_Init_(pair.fast, pair.fast->header, background);
        im_Init_(pair.ref, pair.ref->header, background);
        for (size_t k = 0; k < sc.elems.size(); k++)
            ASSERT_TRUE(pair.draw(sc.elems[k], sc.sx, sc.sy))
                << "trial " << trial << ", element " << k;
    }
    EXPECT_GT(plain::wraps.load(), 0) << "no coverage count passed 255";
}

// Every blend of a few thousand random colour pairs at every count.
TEST(RenderEquivalence, CombineMatchesThePlainArithmetic) {
    std::mt19937 rng(20261215);
    for (int k = 0; k < 3000; k++) {
        const uint32_t a = rng(), b = rng();
        ColorTriple old{uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16)};
        ColorTriple next{uint8_t(b), uint8_t(b >> 8), uint8_t(b >> 16)};
        if (k % 7 == 0) old.green = old.blue = old.red;   // greys
        if (k % 11 == 0) next.green = next.blue = next.red;
        for (int count = 0; count < 256; count++) {
            const ColorTriple got = mrkpriv::combine(old, count, next);
            const ColorTriple want = plain::combine(old, count, next);
            ASSERT_TRUE(got.red == want.red && got.green == want.green && got.blue == want.blue)
                << int(old.red) << "," << int(old.green) << "," << int(old.blue) << " count "
                << count << " next " << int(next.red) << "," << int(next.green) << ","
                << int(next.blue);
        }
    }
}

// Old colours over a grid that holds every kind of channel order, tie and grey, at counts
// that run through 1..255, against inks of every kind.
TEST(RenderEquivalence, CombineOverAGridOfColours) {
    const ColorTriple inks[] = {{0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {255, 0, 0},
                                {0, 255, 0},   {0, 0, 255},     {200, 100, 50},  {13, 240, 241},
                                {254, 1, 254}, {90, 91, 90}};
    int count = 0;
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 5) {
                const ColorTriple old{uint8_t(r), uint8_t(g), uint8_t(b)};
                count = count % 255 + 1;
                for (const ColorTriple &ink : inks) {
                    const ColorTriple got = mrkpriv::combine(old, count, ink);
                    const ColorTriple want = plain::combine(old, count, ink);
                    ASSERT_TRUE(got.red == want.red && got.green == want.green &&
                                got.blue == want.blue)
                        << r << "," << g << "," << b << " count " << count << " ink "
                        << int(ink.red) << "," << int(ink.green) << "," << int(ink.blue);
                }
            }
}

// Discs blend several pixels at once, each with its own colour and count: here every pixel
// starts from a colour and a count of its own, so that no two pixels of a disc blend alike.
// One pixel holds a colour whose hue lands exactly between two single-precision values
// when computed in double, at a place of the disc that is not blended first.
TEST(RenderEquivalence, DiscsOnMixedPixelsMatchThePlainArithmetic) {
    const int side = 48;
    ASSERT_EQ(mrkStartRendering(IMAGE_COLOR, 1, 1, 0, 0, side, side), 0);
    ImagePair pair(IMAGE_COLOR, 0, 0, side, side);
    ASSERT_TRUE(pair.made());
    std::mt19937 rng(20261216);
    pair.scramble(rng);
    const unsigned char tie[3] = {205, 44, 95};
    std::memcpy(pair.fast->rows[8] + 3 * 9, tie, 3); // disc at (10, 10), pen 5: its row -2
    std::memcpy(pair.ref->rows[8] + 3 * 9, tie, 3);
    mrkpriv::coverage_image()->rows[8][9] = pair.refCounts->rows[8][9] = 5;
    for (int k = 0; k < 400; k++) {
        PointListElemRec e{};
        e.kind = ELEM_POINT;
        e.size = k == 0 ? 5 : float(1 + rng() % 9);
        e.x1 = k == 0 ? 10 : float(rng() % (side + 8)) - 4 + (rng() % 2 ? 0.5f : 0.25f);
        e.y1 = k == 0 ? 10 : float(rng() % (side + 8)) - 4;
        const uint32_t rgb = k == 0 ? 0x78501d : rng();
        e.red = uint8_t(rgb >> 16), e.green = uint8_t(rgb >> 8), e.blue = uint8_t(rgb);
        ASSERT_TRUE(pair.draw(e, 1, 1)) << "element " << k;
    }
}

// ---- the benchmark's workloads, shortened ----

struct Draws {
    std::mt19937 rng;
    explicit Draws(uint32_t seed) : rng(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(rng()); }
    float unitf() { return static_cast<float>(u32() >> 8) / 16777216.0f; }
};

PointListElemRec elem(unsigned char kind, float size, float x1, float y1, float x2, float y2)
{
    PointListElemRec e{};
    e.kind = kind, e.size = size, e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
    return e;
}

// Ellipses of one-pixel discs whose extremes land on, just inside or just outside an edge
// of the image: those wholly inside are drawn without checks, the others with them.
TEST(RenderEquivalence, OnePixelEllipsesAtTheEdges) {
    std::mt19937 rng(7113);
    auto uni = [&rng](double lo, double hi) {
        return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
    };
    auto near = [&](float edge) { return std::round((edge + uni(-1.5, 1.5)) * 4) / 4; };
    const int xbase = -7, ybase = 5, width = 41, height = 30;
    for (int k = 0; k < 3000; k++) {
        PointListElemRec e{};
        e.kind = ELEM_ELLIPSE;
        e.size = std::uniform_int_distribution<int>(0, 5)(rng) * 0.5f; // pens below 3
        e.x2 = std::round(uni(-20, 20) * 2) / 2;
        e.y2 = std::round(uni(-15, 15) * 2) / 2;
        const float ax = std::fabs(e.x2), by = std::fabs(e.y2);
        // Each extreme near its edge, or the centre anywhere around the image.
        e.x1 = k % 3 == 0 ? near(xbase + ax) : k % 3 == 1 ? near(xbase + width - 1 - ax)
                                                           : uni(xbase - 5, xbase + width + 5);
        e.y1 = k % 4 == 0 ? near(ybase + by) : k % 4 == 1 ? near(ybase + height - 1 - by)
                                                           : uni(ybase - 5, ybase + height + 5);
        ImagePair pair(IMAGE_BINARY, xbase, ybase, width, height);
        ASSERT_TRUE(pair.made());
        ASSERT_TRUE(pair.draw(e, 1, 1)) << "case " << k;
    }
}

// Lines where every disc lands on the pixels of its centre one after the other (centres
// from 1 up, in one binade): shallow, steep, diagonal, axis-parallel and zero-length, wholly
// inside, across an edge and outside, pens 0 to 40, scales 0.5 to 3; one place straddles
// 2^22, where positions are half a pixel apart.
TEST(RenderEquivalence, LinesInOneBinadeAtTheEdges) {
    std::mt19937 rng(7114);
    auto uni = [&rng](double lo, double hi) {
        return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
    };
    auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    struct Place {
        int xbase, ybase;
    } const places[] = {{1100, 1030}, {4194270, 2097100}, {40, 70}};
    const int width = 70, height = 50;
    for (int k = 0; k < 3000; k++) {
        const Place at = places[k % 3];
        const float sx = pick(3) == 0 ? 1.0f : uni(0.5, 3), sy = pick(2) == 0 ? sx : uni(0.5, 3);
        PointListElemRec e{};
        e.kind = ELEM_LINE;
        e.size = pick(4) == 0 ? uni(0, 40) : std::round(uni(0, 8) * 2) / 2;
        // Pixel positions around the image, then back to list units.
        auto px = [&] { return uni(at.xbase - 30, at.xbase + width + 30); };
        auto py = [&] { return uni(at.ybase - 30, at.ybase + height + 30); };
        float x1 = px(), y1 = py(), x2 = px(), y2 = py();
        switch (pick(5)) {
        case 0: y2 = y1 + uni(-3, 3); break;                 // shallow
        case 1: x2 = x1 + uni(-3, 3); break;                 // steep
        case 2: y2 = y1 + (x2 - x1) * (pick(2) ? 1 : -1); break; // diagonal
        case 3: if (pick(2)) x2 = x1; else y2 = y1; break;   // axis-parallel
        default: if (pick(2)) x2 = x1, y2 = y1; break;       // zero length, or any
        }
        auto half = [&](float v) { return pick(3) == 0 ? std::round(v * 2) / 2 : v; };
        e.x1 = half(x1 / sx), e.y1 = half(y1 / sy), e.x2 = half(x2 / sx), e.y2 = half(y2 / sy);
        ImagePair pair(IMAGE_BINARY, at.xbase, at.ybase, width, height);
        ASSERT_TRUE(pair.made());
        ASSERT_TRUE(pair.draw(e, sx, sy)) << "case " << k;
    }
}

// The first `count` elements of each workload: discs of pen 5, lines of pen 3 and ellipses
// of pen 1 over a 2048 x 2048 image; coloured ones draw colours from a sequence of their own.
std::vector<PointListElemRec> workload(char which, int count, bool colour)
{
    Draws d(which == 'A' ? 44 : which == 'B' ? 45 : 46), paint(51);
    std::vector<PointListElemRec> out;
    for (int k = 0; k < count; k++) {
        const float x = d.unitf() * 2048, y = d.unitf() * 2048;
        if (which == 'A') {
            out.push_back(elem(ELEM_POINT, 5, x, y, 0, 0));
        } else if (which == 'B') {
            const float dx = d.unitf() * 128 - 64, dy = d.unitf() * 128 - 64;
            out.push_back(elem(ELEM_LINE, 3, x, y, x + dx, y + dy));
        } else {
            const float a = 1 + d.unitf() * 99, b = 1 + d.unitf() * 99;
            out.push_back(elem(ELEM_ELLIPSE, 1, x, y, a, b));
        }
        if (colour) {
            const uint32_t rgb = paint.u32() & 0xffffff;
            out.back().red = uint8_t(rgb >> 16), out.back().green = uint8_t(rgb >> 8);
            out.back().blue = uint8_t(rgb);
        }
    }
    return out;
}

uint64_t fnv1a(const Image *im, size_t rowBytes)
{
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < im->header->height; y++)
        for (size_t x = 0; x < rowBytes; x++) h = (h ^ im->rows[y][x]) * 1099511628211ull;
    return h;
}

TEST(RenderEquivalence, ShortenedWorkloadsKeepTheirHashes) {
    struct Case {
        char which;
        int count;
        bool colour;
        uint64_t hash;
    } const cases[] = {
        {'A', 20000, false, 0x1a1484f7bce8415full},
        {'B', 2000, false, 0x6614bea7765a2d0dull},
        {'C', 200, false, 0x05af90a74b080a7cull},
        {'A', 20000, true, 0x3831a7699160ab21ull},
        {'B', 2000, true, 0x0b37fe7e25ffd269ull},
        {'C', 200, true, 0x4af6a8ca144da77dull},
    };
    for (auto const &c : cases) {
        const unsigned short type = c.colour ? IMAGE_COLOR : IMAGE_BINARY;
        Image *im = im_NewOrWrap_(type, 2048, 2048, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr);
        if (c.colour) {
            ASSERT_EQ(mrkStartRendering(IMAGE_COLOR, 1, 1, 0, 0, 2048, 2048), 0);
        }
        for (PointListElemRec e : workload(c.which, c.count, c.colour))
            mrk_RenderElem_(&e, im, im->header, 1, 1);
        const uint64_t got = fnv1a(im, c.colour ? 3 * 2048 : 2048);
        EXPECT_EQ(got, c.hash) << c.which << (c.colour ? " in colour" : "");
        im_Free_(im, type);
    }
}

// The fill workload in full: 1,000 fills on a picture of 10,000 one-pixel 8-connected lines.
TEST(RenderEquivalence, FillWorkloadKeepsItsHash) {
    Image *im = im_NewOrWrap_(IMAGE_BINARY, 2048, 2048, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    std::mt19937 lines(47), seeds(48);
    for (int k = 0; k < 10000; k++) {
        int x1 = int(lines() % 2048), y1 = int(lines() % 2048);
        const int x2 = int(lines() % 2048), y2 = int(lines() % 2048);
        const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
        const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
        for (int err = dx + dy;;) {
            im->rows[y1][x1] = 1;
            if (x1 == x2 && y1 == y2) break;
            const int e2 = 2 * err;
            if (e2 >= dy) err += dy, x1 += sx;
            if (e2 <= dx) err += dx, y1 += sy;
        }
    }
    for (int k = 0; k < 1000; k++) {
        const float x = float(seeds() % 2048), y = float(seeds() % 2048);
        PointListElemRec e = elem(ELEM_FILL, 0, x, y, 0, 0);
        EXPECT_EQ(mrk_RenderElem_(&e, im, im->header, 1, 1), 0);
    }
    EXPECT_EQ(fnv1a(im, 2048), 0x71218f660b946b98ull);
    im_Free_(im, IMAGE_BINARY);
}

// Colour elements gather the hits of their regular discs per pixel over a square before
// they blend. Here wide pens pile hits up within one element (a flat ellipse's discs all
// lie on one row, which takes over 256 hits per pixel in one gathering), lines run through
// several squares and off the image, an ellipse's four quarters meet on the same pixels,
// and discs at half coordinates next to 0 land irregularly beside regular ones. Every
// pixel starts from a colour and a count of its own.
TEST(RenderEquivalence, ColourHitsGatheredPerPixelMatchThePlainArithmetic) {
    const int xbase = -12, ybase = -6, width = 230, height = 44;
    ASSERT_EQ(mrkStartRendering(IMAGE_COLOR, 1, 1, xbase, ybase, width, height), 0);
    ImagePair pair(IMAGE_COLOR, xbase, ybase, width, height);
    ASSERT_TRUE(pair.made());
    std::mt19937 rng(20261217);
    pair.scramble(rng);
    struct Case {
        unsigned char kind;
        float size, x1, y1, x2, y2;
    };
    const Case cases[] = {
        {ELEM_ELLIPSE, 46, 40, 15, 21, 0},       // over 256 hits on pixels of row 15
        {ELEM_LINE, 127, -20, 15, 190, 15},      // a square per disc
        {ELEM_LINE, 127, 5, 16, 150, 16},        // the same pixels again, now far from fresh
        {ELEM_LINE, 125, 30, -90, 31, 120},      // steep, through the image and out
        {ELEM_LINE, 60, -30, -40, 200, 60},      // shallow, across squares
        {ELEM_LINE, 7, -100, 20.5f, 320, 2},     // narrow, longer than any square
        {ELEM_LINE, 9, -0.5f, -5.5f, 0.5f, 30},  // centres on halves about 0: some irregular
        {ELEM_LINE, 3, 100, 10, 100, 10},        // one disc
        {ELEM_POINT, 127, 100, 20, 0, 0},        // one wide disc
        {ELEM_ELLIPSE, 60, 60, 20, 2, 1.5f},     // quarters on the same pixels
        {ELEM_ELLIPSE, 5, 150, 18, 70, 30},      // quarters apart, partly outside
        {ELEM_LINE, 128, 200, 18, -50, 22},      // the widest pen gathered, right to left
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const Case &c = cases[k];
        PointListElemRec e{};
        e.kind = c.kind;
        e.size = c.size;
        e.x1 = c.x1, e.y1 = c.y1, e.x2 = c.x2, e.y2 = c.y2;
        const uint32_t rgb = rng();
        e.red = uint8_t(rgb >> 16), e.green = uint8_t(rgb >> 8), e.blue = uint8_t(rgb);
        ASSERT_TRUE(pair.draw(e, 1, 1)) << "case " << k;
    }
}

} // namespace
