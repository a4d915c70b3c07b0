// Rendering colour points and lines: every disc blends each of its hits in hue,
// saturation and value, so this is the colour rasteriser's hot path. A line's discs, one
// pixel apart, hit the same pixels again, and their hits are blended pixel by pixel.
#include "platform/image.h"
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <random>

// A colour list of `n` elements of `kind` and pen `pen` scattered over a 512 x 512 area,
// the same for every run; some discs cross the border. Lines run up to 64 pixels each way.
static PointList scattered(unsigned char kind, int n, float pen)
{
    std::mt19937 rng(20240602);
    std::uniform_real_distribution<float> coord(-4.0f, 516.0f), reach(-64.0f, 64.0f);
    PointList mrk = mrkNew(1, 0, 0, 512, 512, nullptr);
    for (int i = 0; i < n; i++) {
        auto byte = [&rng] { return static_cast<unsigned char>(rng()); };
        unsigned char rgb[3] = {byte(), byte(), byte()};
        const float x = coord(rng), y = coord(rng);
        const float x2 = kind == ELEM_LINE ? x + reach(rng) : 0;
        const float y2 = kind == ELEM_LINE ? y + reach(rng) : 0;
        mrkAddElem(mrk, mrkNewElem(kind, rgb, pen, x, y, x2, y2));
    }
    return mrk;
}

// Renders `mrk` over white once per iteration; `n` elements per iteration.
static void renderColour(benchmark::State &state, PointList mrk, int n)
{
    const unsigned char background[3] = {255, 255, 255};
    for (auto _ : state) {
        signed char outside = 0;
        Image *im = mrkRender(mrk, IMAGE_COLOR, 1, 1, background, &outside);
        if (im == nullptr) {
            state.SkipWithError("the colour image could not be made");
            break;
        }
        benchmark::DoNotOptimize(im->rows);
        im_Free_(im, IMAGE_COLOR);
    }
    state.SetItemsProcessed(state.iterations() * n);
    mrkFree(mrk);
}

// Discs per second; the argument is the pen (1: the centre pixel hit five times; 7: 45
// pixels, 61 hits).
static void BM_BlendDiscs(benchmark::State &state)
{
    const int n = 20000;
    renderColour(state, scattered(ELEM_POINT, n, static_cast<float>(state.range(0))), n);
}
BENCHMARK(BM_BlendDiscs)->Arg(1)->Arg(7);

// Lines per second; the argument is the pen.
static void BM_BlendLines(benchmark::State &state)
{
    const int n = 2000;
    renderColour(state, scattered(ELEM_LINE, n, static_cast<float>(state.range(0))), n);
}
BENCHMARK(BM_BlendLines)->Arg(3)->Arg(9);
