// Deep Zoom pyramids against a plain construction kept here: the whole rendering as one
// layer, then each level below by the box filter over whole levels, cut into tiles and
// compared byte for byte with every tile file (read back by libpng's own simplified
// reader). Seeded random lists, colour and plain, pens 0 to 40, partly outside, odd sizes,
// tiles of 1 to 300 pixels, overlaps 0 to 3, 1 to 3 threads, whole or in pieces.
#include "pyramid/dzi.h"
#include "support/plain_pyramid.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Pixels = std::vector<unsigned char>;

// A fresh folder under the temporary folder, removed with its contents at the end.
struct TempDir {
    // The folder mkdtemp made; the destructor deletes it with everything in it, so each test's
    // pyramids vanish when the test's TempDir goes out of scope.
    std::string path;
    TempDir()
    {
        const char *base = std::getenv("TMPDIR");
        // TMPDIR is used only when it is set and not empty. mkdtemp overwrites the six X's in
        // place, so it is handed the string's writable data() rather than c_str().
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/dzi_test.XXXXXX";
        path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// One random scenario. The list, the render scales, the tile and overlap, and the thread count all
// come from it and are passed on unchanged to the pyramid writer.
struct Case {
    bool colour;
    int width, height; // of the rendering, in pixels at scale 1
    // The list's drawing area is width / sx by height / sy, so rendering at sx, sy gives roughly
    // width x height pixels. For example, width 300 at sx 1.5 makes an area 200 units wide.
    float sx, sy;
    int tile, overlap, threads;
};

// A random list over a `width` x `height` rendering at scale `s`: every kind of mark but
// fills, pens 0 to 40, some of it outside, some piled up.
PointList randomList(std::mt19937 &rng, const Case &c)
{
    // Draws a float uniformly from lo up to hi. A new distribution object per call is harmless
    // because all the state lives in rng.
    auto uni = [&rng](double lo, double hi) {
        return float(std::uniform_real_distribution<double>(lo, hi)(rng));
    };
    // The base corner is moved up to 20 units either way, so the area does not start at the
    // origin.
    PointList mrk = mrkNew(c.colour ? 1 : 0, uni(-20, 20), uni(-20, 20), float(c.width) / c.sx,
                           float(c.height) / c.sy, nullptr);
    // Between 5 and 64 marks.
    const int count = 5 + int(rng() % 60);
    for (int i = 0; i < count; i++) {
        const unsigned char kind = static_cast<unsigned char>(1 + rng() % 3);
        const uint32_t bits = rng();
        // One draw gives the colour: its low three bytes become red, green and blue.
        const unsigned char rgb[3] = {uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16)};
        // One mark in four gets a pen of up to 40, and the rest get up to 6. The wide pens make
        // marks spill across many tiles and past the edges.
        const float pen = rng() % 4 == 0 ? uni(0, 40) : uni(0, 6);
        // Positions run from 10% before to 10% past the area, so some marks lie partly or wholly
        // outside. This exercises the outside flag.
        const float x = mrk->xbase + uni(-0.1, 1.1) * mrk->width;
        const float y = mrk->ybase + uni(-0.1, 1.1) * mrk->height;
        // A line's second point lies up to 80 units from its first. For every other kind, x2 and
        // y2 are drawn as sizes from 0 to 40.
        const float x2 = kind == ELEM_LINE ? x + uni(-80, 80) : uni(0, 40);
        const float y2 = kind == ELEM_LINE ? y + uni(-80, 80) : uni(0, 40);
        mrkAddElem(mrk, mrkNewElem(kind, rgb, pen, x, y, x2, y2));
    }
    return mrk;
}

// The level below `up` by the box filter of premultiplied pixels, pixels beyond the edge 0.

// Every level, the full resolution last, made whole.
std::vector<plain::Level> plainLevels(PointList mrk, unsigned short type, float sx, float sy,
                               const unsigned char *ink, signed char *outside)
{
    // The index fixes the rendering's pixel rectangle for this type and scale. That rectangle is
    // the same one the pyramid writer tiles.
    MrkIndex index = mrkIndexNew(mrk, type, sx, sy);
    EXPECT_NE(index, nullptr);
    int xbase, ybase, width, height;
    mrkIndexGeometry(index, &xbase, &ybase, &width, &height);
    // Four bytes per pixel (RGBA). The size_t cast makes the product be computed in size_t, not
    // int.
    plain::Level full{width, height, Pixels(size_t(width) * height * 4)};
    // The whole rendering is drawn as one tile whose row stride is width * 4. Every tile file is
    // then checked against this single layer.
    EXPECT_EQ(mrkRenderTileLayer(index, xbase, ybase, width, height, ink, full.rgba.data(),
                                 size_t(width) * 4, outside), 0);
    *outside |= mrkIndexOutside(index);
    mrkIndexFree(index);
    std::vector<plain::Level> levels{full};
    while (levels.back().width > 1 || levels.back().height > 1) levels.push_back(plain::halve(levels.back()));
    // Reversed so that index 0 is the 1 x 1 level and the last entry is full resolution. This is
    // the same numbering dziLevelSize uses.
    std::reverse(levels.begin(), levels.end());
    return levels;
}

bool readPng(const std::string &path, int *width, int *height, Pixels *rgba)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Reads only the header; returns false for a missing file or one that is not PNG.
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    // Every tile is decoded to RGBA whatever its stored format, so it can be compared directly
    // with the plain layers.
    image.format = PNG_FORMAT_RGBA;
    // PNG_IMAGE_SIZE depends on image.format, so the format must be set before this line.
    rgba->assign(PNG_IMAGE_SIZE(image), 0);
    *width = int(image.width);
    *height = int(image.height);
    // A row stride of 0 means tightly packed rows of width * 4 bytes.
    return png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr) != 0;
}

std::string fileText(const std::string &path)
{
    // The file's bytes, unchanged. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ino_t inodeOf(const std::string &path)
{
    struct stat st{};
    // Gives 0 when stat fails. Two paths with equal inode numbers are hard links of one file.
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every tile file of the pyramid at `dzi` holds the pixels of `levels` cut as the plan
// cuts them; blank tiles are links of their size's blank file; no other files are there.
::testing::AssertionResult matches(const std::vector<plain::Level> &levels, const std::string &dzi,
                                   const DziPlan &plan)
{
    // The tile folder is the descriptor's path with its last four characters (".dzi") swapped for
    // "_files". For example, p3.dzi gives p3_files.
    const std::string files = dzi.substr(0, dzi.size() - 4) + "_files";
    std::ostringstream xml;
    xml << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"png\" Overlap=\""
        << plan.overlap << "\" TileSize=\"" << plan.tile << "\">\n  <Size Width=\"" << plan.width
        << "\" Height=\"" << plan.height << "\"/>\n</Image>\n";
    // The descriptor must match byte for byte, carrying the plan's overlap, tile size and
    // full-resolution size.
    if (fileText(dzi) != xml.str()) return ::testing::AssertionFailure() << "descriptor " << fileText(dzi);
    // There must be exactly one plain level per planned level.
    if (int(levels.size()) != plan.levels) return ::testing::AssertionFailure() << "levels " << plan.levels;
    for (int level = 0; level < plan.levels; level++) {
        const plain::Level &l = levels[size_t(level)];
        int width, height, columns, rows;
        dziLevelSize(&plan, level, &width, &height, &columns, &rows);
        if (width != l.width || height != l.height)
            return ::testing::AssertionFailure() << "level " << level << " is " << width << " x " << height;
        size_t count = 0;
        for (auto const &entry : fs::directory_iterator(files + "/" + std::to_string(level))) {
            (void)entry;
            count++;
        }
        // Each level folder must hold exactly columns x rows entries, so no tile is missing and
        // none is extra. The blank files sit one folder up and are not counted here.
        if (count != size_t(columns) * rows)
            return ::testing::AssertionFailure() << "level " << level << " holds " << count << " files";
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < columns; c++) {
                // The pixel rectangle of tile (c, r), overlap included. It runs from x0 up to but
                // not including x1, as the size check below shows.
                const auto [x0, y0, x1, y1] = plain::tileRect(plan, width, height, c, r);
                const std::string path = files + "/" + std::to_string(level) + "/" +
                                         std::to_string(c) + "_" + std::to_string(r) + ".png";
                int w, h;
                Pixels got;
                if (!readPng(path, &w, &h, &got) || w != x1 - x0 || h != y1 - y0)
                    return ::testing::AssertionFailure() << path << " unreadable or of the wrong size";
                bool blank = true;
                for (int y = y0; y < y1; y++) {
                    // Row y of the plain level starting at column x0 is compared with row y - y0
                    // of the tile, w pixels wide.
                    const unsigned char *want = &l.rgba[(size_t(y) * width + x0) * 4];
                    const unsigned char *have = &got[size_t(y - y0) * w * 4];
                    if (std::memcmp(want, have, size_t(w) * 4) != 0)
                        return ::testing::AssertionFailure() << path << " differs in row " << y;
                    // A tile counts as blank only if every byte, alpha included, is 0.
                    for (int x = 0; x < 4 * w; x++) blank = blank && have[x] == 0;
                }
                const std::string blankFile = files + "/blank-" + std::to_string(w) + "x" +
                                              std::to_string(h) + ".png";
                // A blank tile must share its inode with the blank file of its own width and
                // height, such as blank-16x16.png.
                if (blank && inodeOf(path) != inodeOf(blankFile))
                    return ::testing::AssertionFailure() << path << " is blank but no link of " << blankFile;
            }
    }
    size_t others = 0;
    for (auto const &entry : fs::directory_iterator(files)) {
        const std::string name = entry.path().filename();
        // Only the level folders and the blank-* files may sit directly in the _files folder.
        if (entry.is_directory() || name.rfind("blank-", 0) == 0) continue;
        others++;
    }
    if (others != 0) return ::testing::AssertionFailure() << others << " stray files in " << files;
    return ::testing::AssertionSuccess();
}

// A random case: tiles of 1 to 300 pixels, but no more than about 2,000 of them.
Case randomCase(std::mt19937 &rng)
{
    Case c;
    c.colour = rng() % 2 == 0;
    // A quarter of the sides are 1 to 20 pixels and the rest 1 to 700, so tiny renderings and
    // single-pixel edges come up often.
    c.width = 1 + int(rng() % (rng() % 4 == 0 ? 20 : 700));
    c.height = 1 + int(rng() % (rng() % 4 == 0 ? 20 : 700));
    // A third of the cases use scale 1. The rest use 0.5 to 2.9 in steps of 0.1.
    c.sx = rng() % 3 == 0 ? 1.0f : 0.5f + float(rng() % 25) / 10;
    // Half the cases keep the same scale on both axes.
    c.sy = rng() % 2 == 0 ? c.sx : 0.5f + float(rng() % 25) / 10;
    // The smallest tile side that keeps the count near 2,000. For 700 x 700, the square root of
    // 245 is about 15.6, which gives 15. That means 47 x 47, or 2,209 tiles.
    const int least = std::max(1, int(std::sqrt(double(c.width) * c.height / 2000)));
    // A quarter of the cases use tiles of 254. The others range from least up to 299.
    c.tile = rng() % 4 == 0 ? 254 : least + int(rng() % std::max(1, 300 - least));
    // Overlap is 0 to 3 but never more than half the tile. For example, a 1-pixel tile gets
    // overlap 0.
    c.overlap = std::min(int(rng() % 4), c.tile / 2);
    c.threads = 1 + int(rng() % 3);
    return c;
}

// Passed to SCOPED_TRACE, so every failure shows the case that produced it.
std::string describe(const Case &c)
{
    std::ostringstream s;
    s << (c.colour ? "colour" : "plain") << " " << c.width << " x " << c.height << " at " << c.sx
      << ", " << c.sy << ", tile " << c.tile << " overlap " << c.overlap << " threads " << c.threads;
    return s.str();
}

const unsigned char kInk[3] = {10, 200, 30};

TEST(Dzi, PyramidsHoldThePlainLevels) {
    // A fixed seed makes the same 40 cases, and so any failure, come back on every run.
    std::mt19937 rng(20261213);
    TempDir dir;
    for (int n = 0; n < 40; n++) {
        const Case c = randomCase(rng);
        SCOPED_TRACE(describe(c));
        PointList mrk = randomList(rng, c);
        const unsigned short type = c.colour ? IMAGE_COLOR : IMAGE_BINARY;
        signed char wantOutside = 0;
        const auto levels = plainLevels(mrk, type, c.sx, c.sy, kInk, &wantOutside);
        const std::string dzi = dir.path + "/p" + std::to_string(n) + ".dzi";
        // Starting at 7 shows that the writer sets the flag to exactly the plain result, rather
        // than ORing into it or leaving it alone.
        signed char outside = 7;
        ASSERT_EQ(dziWritePyramid(mrk, type, c.sx, c.sy, kInk, c.tile, c.overlap, c.threads,
                                  dzi.c_str(), &outside), 0) << dziError();
        EXPECT_EQ(outside, wantOutside);
        DziPlan plan;
        // The plan is rebuilt from the full-resolution level, the last entry of levels.
        ASSERT_EQ(dziPlan(levels.back().width, levels.back().height, c.tile, c.overlap, &plan), 0);
        EXPECT_TRUE(matches(levels, dzi, plan));
        mrkFree(mrk);
    }
}

// A lone pixel fades level by level (alpha 255, 64, 16, 4, 1, then 0 from a sum of 1): where
// its alpha comes to 0 it is 0, 0, 0, 0, and the tile that held it is a blank one.
TEST(Dzi, FadedPixelsAreBlank) {
    TempDir dir;
    PointList mrk = mrkNew(1, 0, 0, 64, 64, nullptr);
    const unsigned char rgb[3] = {200, 100, 50};
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 0, 0, 0, 0, 0));
    signed char outside = 0;
    // No ink is given (nullptr).
    const auto levels = plainLevels(mrk, IMAGE_COLOR, 1, 1, nullptr, &outside);
    ASSERT_EQ(levels[levels.size() - 5].rgba[3], 1);
    ASSERT_EQ(levels[levels.size() - 5].rgba[0], 200);
    ASSERT_EQ(levels[levels.size() - 6].rgba[0], 0);
    const std::string dzi = dir.path + "/f.dzi";
    // With 4-pixel tiles and no overlap, the faded pixel sits in a small tile of its own, which
    // must then be the blank link.
    ASSERT_EQ(dziWritePyramid(mrk, IMAGE_COLOR, 1, 1, nullptr, 4, 0, 1, dzi.c_str(), nullptr), 0);
    DziPlan plan;
    ASSERT_EQ(dziPlan(64, 64, 4, 0, &plan), 0);
    EXPECT_TRUE(matches(levels, dzi, plan));
    mrkFree(mrk);
}

// All files of the pyramid `a`, by name relative to its folder, with their bytes.
std::vector<std::pair<std::string, std::string>> allFiles(const std::string &dzi)
{
    std::vector<std::pair<std::string, std::string>> out;
    // Tiles are listed by their path relative to the _files folder and sorted, so two pyramids
    // line up name by name. The descriptor is appended last, under the fixed name "descriptor".
    const std::string files = dzi.substr(0, dzi.size() - 4) + "_files";
    for (auto const &e : fs::recursive_directory_iterator(files))
        if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), files), fileText(e.path()));
    std::sort(out.begin(), out.end());
    out.emplace_back("descriptor", fileText(dzi));
    return out;
}

TEST(Dzi, PiecesMakeTheSamePyramid) {
    std::mt19937 rng(20261214);
    TempDir dir;
    for (int n = 0; n < 15; n++) {
        const Case c = randomCase(rng);
        SCOPED_TRACE(describe(c));
        PointList mrk = randomList(rng, c);
        const unsigned short type = c.colour ? IMAGE_COLOR : IMAGE_BINARY;
        const std::string whole = dir.path + "/whole" + std::to_string(n) + ".dzi";
        const std::string parts = dir.path + "/parts" + std::to_string(n) + ".dzi";
        signed char outside = 0;
        ASSERT_EQ(dziWritePyramid(mrk, type, c.sx, c.sy, kInk, c.tile, c.overlap, c.threads,
                                  whole.c_str(), &outside), 0) << dziError();

        // The same pyramid is built by hand: first the descriptor, then the base tiles, then each
        // smaller level.
        MrkIndex index = mrkIndexNew(mrk, type, c.sx, c.sy);
        int width, height;
        mrkIndexGeometry(index, nullptr, nullptr, &width, &height);
        DziPlan plan;
        ASSERT_EQ(dziPlan(width, height, c.tile, c.overlap, &plan), 0);
        ASSERT_EQ(dziWriteDescriptor(&plan, parts.c_str()), 0) << dziError();
        int columns, rows;
        // The last level, plan.levels - 1, is full resolution; its grid gives the number of base
        // tiles.
        dziLevelSize(&plan, plan.levels - 1, nullptr, nullptr, &columns, &rows);
        const long total = long(columns) * rows;
        // Starts from the index's own flags, then ORs in each batch's flag. This mirrors how
        // plainLevels gathers outside.
        signed char flags = mrkIndexOutside(index);
        // Base tiles in random batches, in a random order of batches.
        std::vector<std::pair<long, long>> batches;
        for (long first = 0; first < total;) {
            // Batches of 1 to 40 tiles, the last one possibly shorter. Shuffling them shows the
            // order of batches does not change the result.
            const long count = std::min(total - first, 1 + long(rng() % 40));
            batches.emplace_back(first, count);
            first += count;
        }
        std::shuffle(batches.begin(), batches.end(), rng);
        for (auto const &b : batches) {
            // Seeded with 7 so that a batch leaving the flag untouched would show up in the
            // comparison.
            signed char flag = 7;
            ASSERT_EQ(dziWriteBaseTiles(index, &plan, parts.c_str(), kInk, b.first, b.second,
                                        1 + int(rng() % 3), &flag), 0) << dziError();
            flags |= flag;
        }
        EXPECT_EQ(flags, outside);
        mrkIndexFree(index);
        // From the level just below full resolution down to 0. Each level is made from the level
        // above it, so that level must be complete first.
        for (int level = plan.levels - 2; level >= 0; level--) {
            dziLevelSize(&plan, level, nullptr, nullptr, nullptr, &rows);
            std::vector<std::pair<int, int>> rowBatches;
            for (int first = 0; first < rows;) {
                // Batches of 1 to 4 rows, with 1 to 3 threads each, in random order within the
                // level.
                const int count = std::min(rows - first, 1 + int(rng() % 4));
                rowBatches.emplace_back(first, count);
                first += count;
            }
            std::shuffle(rowBatches.begin(), rowBatches.end(), rng);
            for (auto const &b : rowBatches)
                ASSERT_EQ(dziWriteLevelRows(&plan, parts.c_str(), level, b.first, b.second,
                                            1 + int(rng() % 3)), 0) << dziError();
        }
        auto a = allFiles(whole), b = allFiles(parts);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].first, b[i].first);
            EXPECT_TRUE(a[i].second == b[i].second) << a[i].first;
        }
        mrkFree(mrk);
    }
}

TEST(Dzi, ARunOverAnOldPyramidLeavesTheNewOne) {
    std::mt19937 rng(20261215);
    TempDir dir;
    Case c{true, 300, 200, 1.0f, 1.0f, 64, 1, 2};
    PointList first = randomList(rng, c), second = randomList(rng, c);
    const std::string old = dir.path + "/old.dzi", fresh = dir.path + "/fresh.dzi";
    // Writes the same path three times, with first, second, and second again, so each run lands on
    // an earlier run's pyramid.
    for (PointList mrk : {first, second, second})
        ASSERT_EQ(dziWritePyramid(mrk, IMAGE_COLOR, 1, 1, nullptr, 64, 1, 2, old.c_str(), nullptr), 0);
    ASSERT_EQ(dziWritePyramid(second, IMAGE_COLOR, 1, 1, nullptr, 64, 1, 2, fresh.c_str(), nullptr), 0);
    // The old run's blank files of sizes the new one has no blank tile of may stay.
    auto tiles = [](std::vector<std::pair<std::string, std::string>> files) {
        std::erase_if(files, [](auto const &f) { return f.first.rfind("blank-", 0) == 0; });
        return files;
    };
    EXPECT_TRUE(tiles(allFiles(old)) == tiles(allFiles(fresh)));
    mrkFree(first);
    mrkFree(second);
}

TEST(Dzi, LevelsHalveRoundingUpToOnePixel) {
    // This local Case hides the file's Case inside the test.
    struct Case {
        int width, height, tile, levels;
        int topColumns, topRows; // of the full resolution
    } const cases[] = {
        {1, 1, 254, 1, 1, 1},             // one pixel: one level
        {2, 1, 254, 2, 1, 1},
        {3, 3, 1, 3, 3, 3},               // 3, 2, 1
        {255, 254, 254, 9, 2, 1},         // a column of one pixel more
        {100000, 100000, 254, 18, 394, 394},
        {1, 70000, 254, 18, 1, 276},
    };
    // Example: 255 x 254 with 254-pixel tiles needs 2 columns and 1 row. Halving 255 gives 128,
    // 64, 32, 16, 8, 4, 2 and 1, which is 9 levels. Likewise, 100000 pixels needs 394 tiles of 254
    // and 18 levels.
    for (auto const &c : cases) {
        DziPlan plan;
        ASSERT_EQ(dziPlan(c.width, c.height, c.tile, 0, &plan), 0);
        EXPECT_EQ(plan.levels, c.levels) << c.width << " x " << c.height;
        int w, h, columns, rows;
        ASSERT_EQ(dziLevelSize(&plan, plan.levels - 1, &w, &h, &columns, &rows), 0);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(columns, c.topColumns);
        EXPECT_EQ(rows, c.topRows);
        ASSERT_EQ(dziLevelSize(&plan, 0, &w, &h, nullptr, nullptr), 0);
        EXPECT_EQ(w * h, 1);
        // Level numbers run from 0 to levels - 1, so levels itself is refused.
        EXPECT_EQ(dziLevelSize(&plan, plan.levels, &w, &h, nullptr, nullptr), -1);
    }
    DziPlan plan;
    ASSERT_EQ(dziPlan(1000, 3, 100, 0, &plan), 0);
    int w, h;
    ASSERT_EQ(dziLevelSize(&plan, plan.levels - 2, &w, &h, nullptr, nullptr), 0);
    EXPECT_EQ(w, 500);
    EXPECT_EQ(h, 2); // 3 halved, rounded up
}

TEST(Dzi, RefusalsSayWhy) {
    TempDir dir;
    const std::string dzi = dir.path + "/a.dzi";
    // A plain list with a fill cannot be cut into tiles.
    PointList fill = mrkNew(0, 0, 0, 50, 50, nullptr);
    const unsigned char black[3] = {0, 0, 0};
    mrkAddElem(fill, mrkNewElem(ELEM_ELLIPSE, black, 1, 25, 25, 10, 10));
    mrkAddElem(fill, mrkNewElem(ELEM_FILL, black, 0, 25, 25, 0, 0));
    // In binary a fill is refused, and the error message says why.
    EXPECT_EQ(dziWritePyramid(fill, IMAGE_BINARY, 1, 1, nullptr, 254, 1, 1, dzi.c_str(), nullptr), -1);
    EXPECT_NE(std::string(dziError()).find("fill elements cannot be cut into tiles"), std::string::npos)
        << dziError();
    // A refused pyramid leaves no descriptor behind.
    EXPECT_FALSE(fs::exists(dzi));
    // In colour a fill is a point, and the list is cut like any other.
    EXPECT_EQ(dziWritePyramid(fill, IMAGE_COLOR, 1, 1, nullptr, 254, 1, 1, dzi.c_str(), nullptr), 0)
        << dziError();
    // Success clears the error left by the failed call before it.
    EXPECT_STREQ(dziError(), "");

    // Folders that cannot be written, names that are no descriptor's.
    const std::string file = dir.path + "/file";
    // A regular file, used below as if it were a folder.
    std::ofstream(file) << "x";
    // The bad paths are: under a regular file, under a folder that does not exist, one not ending
    // in .dzi, and one whose name is only ".dzi".
    for (const std::string &bad : {file + "/b.dzi", dir.path + "/none/b.dzi", dir.path + "/b.png",
                                   dir.path + "/.dzi"}) {
        EXPECT_EQ(dziWritePyramid(fill, IMAGE_COLOR, 1, 1, nullptr, 254, 1, 1, bad.c_str(), nullptr), -1) << bad;
        EXPECT_STRNE(dziError(), "") << bad;
    }

    // Plans out of range: sizes, then tiles and overlaps, which a whole pyramid refuses too.
    DziPlan plan;
    EXPECT_EQ(dziPlan(0, 5, 254, 0, &plan), -1);
    EXPECT_EQ(dziPlan(5, 0, 254, 0, &plan), -1);
    // Each pair is refused both by dziPlan and by a whole pyramid, with the same message.
    for (auto const &p : {std::pair{0, 0}, {4, 3}, {1, 1}, {4097, 0}, {4, -1}}) {
        EXPECT_EQ(dziPlan(5, 5, p.first, p.second, &plan), -1) << p.first << " " << p.second;
        EXPECT_EQ(dziWritePyramid(fill, IMAGE_COLOR, 1, 1, nullptr, p.first, p.second, 1,
                                  dzi.c_str(), nullptr), -1);
        EXPECT_NE(std::string(dziError()).find("a tile is 1 to 4096 pixels"), std::string::npos);
    }
    ASSERT_EQ(dziPlan(50, 50, 16, 1, &plan), 0);
    // Only the level count is changed, and that alone makes the plan invalid.
    DziPlan wrong = plan;
    wrong.levels++;
    EXPECT_EQ(dziLevelSize(&wrong, 0, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(dziWriteDescriptor(&wrong, dzi.c_str()), -1);
    MrkIndex index = mrkIndexNew(fill, IMAGE_COLOR, 1, 1);
    struct Call {
        const DziPlan *plan;
        long first, count;
        int threads;
        const char *why;
    } const calls[] = {
        {&wrong, 0, 1, 1, "not a pyramid's plan"},
        {&plan, 0, 17, 1, "tiles 0 to 16 are not all among the 16"},
        {&plan, -1, 1, 1, "tiles -1 to -1"},
        {&plan, 0, 1, 0, "threads must be 1 or more"},
    };
    for (auto const &call : calls) {
        EXPECT_EQ(dziWriteBaseTiles(index, call.plan, dzi.c_str(), nullptr, call.first, call.count,
                                    call.threads, nullptr), -1);
        EXPECT_NE(std::string(dziError()).find(call.why), std::string::npos) << dziError();
    }
    DziPlan other;
    ASSERT_EQ(dziPlan(51, 50, 16, 1, &other), 0);
    // This plan is for 51 x 50, which does not match the index's 50 x 50 rendering.
    EXPECT_EQ(dziWriteBaseTiles(index, &other, dzi.c_str(), nullptr, 0, 1, 1, nullptr), -1);
    EXPECT_NE(std::string(dziError()).find("the rendering of 50 x 50"), std::string::npos) << dziError();
    mrkIndexFree(index);
    // The full-resolution level comes from base tiles, not from level rows. Level 0 is 1 x 1, so
    // it has only one row, and a call needs at least one thread.
    EXPECT_EQ(dziWriteLevelRows(&plan, dzi.c_str(), plan.levels - 1, 0, 1, 1), -1);
    EXPECT_EQ(dziWriteLevelRows(&plan, dzi.c_str(), 0, 0, 2, 1), -1);
    EXPECT_EQ(dziWriteLevelRows(&plan, dzi.c_str(), 0, 0, 1, 0), -1);
    mrkFree(fill);
}

// A child tile that is missing or no tile of its size stops the level below, naming it.
TEST(Dzi, BrokenTilesAreNamed) {
    TempDir dir;
    const std::string dzi = dir.path + "/a.dzi";
    PointList mrk = mrkNew(1, 0, 0, 40, 40, nullptr);
    const unsigned char red[3] = {255, 0, 0};
    // A wide red point at the centre, so the full-resolution tile 1_1 (pixels 16 to 31 each way)
    // holds ink.
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, red, 30, 20, 20, 0, 0));
    ASSERT_EQ(dziWritePyramid(mrk, IMAGE_COLOR, 1, 1, nullptr, 16, 0, 1, dzi.c_str(), nullptr), 0);
    DziPlan plan;
    ASSERT_EQ(dziPlan(40, 40, 16, 0, &plan), 0);
    const std::string tile = dir.path + "/a_files/" + std::to_string(plan.levels - 1) + "/1_1.png";
    std::ofstream(tile, std::ios::trunc) << "not a PNG";
    // Row 0 of the level below is made from child rows 0 and 1 of full resolution, so it needs the
    // broken tile 1_1.
    EXPECT_EQ(dziWriteLevelRows(&plan, dzi.c_str(), plan.levels - 2, 0, 1, 2), -1);
    EXPECT_NE(std::string(dziError()).find("cannot read the tile " + tile), std::string::npos) << dziError();
    // With the file gone, the message changes to plain "cannot read" followed by the path.
    fs::remove(tile);
    EXPECT_EQ(dziWriteLevelRows(&plan, dzi.c_str(), plan.levels - 2, 0, 1, 2), -1);
    EXPECT_NE(std::string(dziError()).find("cannot read " + tile), std::string::npos) << dziError();
    mrkFree(mrk);
}

} // namespace
