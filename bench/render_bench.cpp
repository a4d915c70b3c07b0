// Rendering a point list: a generated drawing of points, lines and ellipses of mixed pens
// (and a few fills for binary images), regenerated from a fixed seed, rendered binary and
// colour; items are elements. Then single elements whose cost once grew with their extent
// instead of the image: a huge ellipse and a long line through tiny images, and a huge pen
// reaching an image far from the origin.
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

// One element drawn into a `width` x `width` image at (x0, y0), scale 1.
void renderOne(benchmark::State &state, unsigned short type, float x0, float y0, float width,
               unsigned char kind, float pen, float a, float b, float c, float d)
{
    PointList mrk = mrkNew(type == IMAGE_COLOR, x0, y0, width, width, nullptr);
    const unsigned char rgb[3] = {200, 100, 50}, background[3] = {0, 0, 0};
    mrkAddElem(mrk, mrkNewElem(kind, rgb, pen, a, b, c, d));
    for (auto _ : state) {
        signed char outside = 0;
        Image *im = mrkRender(mrk, type, 1, 1, background, &outside);
        benchmark::DoNotOptimize(im);
        if (im != nullptr) im_Free_(im, im->header->type);
    }
    mrkFree(mrk);
}

// A circle of nearly the largest radius the renderer takes, through an 8 x 8 image at
// the end of its angle sweep.
void BM_HugeEllipseThroughTinyImage(benchmark::State &state)
{
    const auto type = static_cast<unsigned short>(state.range(0));
    renderOne(state, type, 0, 0, 8, ELEM_ELLIPSE, 1, 4, -16777000, 16777004, 16777004);
}

// A line across the binary renderer's whole range, through an 8 x 8 image.
void BM_LongLineThroughTinyImage(benchmark::State &state)
{
    const auto type = static_cast<unsigned short>(state.range(0));
    renderOne(state, type, 0, 0, 8, ELEM_LINE, 1, -8388600, 3, 8388600, 4);
}

// A 3,400-step line whose huge pen reaches a 1 x 1 image near (2^31, 2^31), where a
// disc's hits land on the pixel 128 x 128 times.
void BM_HugePenFarFromTheOrigin(benchmark::State &state)
{
    const auto type = static_cast<unsigned short>(state.range(0));
    const float far = 2147483008.0f;
    renderOne(state, type, far, far, 1, ELEM_LINE, 6.1e9f, 8384600, 8388000, 8388000, 8388000);
}

} // namespace

BENCHMARK(BM_RenderBinary)->Arg(50)->Arg(500);
BENCHMARK(BM_RenderColour)->Arg(50)->Arg(500);
BENCHMARK(BM_HugeEllipseThroughTinyImage)->Arg(IMAGE_BINARY)->Arg(IMAGE_COLOR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLineThroughTinyImage)->Arg(IMAGE_BINARY)->Arg(IMAGE_COLOR)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HugePenFarFromTheOrigin)->Arg(IMAGE_BINARY)->Arg(IMAGE_COLOR)->Unit(benchmark::kMillisecond);
