// Rendering a point list: a generated drawing of points, lines and ellipses of mixed pens
// (and a few fills for binary images), regenerated from a fixed seed, rendered binary and
// colour. Items are elements.
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

// `count` elements over a 200 x 150 drawing area; the same list for the same seed.
PointList generated(int count, bool withFills)
{
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<float> x(0, 200), y(0, 150), pen(0, 6), radius(1, 30);
    std::uniform_int_distribution<int> kind(ELEM_POINT, withFills ? ELEM_FILL : ELEM_ELLIPSE);
    std::uniform_int_distribution<int> byte(0, 255);
    PointList mrk = mrkNew(1, 0, 0, 200, 150, nullptr);
    for (int k = 0; k < count; k++) {
        const unsigned char rgb[3] = {static_cast<unsigned char>(byte(rng)),
                                      static_cast<unsigned char>(byte(rng)),
                                      static_cast<unsigned char>(byte(rng))};
        const int kd = kind(rng);
        const float a = x(rng), b = y(rng);
        const float c = kd == ELEM_ELLIPSE ? radius(rng) : x(rng);
        const float d = kd == ELEM_ELLIPSE ? radius(rng) : y(rng);
        mrkAddElem(mrk, mrkNewElem(static_cast<unsigned char>(kd), rgb, pen(rng), a, b, c, d));
    }
    return mrk;
}

void render(benchmark::State &state, unsigned short type)
{
    const int count = static_cast<int>(state.range(0));
    PointList mrk = generated(count, type == IMAGE_BINARY);
    const unsigned char background[3] = {0, 0, 0};
    for (auto _ : state) {
        signed char outside = 0;
        Image *im = mrkRender(mrk, type, 2, 2, background, &outside);
        benchmark::DoNotOptimize(im);
        if (im != nullptr) im_Free_(im, im->header->type);
    }
    state.SetItemsProcessed(state.iterations() * count);
    mrkFree(mrk);
}

void BM_RenderBinary(benchmark::State &state) { render(state, IMAGE_BINARY); }
void BM_RenderColour(benchmark::State &state) { render(state, IMAGE_COLOR); }

} // namespace

BENCHMARK(BM_RenderBinary)->Arg(50)->Arg(500);
BENCHMARK(BM_RenderColour)->Arg(50)->Arg(500);
