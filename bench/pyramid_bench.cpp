// Deep Zoom pyramids of many small discs: N discs of pen 5, seeded mt19937, spread
// uniformly over a square of S x S pixels (a colour list, scale 1, tiles of 254 with an
// overlap of 1), written into a temporary folder (under $TMPDIR, else /tmp) that is removed
// after each run. Beside it the baseline: the same pyramid of empty tiles, every tile
// encoded as PNG with the same settings and written under a temporary name then renamed,
// none linked, nothing rendered or read back. Both with 1 and 2 threads; counters give the
// tiles written and the process's peak resident memory so far (run one benchmark per
// process, --benchmark_filter, to read a run's own peak).
//
// S comes from POINTKIT_PYRAMID_SIDE (default 4000, which the test run uses) and N keeps
// the density of 1,000,000 discs over 100,000 x 100,000: 20000 gives 40,000 discs, 100000
// the full million (155,000 full-resolution tiles, some minutes).
#include "pointlist/mrk.h"
#include "pyramid/dzi.h"

#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kTile = 254, kOverlap = 1;

int side()
{
    const char *text = std::getenv("POINTKIT_PYRAMID_SIDE");
    const int s = text != nullptr ? std::atoi(text) : 0;
    return s > 0 ? s : 4000;
}

PointList discs(int s)
{
    const long count = long(double(s) * s / 1e4); // 1e6 over 1e5 x 1e5
    std::mt19937 rng(20261213);
    std::uniform_real_distribution<float> where(0, float(s));
    PointList mrk = mrkNew(1, 0, 0, float(s), float(s), nullptr);
    for (long k = 0; k < count; k++) {
        const uint32_t c = rng();
        const unsigned char rgb[3] = {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16)};
        const float x = where(rng), y = where(rng);
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 5, x, y, 0, 0));
    }
    return mrk;
}

std::string tempFolder()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/pyramid_bench.XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

double peakMiB()
{
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

long tileCount(const DziPlan &plan)
{
    long total = 0;
    for (int level = 0; level < plan.levels; level++) {
        int columns, rows;
        dziLevelSize(&plan, level, nullptr, nullptr, &columns, &rows);
        total += long(columns) * rows;
    }
    return total;
}

void BM_Pyramid(benchmark::State &state)
{
    const int s = side(), threads = int(state.range(0));
    PointList mrk = discs(s);
    DziPlan plan;
    dziPlan(s, s, kTile, kOverlap, &plan);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempFolder();
        state.ResumeTiming();
        signed char outside = 0;
        if (dir.empty() || dziWritePyramid(mrk, IMAGE_COLOR, 1, 1, nullptr, kTile, kOverlap, threads,
                                           (dir + "/p.dzi").c_str(), &outside) != 0)
            state.SkipWithError(dziError());
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["side"] = s;
    state.counters["tiles"] = double(tileCount(plan));
    state.counters["peak_MiB"] = peakMiB();
    state.SetItemsProcessed(state.iterations() * tileCount(plan));
    mrkFree(mrk);
}

// One tile as PNG with the pyramid's settings, written under a temporary name and renamed.
bool writeEmptyTile(const std::string &path, const std::vector<unsigned char> &zeros, int w, int h)
{
    const std::string temp = path + ".part";
    FILE *fp = std::fopen(temp.c_str(), "wb");
    if (fp == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < h; y++) png_write_row(png, zeros.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::fclose(fp) == 0 && std::rename(temp.c_str(), path.c_str()) == 0;
}

void BM_EmptyPyramid(benchmark::State &state)
{
    const int s = side(), threads = int(state.range(0));
    DziPlan plan;
    dziPlan(s, s, kTile, kOverlap, &plan);
    const std::vector<unsigned char> zeros(size_t(kTile + 2 * kOverlap) * 4, 0);
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = tempFolder();
        state.ResumeTiming();
        std::atomic<bool> ok{dziWriteDescriptor(&plan, (dir + "/p.dzi").c_str()) == 0};
        for (int level = plan.levels - 1; level >= 0 && ok; level--) {
            int width, height, columns, rows;
            dziLevelSize(&plan, level, &width, &height, &columns, &rows);
            const std::string folder = dir + "/p_files/" + std::to_string(level);
            std::filesystem::create_directories(folder);
            std::atomic<long> next{0};
            auto work = [&] {
                for (long k = next++; k < long(columns) * rows && ok; k = next++) {
                    const int c = int(k % columns), r = int(k / columns);
                    const int x0 = std::max(0, c * kTile - kOverlap), y0 = std::max(0, r * kTile - kOverlap);
                    const int x1 = std::min(width, (c + 1) * kTile + kOverlap);
                    const int y1 = std::min(height, (r + 1) * kTile + kOverlap);
                    if (!writeEmptyTile(folder + "/" + std::to_string(c) + "_" + std::to_string(r) + ".png",
                                        zeros, x1 - x0, y1 - y0))
                        ok = false;
                }
            };
            std::vector<std::thread> helpers;
            for (int t = 1; t < threads; t++) helpers.emplace_back(work);
            work();
            for (auto &t : helpers) t.join();
        }
        if (!ok) state.SkipWithError("cannot write the empty pyramid");
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["side"] = s;
    state.counters["tiles"] = double(tileCount(plan));
    state.counters["peak_MiB"] = peakMiB();
    state.SetItemsProcessed(state.iterations() * tileCount(plan));
}

BENCHMARK(BM_Pyramid)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_EmptyPyramid)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace
