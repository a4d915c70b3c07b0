// Rendering colour points: every disc blends each of its hits in hue, saturation and
// value, so this is the colour rasteriser's hot path.
#include "platform/image.h"
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <random>

// A colour list of `n` points of pen `pen` scattered over a 512 x 512 area, the same for
// every run; some discs cross the border.
static PointList scatteredPoints(int n, float pen)
{
    std::mt19937 rng(20240602);
    std::uniform_real_distribution<float> coord(-4.0f, 516.0f);
    PointList mrk = mrkNew(1, 0, 0, 512, 512, nullptr);
    for (int i = 0; i < n; i++) {
        auto byte = [&rng] { return static_cast<unsigned char>(rng()); };
        unsigned char rgb[3] = {byte(), byte(), byte()};
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, pen, coord(rng), coord(rng), 0, 0));
    }
    return mrk;
}

// Discs per second; the argument is the pen (1: the centre pixel hit five times; 7: 45
// pixels, 73 hits).
static void BM_BlendDiscs(benchmark::State &state)
{
    const int n = 20000;
    PointList mrk = scatteredPoints(n, static_cast<float>(state.range(0)));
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
BENCHMARK(BM_BlendDiscs)->Arg(1)->Arg(7);
