// Pyramids of small lists. The first bytes choose the tile (1 to 64), the overlap (0 to 3,
// at most half the tile), the threads (1 to 3), binary or colour, and the scales; the rest
// is a point-list file. The pyramid is written into a temporary folder and every tile of
// every level is read back (by libpng's simplified reader) and compared with the plain
// construction: the whole rendering as one layer, then whole levels box-filtered. Checks,
// beside the sanitizers': a binary list with fills is refused and writes nothing; the
// outside flag is the whole rendering's. Renderings over 96 x 96 pixels, pyramids of over
// 800 tiles and lists costlier than the budget of render_work.h (each full-resolution tile
// walking the whole path of a line or ellipse) are skipped.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pointlist/mrk.h"
#include "pyramid/dzi.h"
#include "render_work.h"
#include "support/plain_pyramid.h"

namespace {

const size_t kSettings = 5; // tile; overlap, threads and type; sx; sy; whether sy is sx
struct Settings {
    int tile, overlap, threads;
    unsigned short type;
    float sx, sy;
};


bool holdsFill(PointList mrk)
{
    for (ListNode n = liFirst(mrk->elems); n != nullptr; n = liNext(n))
        if (static_cast<PointListElem>(liGet(n))->kind == ELEM_FILL) return true;
    return false;
}

// The cost of drawing the list once, plus the walk of each line and ellipse by every
// full-resolution tile: a tile walks the whole path of an element that reaches it.
bool tooCostly(PointList mrk, const Settings &s, int width, int height, long baseTiles)
{
    const double hits = fuzzwork::hitsPerPixel(std::fabs(mrk->xbase * s.sx) + width,
                                               std::fabs(mrk->ybase * s.sy) + height);
    double work = 0;
    for (ListNode n = liFirst(mrk->elems); n != nullptr && work <= fuzzwork::kWorkBudget / 4; n = liNext(n)) {
        const PointListElemRec &e = *static_cast<PointListElem>(liGet(n));
        work += fuzzwork::elemWork(e, s.type, s.sx, s.sy, double(width) * height, width + height, hits);
        const double dx = std::fabs(double(s.sx) * e.x2), dy = std::fabs(double(s.sy) * e.y2);
        double steps = 0;
        if (e.kind == ELEM_LINE)
            steps = 2 * std::max(std::fabs(double(s.sx) * (double(e.x2) - e.x1)),
                                 std::fabs(double(s.sy) * (double(e.y2) - e.y1))) + 2;
        if (e.kind == ELEM_ELLIPSE) steps = std::max(dx, dy) * 1.6 + 2;
        if (!(steps < 1e12)) steps = 1e12; // NaN and infinities: refused, but counted as costly
        work += steps * fuzzwork::kPassedStep * double(baseTiles);
    }
    return work > fuzzwork::kWorkBudget / 4;
}

std::string folder()
{
    static std::string made;
    if (made.empty()) {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/pyramid_fuzzer.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        made = pattern;
        std::atexit([] { std::filesystem::remove_all(made); });
    }
    return made;
}

void checkTiles(const std::vector<plain::Level> &levels, const DziPlan &plan, const std::string &files)
{
    for (int level = 0; level < plan.levels; level++) {
        const plain::Level &l = levels[size_t(level)];
        int width, height, columns, rows;
        if (dziLevelSize(&plan, level, &width, &height, &columns, &rows) != 0) std::abort();
        if (width != l.width || height != l.height) std::abort();
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < columns; c++) {
                const auto [x0, y0, x1, y1] = plain::tileRect(plan, width, height, c, r);
                const std::string path = files + "/" + std::to_string(level) + "/" +
                                         std::to_string(c) + "_" + std::to_string(r) + ".png";
                png_image image{};
                image.version = PNG_IMAGE_VERSION;
                if (!png_image_begin_read_from_file(&image, path.c_str())) std::abort();
                image.format = PNG_FORMAT_RGBA;
                if (int(image.width) != x1 - x0 || int(image.height) != y1 - y0) std::abort();
                std::vector<unsigned char> got(PNG_IMAGE_SIZE(image));
                if (!png_image_finish_read(&image, nullptr, got.data(), 0, nullptr)) std::abort();
                for (int y = y0; y < y1; y++)
                    if (std::memcmp(&l.rgba[(size_t(y) * width + x0) * 4],
                                    &got[size_t(y - y0) * (x1 - x0) * 4], size_t(x1 - x0) * 4) != 0)
                        std::abort();
            }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size <= kSettings) return 0;
    Settings s;
    s.tile = 1 + data[0] % 64;
    s.overlap = std::min((data[1] & 3), s.tile / 2);
    s.threads = 1 + (data[1] >> 2) % 3;
    s.type = (data[1] & 0x20) ? IMAGE_BINARY : IMAGE_COLOR;
    s.sx = fuzzwork::scaleOf(data[2]), s.sy = fuzzwork::scaleOf(data[3]);
    if (data[4] & 1) s.sy = s.sx;
    const uint8_t *text = data + kSettings;
    const size_t length = size - kSettings;
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), length, "r");
    PointList mrk = fp == nullptr ? nullptr : mrkLoadF(fp);
    if (fp != nullptr) std::fclose(fp);
    if (mrk == nullptr) return 0;
    const std::string dzi = folder() + "/p.dzi", files = folder() + "/p_files";
    const unsigned char ink[3] = {40, 250, 9};
    if (s.type == IMAGE_BINARY && holdsFill(mrk)) {
        if (dziWritePyramid(mrk, s.type, s.sx, s.sy, ink, s.tile, s.overlap, s.threads, dzi.c_str(), nullptr) != -1 ||
            std::strstr(dziError(), "fill") == nullptr || std::filesystem::exists(dzi))
            std::abort();
        mrkFree(mrk);
        return 0;
    }
    MrkIndex index = mrkIndexNew(mrk, s.type, s.sx, s.sy);
    int xbase = 0, ybase = 0, width = 0, height = 0;
    if (index != nullptr) mrkIndexGeometry(index, &xbase, &ybase, &width, &height);
    DziPlan plan;
    long tiles = 0, baseTiles = 0;
    if (index != nullptr && width <= 96 && height <= 96 &&
        dziPlan(width, height, s.tile, s.overlap, &plan) == 0)
        for (int level = 0; level < plan.levels; level++) {
            int columns, rows;
            dziLevelSize(&plan, level, nullptr, nullptr, &columns, &rows);
            tiles += long(columns) * rows;
            baseTiles = long(columns) * rows;
        }
    if (tiles == 0 || tiles > 800 || tooCostly(mrk, s, width, height, baseTiles)) {
        mrkIndexFree(index);
        mrkFree(mrk);
        return 0;
    }
    plain::Level full{width, height, std::vector<unsigned char>(size_t(width) * height * 4)};
    signed char wholeFlag = 7;
    if (mrkRenderTileLayer(index, xbase, ybase, width, height, ink, full.rgba.data(), size_t(width) * 4,
                           &wholeFlag) != 0)
        std::abort();
    wholeFlag |= mrkIndexOutside(index);
    mrkIndexFree(index);
    std::vector<plain::Level> levels{full};
    while (levels.back().width > 1 || levels.back().height > 1) levels.push_back(plain::halve(levels.back()));
    std::reverse(levels.begin(), levels.end());

    signed char flag = 7;
    if (dziWritePyramid(mrk, s.type, s.sx, s.sy, ink, s.tile, s.overlap, s.threads, dzi.c_str(), &flag) != 0) {
        std::fprintf(stderr, "the pyramid failed: %s\n", dziError());
        std::abort();
    }
    if (flag != wholeFlag) std::abort();
    checkTiles(levels, plan, files);
    std::filesystem::remove_all(files);
    std::filesystem::remove(dzi);
    mrkFree(mrk);
    return 0;
}
