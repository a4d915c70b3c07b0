// Loading a point-list text: the element-line reader and list building.
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

// The text of a colour list of `n` random elements, the same for every run.
static std::string generatedList(int n)
{
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<float> coord(-500.0f, 500.0f);
    std::uniform_real_distribution<float> size(0.0f, 4.0f);
    PointList mrk = mrkNew(1, -500, -500, 1000, 1000, strMake("generated"));
    for (int i = 0; i < n; i++) {
        unsigned char rgb[3] = {static_cast<unsigned char>(rng()), static_cast<unsigned char>(rng()),
                                static_cast<unsigned char>(rng())};
        unsigned char kind = static_cast<unsigned char>(ELEM_POINT + rng() % 4);
        mrkAddElem(mrk, mrkNewElem(kind, rgb, size(rng), coord(rng), coord(rng), coord(rng),
                                   coord(rng)));
    }
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    mrkSaveF(mrk, fp);
    std::fclose(fp);
    std::string text(buf, len);
    std::free(buf);
    mrkFree(mrk);
    return text;
}

static void BM_LoadList(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    std::string text = generatedList(n);
    for (auto _ : state) {
        FILE *fp = fmemopen(text.data(), text.size(), "r");
        PointList mrk = mrkLoadF(fp);
        std::fclose(fp);
        if (mrk == nullptr || liLen(mrk->elems) != n) {
            state.SkipWithError("the generated list did not load whole");
            mrkFree(mrk);
            break;
        }
        mrkFree(mrk);
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadList)->Arg(1000)->Arg(100000);
