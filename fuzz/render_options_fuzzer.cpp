// Drawing with options: smooth factors, opacities, threads and tiles. The first bytes choose
// the options, the picture (type, layout, size up to 64 x 64, an origin near 0) and the
// scales; the rest is a point-list file. Checks, beside the sanitizers': results and flags
// in range; refusals leave the picture as it was; the list and the stream of the same text
// draw the same bytes; two threads draw what one draws; opacity 0 leaves the picture as it
// was; tiles of the rendering stitch to the whole. Inputs whose elements would cost more
// than the budget of render_work.h on the fine grid are skipped.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pointlist/mrk.h"
#include "render_work.h"

namespace {

const size_t kSettings = 10; // options, type and layout, width, height, xbase, ybase, sx, sy, opacity

struct Settings {
    int smooth, threads;
    float opacity;
    unsigned short type;
    int layout, width, height, xbase, ybase;
    float sx, sy;
};

Settings settingsOf(const uint8_t *d)
{
    Settings s;
    s.smooth = d[0] % 10;        // 9 is refused
    s.threads = 1 + (d[0] / 10) % 3;
    s.type = (d[1] & 1) ? IMAGE_BINARY : IMAGE_COLOR;
    s.layout = (d[1] >> 1) % 5;  // 4 is refused
    s.width = 1 + d[2] % 64, s.height = 1 + d[3] % 64;
    s.xbase = static_cast<int8_t>(d[4]), s.ybase = static_cast<int8_t>(d[5]);
    s.sx = fuzzwork::scaleOf(d[6]), s.sy = fuzzwork::scaleOf(d[7]);
    s.opacity = d[8] == 255 ? NAN : d[8] / 200.0f; // above 1 is refused
    return s;
}

// The picture in memory, in its layout: bytes, and a row table for absolute coordinates.
struct Picture {
    std::vector<unsigned char> bytes;
    std::vector<unsigned char *> rows;
    ImageHeader header{};
    Image im{};

    explicit Picture(const Settings &s)
    {
        const int step = s.type == IMAGE_BINARY ? 1 : s.layout == MRK_RGBA || s.layout == MRK_BGRA ? 4 : 3;
        bytes.resize(size_t(s.width) * s.height * step);
        for (size_t k = 0; k < bytes.size(); k++)
            bytes[k] = s.type == IMAGE_BINARY ? uint8_t(k % 3 == 0) : uint8_t(k * 37 + 11);
        for (int y = 0; y < s.height; y++)
            rows.push_back(bytes.data() + size_t(y) * s.width * step - ptrdiff_t(step) * s.xbase);
        header.width = s.width, header.height = s.height;
        header.xbase = s.xbase, header.ybase = s.ybase;
        header.type = s.type;
        im.rows = rows.data() - s.ybase;
        im.header = &header;
    }
};

bool tooCostly(const uint8_t *text, size_t size, const Settings &s)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), size, "r");
    if (fp == nullptr) return true;
    unsigned char isColor = 0;
    float x0, y0, w, h;
    double work = 0;
    const int k = s.smooth < 1 ? 1 : s.smooth;
    const float fsx = float(k) * s.sx, fsy = float(k) * s.sy;
    if (mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr) == 0) {
        // The larger of the picture and the list's own image, on the fine grid.
        const double lw = std::fabs(double(w) * fsx), lh = std::fabs(double(h) * fsy);
        const double fw = std::max(double(s.width) * k, std::min(lw, 4096.0));
        const double fh = std::max(double(s.height) * k, std::min(lh, 4096.0));
        const double hits = fuzzwork::hitsPerPixel(std::fabs(x0 * fsx) + fw, std::fabs(y0 * fsy) + fh);
        PointListElemRec elem = {};
        unsigned char error;
        while (work <= fuzzwork::kWorkBudget / 4 && mrkGetElem(&elem, isColor, fp, &error) != nullptr)
            work += fuzzwork::elemWork(elem, IMAGE_BINARY, fsx, fsy, fw * fh, fw + fh, hits) +
                    fuzzwork::elemWork(elem, IMAGE_COLOR, fsx, fsy, fw * fh, fw + fh, hits);
        if (!(lw * lh <= 1 << 16)) work = fuzzwork::kWorkBudget; // the list's image too large
    }
    std::fclose(fp);
    return work > fuzzwork::kWorkBudget / 4;
}

void check_onto(PointList mrk, const uint8_t *text, size_t size, const Settings &s)
{
    MrkOptions o = MRK_OPTIONS_DEFAULT;
    o.smooth = s.smooth, o.threads = s.threads, o.opacity = s.opacity, o.layout = s.layout;
    const unsigned char ink[3] = {200, 30, 90};
    Picture a(s), b(s), c(s);
    const std::vector<unsigned char> before = a.bytes;
    signed char fa = 7, fb = 7;
    const int ra = mrkRenderOntoWith(mrk, &a.im, s.sx, s.sy, ink, &o, &fa);
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), size, "r");
    unsigned char isColor;
    float x0, y0, w, h;
    if (fp == nullptr || mrkReadHeader(fp, &isColor, &x0, &y0, &w, &h, nullptr) != 0) std::abort();
    const int rb = mrkRenderStreamOntoWith(fp, signed(isColor), &b.im, s.sx, s.sy, ink, &o, &fb);
    std::fclose(fp);
    if ((ra != 0 && ra != -1) || ra != rb || fa != fb || (fa != 0 && fa != 1)) std::abort();
    if (a.bytes != b.bytes) std::abort();
    if (ra != 0 && a.bytes != before) std::abort(); // refused: untouched
    if (ra == 0 && s.opacity == 0 && a.bytes != before) std::abort();
    // One thread draws what several draw.
    o.threads = 1;
    signed char fc = 7;
    if (mrkRenderOntoWith(mrk, &c.im, s.sx, s.sy, ink, &o, &fc) != ra || fc != fa || c.bytes != a.bytes)
        std::abort();
}

void check_new(PointList mrk, const Settings &s)
{
    MrkOptions o = MRK_OPTIONS_DEFAULT;
    o.smooth = s.smooth, o.threads = s.threads;
    const unsigned char bg[3] = {10, 20, 30};
    for (unsigned short type : {IMAGE_BINARY, IMAGE_COLOR}) {
        signed char flag = 7;
        Image *im = mrkRenderWith(mrk, type, s.sx, s.sy, bg, &o, &flag);
        if (im == nullptr) continue;
        if (flag != 0 && flag != 1) std::abort();
        // Tiles of the exact rendering stitch to it.
        if (s.smooth <= 1) {
            MrkIndex index = mrkIndexNew(mrk, type, s.sx, s.sy);
            if (index != nullptr) {
                const ImageHeader *h = im->header;
                const int bpp = type == IMAGE_COLOR ? 3 : 1;
                signed char tiles = mrkIndexOutside(index);
                // At most 4 x 3 tiles: each one walks every element that reaches it, and a
                // long line's walk costs its length whatever part of it a tile shows.
                const int across = std::max(5, (h->width + 3) / 4), down = std::max(7, (h->height + 2) / 3);
                for (int y = h->ybase; y < h->ybase + h->height; y += down)
                    for (int x = h->xbase; x < h->xbase + h->width; x += across) {
                        const int tw = std::min(across, h->xbase + h->width - x);
                        const int th = std::min(down, h->ybase + h->height - y);
                        signed char f = 7;
                        Image *tile = mrkRenderTile(index, x, y, tw, th, bg, &f);
                        if (tile == nullptr) std::abort();
                        tiles |= f;
                        for (int j = 0; j < th; j++)
                            if (std::memcmp(tile->rows[y + j] + ptrdiff_t(bpp) * x, im->rows[y + j] + ptrdiff_t(bpp) * x, size_t(bpp) * tw) != 0)
                                std::abort();
                        im_Free_(tile, type);
                    }
                if (tiles != flag) std::abort();
                mrkIndexFree(index);
            }
        }
        im_Free_(im, im->header->type);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size <= kSettings) return 0;
    const Settings s = settingsOf(data);
    const uint8_t *text = data + kSettings;
    const size_t length = size - kSettings;
    if (tooCostly(text, length, s)) return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), length, "r");
    PointList mrk = fp == nullptr ? nullptr : mrkLoadF(fp);
    if (fp != nullptr) std::fclose(fp);
    if (mrk == nullptr) return 0;
    check_onto(mrk, text, length, s);
    check_new(mrk, s);
    mrkFree(mrk);
    return 0;
}
