// Drawing onto pictures keeps per-thread coverage counts from one drawing to the next and
// clears only what was touched, sets the pixels of plain drawings straight into the
// picture, and reads and writes pictures of four byte layouts. Seeded random lists (every
// kind, pens 0 to 40, partly outside, counts past 255, colour and plain) are drawn
// several times in a row onto the same picture and onto pictures of other geometries, in
// several threads at once, from lists and from streams, and compared byte for byte with
// the plain implementation drawing onto the same picture in red, green, blue.
#include "pointlist/mrk_private.h"
#include "support/plain_render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using mrkpriv::ColorTriple;

// A picture as a caller holds it: its bytes in one of the layouts, rows `stride` bytes
// apart (more than the pixels need, as in a crop of a larger frame), indexed by absolute
// coordinates through a row table.
struct Picture {
    int layout = MRK_RGB;
    unsigned short type = IMAGE_COLOR;
    int step = 3;
    size_t stride = 0;
    std::vector<unsigned char> bytes;
    std::vector<unsigned char *> table;
    ImageHeader header{};
    Image im{};

    Picture(unsigned short type, int layout, int xbase, int ybase, int width, int height,
            std::mt19937 &rng)
        : layout(layout), type(type)
    {
        step = type == IMAGE_BINARY ? 1 : layout == MRK_RGBA || layout == MRK_BGRA ? 4 : 3;
        stride = size_t(width) * size_t(step) + size_t(rng() % 9);
        bytes.resize(stride * size_t(height));
        for (auto &b : bytes) b = type == IMAGE_BINARY ? uint8_t(rng() % 8 == 0) : uint8_t(rng());
        for (int y = 0; y < height; y++) // rows indexed by absolute x
            table.push_back(bytes.data() + size_t(y) * stride - ptrdiff_t(step) * xbase);
        header.width = width, header.height = height;
        header.xbase = xbase, header.ybase = ybase;
        header.type = type;
        im.rows = table.data() - ybase;
        im.header = &header;
    }
    Picture(const Picture &) = delete;
    Picture &operator=(const Picture &) = delete;

    // Where red, green and blue lie in a pixel.
    int offset(int channel) const
    {
        const bool bgr = layout == MRK_BGR || layout == MRK_BGRA;
        return bgr ? 2 - channel : channel;
    }

    // The picture as an image of the module, in red, green, blue (or binary).
    Image *plain() const
    {
        const ImageHeader &h = header;
        Image *out = im_NewOrWrap_(type, h.width, h.height, h.xbase, h.ybase, 0, 0, 0, 0);
        for (int y = h.ybase; y < h.ybase + h.height; y++)
            for (int x = h.xbase; x < h.xbase + h.width; x++) {
                const unsigned char *p = im.rows[y] + step * x;
                if (type == IMAGE_BINARY) out->rows[y][x] = p[0];
                else
                    for (int c = 0; c < 3; c++) out->rows[y][3 * x + c] = p[offset(c)];
            }
        return out;
    }

    // Whether the picture holds `want` (red, green, blue) with its other bytes (alpha and
    // the bytes between rows) as they are in `before`.
    ::testing::AssertionResult holds(const Image *want, const std::vector<unsigned char> &before) const
    {
        const ImageHeader &h = header;
        std::vector<unsigned char> expected = before;
        for (int y = 0; y < h.height; y++)
            for (int x = 0; x < h.width; x++) {
                unsigned char *p = expected.data() + size_t(y) * stride + size_t(step) * x;
                const unsigned char *w = want->rows[h.ybase + y] + (type == IMAGE_BINARY ? 1 : 3) * int64_t(h.xbase + x);
                if (type == IMAGE_BINARY) p[0] = w[0];
                else
                    for (int c = 0; c < 3; c++) p[offset(c)] = w[c];
            }
        for (size_t k = 0; k < bytes.size(); k++)
            if (bytes[k] != expected[k])
                return ::testing::AssertionFailure()
                       << "byte " << k << " (row " << k / stride << ", byte " << k % stride
                       << " of the row) is " << int(bytes[k]) << ", want " << int(expected[k]);
        return ::testing::AssertionSuccess();
    }
};

// A list of the scene's elements, as the text format carries them (saved and loaded back,
// so that a stream of the same text reads the same elements), and that text.
struct SceneList {
    PointList list = nullptr;
    std::string text;
    std::vector<PointListElemRec> elems;

    SceneList(const plain::Scene &sc, bool colour)
    {
        PointList made = mrkNew(colour ? 1 : 0, float(sc.xbase), float(sc.ybase),
                                float(sc.width), float(sc.height), nullptr);
        for (auto const &e : sc.elems) {
            const unsigned char rgb[3] = {e.red, e.green, e.blue};
            mrkAddElem(made, mrkNewElem(e.kind, rgb, e.size, e.x1, e.y1, e.x2, e.y2));
        }
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        EXPECT_EQ(mrkSaveF(made, out), 0);
        std::fclose(out);
        text.assign(buffer, size);
        std::free(buffer);
        mrkFree(made);
        FILE *in = fmemopen(text.data(), text.size(), "r");
        list = mrkLoadF(in);
        std::fclose(in);
        EXPECT_NE(list, nullptr);
        for (ListNode ln = liFirst(list->elems); ln != NULLLISTNODE; ln = liNext(ln))
            elems.push_back(*static_cast<PointListElem>(liGet(ln)));
    }
    ~SceneList() { mrkFree(list); }
    SceneList(const SceneList &) = delete;
    SceneList &operator=(const SceneList &) = delete;

    // mrkRenderStreamOntoWith over the text, after the header read as a caller reads it.
    int stream(Image *im, float sx, float sy, const unsigned char *ink, const MrkOptions *options,
               signed char *outside) const
    {
        FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        unsigned char isColor = 0;
        float x0, y0, w, h;
        EXPECT_EQ(mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr), 0);
        const int result = mrkRenderStreamOntoWith(fp, signed(isColor), im, sx, sy, ink, options,
                                                   outside);
        std::fclose(fp);
        return result;
    }
};

// One drawing of `scene` onto `picture` by the library (from the list or the stream), and
// by the plain implementation onto the picture's red-green-blue copy: the same bytes and
// the same report.
::testing::AssertionResult drawn_alike(Picture &picture, const SceneList &scene, float sx,
                                       float sy, bool fromStream, const ColorTriple &ink)
{
    const std::vector<unsigned char> before = picture.bytes;
    Image *want = picture.plain();
    const int wantFlag = plain::onto(scene.elems, scene.list->isColor != 0, want, sx, sy, ink);
    const unsigned char inkBytes[3] = {ink.red, ink.green, ink.blue};
    MrkOptions options = MRK_OPTIONS_DEFAULT;
    options.layout = picture.layout;
    signed char got = 7;
    const int result = fromStream
                           ? scene.stream(&picture.im, sx, sy, inkBytes, &options, &got)
                           : mrkRenderOntoWith(scene.list, &picture.im, sx, sy, inkBytes, &options, &got);
    ::testing::AssertionResult same = picture.holds(want, before);
    im_Free_(want, picture.type);
    if (result != 0) return ::testing::AssertionFailure() << "refused";
    if (!same) return same;
    if (got != wantFlag)
        return ::testing::AssertionFailure() << "reported " << int(got) << ", plain " << wantFlag;
    return ::testing::AssertionSuccess();
}

// Rounds of drawings in one thread: each round a few scenes drawn one after the other onto
// one picture, then onto a picture of another geometry, layout and kind.
void rounds(uint32_t seed, int count, std::string *failure)
{
    std::mt19937 rng(seed);
    const int layouts[] = {MRK_RGB, MRK_BGR, MRK_RGBA, MRK_BGRA};
    for (int round = 0; round < count && failure->empty(); round++) {
        const plain::Scene geometry = plain::scene(rng);
        const bool binaryPicture = rng() % 5 == 0;
        Picture picture(binaryPicture ? IMAGE_BINARY : IMAGE_COLOR,
                        binaryPicture ? MRK_RGB : layouts[rng() % 4], geometry.xbase,
                        geometry.ybase, geometry.width, geometry.height, rng);
        for (int k = 0; k < 3 && failure->empty(); k++) {
            // Scenes of their own over the same picture: other scales, some elements outside.
            const plain::Scene sc = k == 0 ? geometry : plain::scene(rng, &geometry);
            const bool colour = rng() % 3 != 0;
            const SceneList list(sc, colour);
            const ColorTriple ink{uint8_t(rng()), uint8_t(rng()), uint8_t(rng())};
            const bool fromStream = rng() % 3 == 0;
            const ::testing::AssertionResult r =
                drawn_alike(picture, list, sc.sx, sc.sy, fromStream, ink);
            if (!r)
                *failure = "seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                           ", drawing " + std::to_string(k) + (fromStream ? " (stream)" : "") +
                           ": " + r.message() + "\n" + list.text;
        }
    }
}

TEST(RenderOntoEquivalence, DrawingsInARowMatchThePlainImplementation) {
    plain::wraps = 0;
    std::string failure;
    rounds(20261213, 150, &failure);
    EXPECT_EQ(failure, "");
    EXPECT_GT(plain::wraps.load(), 0) << "no coverage count passed 255";
}

// Threads draw at once, each with pictures of its own: their coverage counts are their own.
TEST(RenderOntoEquivalence, ThreadsDrawingAtOnceMatchThePlainImplementation) {
    std::vector<std::string> failures(3);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < failures.size(); t++)
        threads.emplace_back(rounds, uint32_t(7000 + t), 40, &failures[t]);
    for (auto &th : threads) th.join();
    for (auto const &f : failures) EXPECT_EQ(f, "");
}

// Big pictures with few marks: the counts of one drawing must not show in the next, wherever
// the tiles of the counts that were touched lie (edges of the picture, tiles cut by its
// size), and a geometry change must not keep counts from before.
TEST(RenderOntoEquivalence, CountsOfEarlierDrawingsNeverShow) {
    std::mt19937 rng(20261214);
    std::string failure;
    for (int round = 0; round < 30 && failure.empty(); round++) {
        const int width = 60 + int(rng() % 300), height = 20 + int(rng() % 200);
        const int xbase = int(rng() % 101) - 50, ybase = int(rng() % 101) - 50;
        Picture picture(IMAGE_COLOR, MRK_RGB, xbase, ybase, width, height, rng);
        for (int k = 0; k < 4 && failure.empty(); k++) {
            plain::Scene sc;
            sc.xbase = xbase, sc.ybase = ybase, sc.width = width, sc.height = height;
            sc.sx = sc.sy = 1;
            for (int n = 0; n < 12; n++) {
                PointListElemRec e{};
                e.kind = uint8_t(1 + rng() % 3);
                e.size = float(rng() % 9);
                e.red = uint8_t(rng()), e.green = uint8_t(rng()), e.blue = uint8_t(rng());
                e.x1 = float(xbase + int(rng() % unsigned(width + 20)) - 10);
                e.y1 = float(ybase + int(rng() % unsigned(height + 20)) - 10);
                e.x2 = e.kind == ELEM_LINE ? e.x1 + float(rng() % 80) - 40 : float(rng() % 20);
                e.y2 = e.kind == ELEM_LINE ? e.y1 + float(rng() % 80) - 40 : float(rng() % 20);
                sc.elems.push_back(e);
            }
            const SceneList list(sc, true);
            const ::testing::AssertionResult r = drawn_alike(picture, list, 1, 1, false, {});
            if (!r) failure = "round " + std::to_string(round) + ": " + r.message() + "\n" + list.text;
        }
    }
    EXPECT_EQ(failure, "");
}

// Hundreds of drawings of one size: a row of the picture drawn in drawing i is left alone
// until drawing 255 + i (the counts' tiles of a size are marked with the drawing that last
// touched them, and those marks come round again), and the picture moves now and then
// (same size, other origin). Every drawing matches the plain implementation.
TEST(RenderOntoEquivalence, RowsLeftAloneForHundredsOfDrawingsStartAtZero) {
    std::mt19937 rng(20261215);
    constexpr int kRows = 60, kWidth = 70, kHeight = 4 * kRows + 8;
    std::string failure;
    const int origins[][2] = {{0, 0}, {-5, 9}, {130, -70}};
    for (int o = 0; o < 3 && failure.empty(); o++) {
        const int xbase = origins[o][0], ybase = origins[o][1];
        Picture picture(IMAGE_COLOR, MRK_RGB, xbase, ybase, kWidth, kHeight, rng);
        for (int i = 0; i < 255 + kRows + 5 && failure.empty(); i++) {
            // Row 4r + 1 in drawings r and 255 + r; in between, the rows below them all.
            const int r = i < kRows ? i : i >= 255 ? i - 255 : -1;
            const int y = r >= 0 && r < kRows ? 4 * r + 1 : kHeight - 3;
            plain::Scene sc;
            sc.xbase = xbase, sc.ybase = ybase, sc.width = kWidth, sc.height = kHeight;
            sc.sx = sc.sy = 1;
            PointListElemRec e{};
            e.kind = ELEM_LINE;
            e.size = 1;
            e.red = uint8_t(rng()), e.green = uint8_t(rng()), e.blue = uint8_t(rng());
            e.x1 = float(xbase + 3), e.x2 = float(xbase + kWidth - 4);
            e.y1 = e.y2 = float(ybase + y);
            sc.elems.push_back(e);
            const SceneList list(sc, true);
            const ::testing::AssertionResult ok = drawn_alike(picture, list, 1, 1, false, {});
            if (!ok)
                failure = "origin " + std::to_string(o) + ", drawing " + std::to_string(i) + ": " +
                          ok.message() + "\n" + list.text;
        }
    }
    EXPECT_EQ(failure, "");
}

TEST(RenderOntoEquivalence, LayoutsThatCannotBeAreRefused) {
    std::mt19937 rng(1);
    PointList mrk = mrkNew(1, 0, 0, 4, 4, nullptr);
    Picture colour(IMAGE_COLOR, MRK_RGB, 0, 0, 4, 4, rng);
    Picture binary(IMAGE_BINARY, MRK_RGB, 0, 0, 4, 4, rng);
    const std::vector<unsigned char> before = colour.bytes, beforeBinary = binary.bytes;
    for (int layout : {-1, 4, 99}) {
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.layout = layout;
        EXPECT_EQ(mrkRenderOntoWith(mrk, &colour.im, 1, 1, nullptr, &options, nullptr), -1);
    }
    MrkOptions bgr = MRK_OPTIONS_DEFAULT;
    bgr.layout = MRK_BGR;
    EXPECT_EQ(mrkRenderOntoWith(mrk, &binary.im, 1, 1, nullptr, &bgr, nullptr), -1);
    EXPECT_EQ(colour.bytes, before);
    EXPECT_EQ(binary.bytes, beforeBinary);
    mrkFree(mrk);
}

} // namespace
