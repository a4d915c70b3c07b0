// A plain implementation of the rasterisers' arithmetic, loop for loop as the plotters are
// defined, kept by the tests to hold the library's fast paths to: every pixel byte,
// coverage count and outside report of a rendering must agree with it.
#ifndef POINTKIT_TESTS_SUPPORT_PLAIN_RENDER_H
#define POINTKIT_TESTS_SUPPORT_PLAIN_RENDER_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "pointlist/mrk_private.h"

namespace plain {

using mrkpriv::ColorTriple;

inline bool inside(const Image *im, int64_t x, int64_t y)
{
    const ImageHeader *h = im->header;
    return !(x < h->xbase || y < h->ybase || x > int64_t(h->xbase) + h->width - 1 ||
             y > int64_t(h->ybase) + h->height - 1);
}

inline int set_pixel(Image *im, int64_t x, int64_t y)
{
    if (!inside(im, x, y)) return 1;
    im->rows[y][x] = 1;
    return 0;
}

// Binary discs add 0.5 and truncate.
inline int64_t disc_pixel(float c, int k)
{
    const float at = c + static_cast<float>(k);
    return static_cast<int64_t>(static_cast<double>(at) + 0.5);
}

inline int binary_point(Image *im, float x, float y, float s)
{
    const double r = s * 0.5 + 0.5;
    const int n = static_cast<int>(r);
    const float limit = static_cast<float>(r * r);
    int flag = set_pixel(im, disc_pixel(x, 0), disc_pixel(y, 0));
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (static_cast<float>(i * i + j * j) > limit) continue;
            flag |= set_pixel(im, disc_pixel(x, i), disc_pixel(y, j));
            flag |= set_pixel(im, disc_pixel(x, i), disc_pixel(y, -j));
            flag |= set_pixel(im, disc_pixel(x, -i), disc_pixel(y, j));
            flag |= set_pixel(im, disc_pixel(x, -i), disc_pixel(y, -j));
        }
    return flag;
}

// Discs every `step` along the major axis (y on ties), from the lower end.
template <class Disc>
inline int line(float x1, float y1, float x2, float y2, float step, Disc disc)
{
    const float dx = x2 - x1, dy = y2 - y1;
    if (dx == 0 && dy == 0) return disc(x1, y1);
    int flag = 0;
    if (std::fabs(dx) > std::fabs(dy)) {
        const float slope = dy / dx;
        if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
        for (float x = x1; x <= x2; x = x + step) {
            const float rise = (x - x1) * slope;
            flag |= disc(x, rise + y1);
        }
    } else {
        const float slope = dx / dy;
        if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
        for (float y = y1; y <= y2; y = y + step) {
            const float run = (y - y1) * slope;
            flag |= disc(run + x1, y);
        }
    }
    return flag;
}

template <class Disc>
inline int ellipse(float cx, float cy, float a, float b, Disc disc)
{
    float m = a > b ? a : b;
    m = std::fabs(m);
    const int n = static_cast<int>(1.5707963705062866 / std::atan2(1.0, double(m)) + 1.0);
    const float step = 1.5707964f / static_cast<float>(n);
    int flag = 0;
    float t = 0;
    do {
        const float dx = static_cast<float>(a * std::cos(double(t)));
        const float dy = static_cast<float>(b * std::sin(double(t)));
        t = t + step;
        flag |= disc(cx + dx, cy + dy);
        flag |= disc(cx + dx, cy - dy);
        flag |= disc(cx - dx, cy + dy);
        flag |= disc(cx - dx, cy - dy);
    } while (t < 1.5707964f);
    return flag;
}

inline int64_t round_half_away(float v)
{
    const double d = v;
    return static_cast<int64_t>(d >= 0 ? d + 0.5 : d - 0.5);
}

inline int binary_fill(Image *im, float x, float y)
{
    const ImageHeader *h = im->header;
    const int64_t sx = round_half_away(x), sy = round_half_away(y);
    if (!inside(im, sx, sy)) return 1;
    std::vector<std::pair<int64_t, int64_t>> stack{{sx, sy}};
    while (!stack.empty()) {
        const auto [px, py] = stack.back();
        stack.pop_back();
        im->rows[py][px] = 1;
        if (px > h->xbase && im->rows[py][px - 1] == 0) stack.push_back({px - 1, py});
        if (px < h->xbase + h->width - 1 && im->rows[py][px + 1] == 0) stack.push_back({px + 1, py});
        if (py > h->ybase && im->rows[py - 1][px] == 0) stack.push_back({px, py - 1});
        if (py < h->ybase + h->height - 1 && im->rows[py + 1][px] == 0) stack.push_back({px, py + 1});
    }
    return 0;
}

struct Hsv {
    float h, s, v;
};

inline Hsv to_hsv(ColorTriple c)
{
    const float r = static_cast<float>(c.red / 255.0);
    const float g = static_cast<float>(c.green / 255.0);
    const float b = static_cast<float>(c.blue / 255.0);
    const float max = std::max(r, std::max(g, b)), min = std::min(r, std::min(g, b));
    const float s = max == 0 ? 0.0f : (max - min) / max;
    if (s == 0) return {-1, s, max};
    const float delta = max - min;
    float h;
    if (r == max) {
        h = (g - b) / delta;
    } else if (g == max) {
        const float q = (b - r) / delta;
        h = static_cast<float>(2.0 + q);
    } else {
        const float q = (r - g) / delta;
        h = static_cast<float>(4.0 + q);
    }
    h = static_cast<float>(h * 60.0);
    if (h < 0) h = static_cast<float>(h + 360.0);
    return {h, s, max};
}

inline void hsv_to_rgb(float *red, float *green, float *blue, float h, float s, float v)
{
    if (s == 0) {
        *red = *green = *blue = v;
        return;
    }
    if (h >= 360) h = static_cast<float>(h - 360.0);
    const float h6 = static_cast<float>(h / 60.0);
    const int sector = static_cast<int>(std::floor(h6));
    const float f = static_cast<float>(h6 - std::floor(h6));
    const float sf = s * f;
    const float p = static_cast<float>(v * (1.0 - s));
    const float q = static_cast<float>(v * (1.0 - sf));
    const float t = static_cast<float>(v * (1.0 - s * (1.0 - f)));
    const float out[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
    *red = out[sector][0], *green = out[sector][1], *blue = out[sector][2];
}

inline unsigned char to_byte(float channel)
{
    const float x = static_cast<float>(channel * 256.0);
    const double rounded = std::trunc(x >= 0 ? x + 0.5 : x - 0.5);
    return static_cast<unsigned char>(rounded < 0 ? 0 : rounded > 255 ? 255 : rounded);
}

inline ColorTriple combine(ColorTriple old, int count, ColorTriple next)
{
    if (count == 0) return next;
    const Hsv o = to_hsv(old), n = to_hsv(next);
    float hn = n.h;
    if (o.h - hn > 180) hn = static_cast<float>(hn + 360.0);
    else if (hn - o.h > 180) hn = static_cast<float>(hn - 360.0);
    const float c = static_cast<float>(count), c1 = static_cast<float>(count + 1);
    const float wh = c * o.h, ws = c * o.s, wv = c * o.v;
    float h = (wh + hn) / c1;
    const float s = (ws + n.s) / c1;
    const float v = (wv + n.v) / c1;
    while (h >= 360) h = static_cast<float>(h - 360.0);
    while (h < 0) h = static_cast<float>(h + 360.0);
    float r, g, b;
    hsv_to_rgb(&r, &g, &b, h, s, v);
    return {to_byte(r), to_byte(g), to_byte(b)};
}

// Counts that went from 255 back to 0, by every thread drawing.
inline std::atomic<int> wraps{0};

inline int hit(Image *im, Image *counts, float x, float y, ColorTriple colour)
{
    const int64_t px = round_half_away(x), py = round_half_away(y);
    if (!inside(im, px, py)) return 1;
    unsigned char *p = im->rows[py] + 3 * px;
    unsigned char &n = counts->rows[py][px];
    const ColorTriple c = plain::combine({p[0], p[1], p[2]}, n, colour);
    p[0] = c.red, p[1] = c.green, p[2] = c.blue;
    n = static_cast<unsigned char>(n + 1);
    wraps += n == 0;
    return 0;
}

inline int colour_point(Image *im, Image *counts, float x, float y, float s, ColorTriple colour)
{
    const double r = s * 0.5 + 0.5;
    const int n = static_cast<int>(r);
    const float r2 = static_cast<float>(r * r);
    int flag = hit(im, counts, x, y, colour);
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++) {
            if (static_cast<float>(i * i + j * j) > r2) continue;
            const float fi = static_cast<float>(i), fj = static_cast<float>(j);
            flag |= hit(im, counts, x + fi, y + fj, colour);
            flag |= hit(im, counts, x + fi, y - fj, colour);
            flag |= hit(im, counts, x - fi, y + fj, colour);
            flag |= hit(im, counts, x - fi, y - fj, colour);
        }
    return flag;
}

// What the driver does with an element: scale it, then plot it.
inline int render(const PointListElemRec &e, Image *im, Image *counts, float sx, float sy)
{
    const float sum = sx + sy;
    const float product = sum * e.size;
    const float s = static_cast<float>(double(product) / 2.0);
    const float x = sx * e.x1, y = sy * e.y1, x2 = sx * e.x2, y2 = sy * e.y2;
    if (counts == nullptr) {
        auto disc = [&](float cx, float cy) { return binary_point(im, cx, cy, s); };
        switch (e.kind) {
        case ELEM_POINT: return disc(x, y);
        case ELEM_LINE: return line(x, y, x2, y2, 0.5f, disc);
        case ELEM_ELLIPSE: return ellipse(x, y, x2, y2, disc);
        default: return binary_fill(im, x, y);
        }
    }
    const ColorTriple colour{e.red, e.green, e.blue};
    auto disc = [&](float cx, float cy) { return colour_point(im, counts, cx, cy, s, colour); };
    switch (e.kind) {
    case ELEM_POINT: return disc(x, y);
    case ELEM_LINE: return line(x, y, x2, y2, 1.0f, disc);
    case ELEM_ELLIPSE: return ellipse(x, y, x2, y2, disc);
    default: return 0;
    }
}

// What drawing `elems` onto `picture` (IMAGE_COLOR in red, green, blue, or IMAGE_BINARY)
// gives: a colour list onto a colour picture blends with counts from 0; any other pairing
// draws the binary rendering of the elements in a mask of the picture's geometry (which
// fills flood) and sets the mask's pixels in the picture, to 1 or to `ink`. The outside
// report of the whole drawing.
inline int onto(const std::vector<PointListElemRec> &elems, bool isColor, Image *picture,
                float sx, float sy, ColorTriple ink)
{
    const ImageHeader *h = picture->header;
    int flag = 0;
    if (isColor && h->type == IMAGE_COLOR) {
        Image *counts = im_NewOrWrap_(IMAGE_GRAY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
        for (auto const &e : elems) flag |= render(e, picture, counts, sx, sy) != 0;
        im_Free_(counts, IMAGE_GRAY);
        return flag;
    }
    Image *mask = im_NewOrWrap_(IMAGE_BINARY, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
    for (auto const &e : elems) flag |= render(e, mask, nullptr, sx, sy) != 0;
    for (int64_t y = h->ybase; y < int64_t{h->ybase} + h->height; y++)
        for (int64_t x = h->xbase; x < int64_t{h->xbase} + h->width; x++) {
            if (mask->rows[y][x] == 0) continue;
            if (h->type == IMAGE_BINARY) {
                picture->rows[y][x] = 1;
            } else {
                unsigned char *p = picture->rows[y] + 3 * x;
                p[0] = ink.red, p[1] = ink.green, p[2] = ink.blue;
            }
        }
    im_Free_(mask, IMAGE_BINARY);
    return flag;
}

// ---- random scenes ----

struct Scene {
    int xbase, ybase, width, height;
    float sx, sy;
    std::vector<PointListElemRec> elems;
};

// The scene as a list whose rendering at the scene's scales has the scene's geometry;
// fills left out unless `fills`.
inline PointList list_of(const Scene &sc, bool colour, bool fills)
{
    PointList mrk = mrkNew(colour ? 1 : 0, float(sc.xbase) / sc.sx, float(sc.ybase) / sc.sy,
                           float(sc.width) / sc.sx, float(sc.height) / sc.sy, nullptr);
    for (auto const &e : sc.elems) {
        if (!fills && e.kind == ELEM_FILL) continue;
        const unsigned char rgb[3] = {e.red, e.green, e.blue};
        mrkAddElem(mrk, mrkNewElem(e.kind, rgb, e.size, e.x1, e.y1, e.x2, e.y2));
    }
    return mrk;
}

// A rough count of the pixel writes an element costs, to keep each scene quick.
inline double cost(const PointListElemRec &e, float sx, float sy)
{
    const double pen = (sx + sy) * e.size / 2 + 1, disc = pen * pen;
    const double scale = std::max(sx, sy);
    if (e.kind == ELEM_LINE)
        return disc * 2 * (std::fabs(e.x2 - e.x1) + std::fabs(e.y2 - e.y1) + 1) * scale;
    if (e.kind == ELEM_ELLIPSE)
        return disc * 4 * (std::max(std::fabs(e.x2), std::fabs(e.y2)) * scale * 1.6 + 3);
    return disc;
}

// Elements of every kind over an image at a random place, a few of them small enough for
// the elements to pile up (coverage counts pass 255); pens 0 to 40 and scales 0.5 to 3,
// positions partly outside, some values on halves where rounding ties.
// Given `over`, the scene takes its image (origin and size) and makes its own elements.
inline Scene scene(std::mt19937 &rng, const Scene *over = nullptr)
{
    auto uni = [&rng](double lo, double hi) {
        return static_cast<float>(std::uniform_real_distribution<double>(lo, hi)(rng));
    };
    auto chance = [&rng](double p) { return std::bernoulli_distribution(p)(rng); };
    auto maybe_half = [&](float v) { return chance(0.3) ? std::round(v * 2) / 2 : v; };
    Scene sc;
    const bool tiny = over != nullptr ? over->width <= 12 && over->height <= 12 : chance(0.25);
    sc.width = tiny ? int(uni(3, 12)) : int(uni(8, 90));
    sc.height = tiny ? int(uni(3, 12)) : int(uni(8, 90));
    sc.xbase = int(uni(-40, 40));
    sc.ybase = int(uni(-40, 40));
    // Some images lie where every coordinate of the image and the margin around it has
    // one binade (1024 to 2048 pixels): the rasterisers' paths for plainly regular discs.
    if (chance(0.3)) sc.xbase += 1200, sc.ybase += chance(0.5) ? 1200 : 0;
    if (over != nullptr) {
        sc.width = over->width, sc.height = over->height;
        sc.xbase = over->xbase, sc.ybase = over->ybase;
    }
    sc.sx = chance(0.3) ? 1.0f : uni(0.5, 3);
    sc.sy = chance(0.5) ? sc.sx : uni(0.5, 3);
    const int count = tiny ? 60 : 25;
    while (int(sc.elems.size()) < count) {
        PointListElemRec e{};
        e.kind = static_cast<unsigned char>(std::uniform_int_distribution<int>(1, 4)(rng));
        const uint32_t rgb = rng();
        e.red = uint8_t(rgb >> 16), e.green = uint8_t(rgb >> 8), e.blue = uint8_t(rgb);
        if (chance(0.15)) e.red = e.green = e.blue; // greys have no hue
        e.size = maybe_half(chance(0.7) ? uni(0, 8) : uni(0, 40));
        // Positions in list units over the image and a margin around it.
        const float margin = tiny ? 8 : 25;
        e.x1 = maybe_half(uni(sc.xbase - margin, sc.xbase + sc.width + margin) / sc.sx);
        e.y1 = maybe_half(uni(sc.ybase - margin, sc.ybase + sc.height + margin) / sc.sy);
        if (e.kind == ELEM_LINE) {
            e.x2 = chance(0.1) ? e.x1 : maybe_half(e.x1 + uni(-50, 50));
            e.y2 = chance(0.1) ? e.y1 : maybe_half(e.y1 + uni(-50, 50));
        } else if (e.kind == ELEM_ELLIPSE) {
            e.x2 = maybe_half(uni(-3, 35));
            e.y2 = maybe_half(uni(-3, 35));
        }
        if (cost(e, sc.sx, sc.sy) > 4e5) continue;
        sc.elems.push_back(e);
    }
    return sc;
}

} // namespace plain

#endif
