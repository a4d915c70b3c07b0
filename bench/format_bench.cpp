// Loading, streaming and saving point-list text, against plain C++ baselines in the same
// program: fgets alone, fgets with std::from_chars (and fast_float where installed) for
// every field, fgets with strtod and sscanf, fprintf field by field, and one fwrite of
// the finished bytes. After the run it prints each pointkit figure as a ratio to the
// baselines, from the medians when --benchmark_repetitions is given. On a shared machine
// add --benchmark_enable_random_interleaving=true: the repetitions of all contenders are
// then spread over the run, and a burst of load elsewhere does not fall on one alone.
// Writing a rendered picture as PNG is timed too, with one and two threads (wall time),
// against libpng's writer at its default settings.
#include "platform/image.h"
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>
#include <png.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#if __has_include(<fast_float/fast_float.h>)
#include <fast_float/fast_float.h>
#define BENCH_HAVE_FAST_FLOAT 1
#endif

namespace {

// ---- the benchmark file ----

// The benchmark file: a colour list of 1,000,000 elements drawn from std::mt19937(50),
// written with fprintf. 51,365,091 bytes, md5 7edad11741966e5e0bf00bba9a93403f.
const size_t kBenchFileBytes = 51365091;

void writeBenchFile(FILE *fp)
{
    std::mt19937 rng(50);
    auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
    auto unitf = [&] { return static_cast<float>(rng() >> 8) / 16777216.0f; };
    std::fprintf(fp, "CMRK %f %f %f %f\n\n#\n\n", 0.0, 0.0, 2048.0, 2048.0);
    for (int i = 0; i < 1000000; i++) {
        const unsigned kind = below(4);
        const unsigned t = below(20);
        const float size = t < 5 ? 0.0f : 1 + (t - 5) * 0.5f;
        const int ncoords = kind == 0 || kind == 3 ? 2 : 4;
        float c[4];
        for (int j = 0; j < ncoords; j++) c[j] = unitf() * 2048;
        const unsigned colour = rng() & 0xffffff;
        if (size != 0) std::fprintf(fp, "%f", size);
        std::fprintf(fp, "%c\t", "plef"[kind]);
        for (int j = 0; j < ncoords; j++) std::fprintf(fp, j == 0 ? "%f" : " %f", c[j]);
        std::fprintf(fp, "\t0x%6.6x\n", colour);
    }
}

// The benchmark file's path, written once per process (set POINTKIT_BENCH_FILE to keep it
// at a path of your choice, for md5sum); removed at exit unless so kept.
const std::string &benchFile()
{
    static const std::string path = [] {
        const char *kept = std::getenv("POINTKIT_BENCH_FILE");
        std::string p = kept != nullptr ? kept : "/tmp/pointkit-format-bench-" +
                                                     std::to_string(getpid()) + ".mrk";
        FILE *fp = std::fopen(p.c_str(), "w");
        if (fp == nullptr) std::abort();
        writeBenchFile(fp);
        std::fclose(fp);
        if (kept == nullptr) {
            static std::string toRemove = p;
            std::atexit([] { std::remove(toRemove.c_str()); });
        }
        return p;
    }();
    return path;
}

// A scratch file for the savers, removed at exit.
const std::string &scratchFile()
{
    static const std::string path = [] {
        static std::string p = "/tmp/pointkit-format-bench-out-" + std::to_string(getpid());
        std::atexit([] { std::remove(p.c_str()); });
        return p;
    }();
    return path;
}

// The benchmark file loaded once, for the savers.
PointList benchList()
{
    static PointList mrk = mrkLoad(benchFile().c_str());
    return mrk;
}

void setBytes(benchmark::State &state, size_t bytes)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- pointkit ----

void BM_Load(benchmark::State &state)
{
    for (auto _ : state) {
        PointList mrk = mrkLoad(benchFile().c_str());
        // Freeing is no part of loading (a fresh process never does it).
        state.PauseTiming();
        if (mrk == nullptr || liLen(mrk->elems) != 1000000) {
            state.SkipWithError("the benchmark file did not load whole");
            break;
        }
        mrkFree(mrk);
        state.ResumeTiming();
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

void BM_Stream(benchmark::State &state)
{
    for (auto _ : state) {
        FILE *fp = std::fopen(benchFile().c_str(), "r");
        unsigned char isColor, error;
        float x, y, w, h;
        if (mrkReadHeader(fp, &isColor, &x, &y, &w, &h, nullptr) != 0) std::abort();
        PointListElemRec elem{};
        long count = 0;
        while (mrkGetElem(&elem, isColor, fp, &error) != nullptr) count++;
        std::fclose(fp);
        if (error != 0 || count != 1000000) {
            state.SkipWithError("the benchmark file did not stream whole");
            break;
        }
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_Stream)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State &state)
{
    PointList mrk = benchList();
    for (auto _ : state) {
        FILE *fp = std::fopen(scratchFile().c_str(), "w");
        if (mrkSaveF(mrk, fp) != 0) std::abort();
        std::fclose(fp);
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// ---- baselines ----

void BM_BaselineFgets(benchmark::State &state)
{
    char line[300];
    for (auto _ : state) {
        FILE *fp = std::fopen(benchFile().c_str(), "r");
        long count = 0;
        while (std::fgets(line, sizeof line, fp) != nullptr) count++;
        std::fclose(fp);
        benchmark::DoNotOptimize(count);
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_BaselineFgets)->Unit(benchmark::kMillisecond);

struct Fields {
    char kind;
    float size, c[4];
    unsigned long colour;
};

// The fields of one line of the benchmark file with `parse` (first, last, float&) reading
// each number; false when the line is not what the file holds.
template <typename Parse>
bool parseFields(const char *p, const char *end, Fields *f, Parse parse)
{
    f->size = 0;
    if (*p != 'p' && *p != 'l' && *p != 'e' && *p != 'f') {
        p = parse(p, end, f->size);
        if (p == nullptr) return false;
    }
    f->kind = *p;
    p += 2;
    const int n = f->kind == 'p' || f->kind == 'f' ? 2 : 4;
    for (int i = 0; i < n; i++) {
        p = parse(p, end, f->c[i]);
        if (p == nullptr) return false;
        p++;
    }
    return std::from_chars(p + 2, end, f->colour, 16).ec == std::errc();
}

// Reads the benchmark file into a vector of records with fgets and `parse` per number.
template <typename Parse>
void loadWith(benchmark::State &state, Parse parse)
{
    char line[300];
    std::vector<Fields> out;
    for (auto _ : state) {
        out.clear();
        FILE *fp = std::fopen(benchFile().c_str(), "r");
        for (int i = 0; i < 4; i++) std::fgets(line, sizeof line, fp);  // header, comment
        while (std::fgets(line, sizeof line, fp) != nullptr) {
            Fields f;
            if (!parseFields(line, line + std::strlen(line), &f, parse)) std::abort();
            out.push_back(f);
        }
        std::fclose(fp);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, kBenchFileBytes);
}

void BM_BaselineFromChars(benchmark::State &state)
{
    loadWith(state, [](const char *p, const char *end, float &v) -> const char * {
        auto r = std::from_chars(p, end, v);
        return r.ec == std::errc() ? r.ptr : nullptr;
    });
}
BENCHMARK(BM_BaselineFromChars)->Unit(benchmark::kMillisecond);

#ifdef BENCH_HAVE_FAST_FLOAT
void BM_BaselineFastFloat(benchmark::State &state)
{
    loadWith(state, [](const char *p, const char *end, float &v) -> const char * {
        auto r = fast_float::from_chars(p, end, v);
        return r.ec == std::errc() ? r.ptr : nullptr;
    });
}
BENCHMARK(BM_BaselineFastFloat)->Unit(benchmark::kMillisecond);
#endif

void BM_BaselineStrtodSscanf(benchmark::State &state)
{
    char line[300];
    std::vector<Fields> out;
    for (auto _ : state) {
        out.clear();
        FILE *fp = std::fopen(benchFile().c_str(), "r");
        for (int i = 0; i < 4; i++) std::fgets(line, sizeof line, fp);
        while (std::fgets(line, sizeof line, fp) != nullptr) {
            Fields f;
            char *p;
            f.size = static_cast<float>(std::strtod(line, &p));
            f.kind = *p;
            int used = 0;
            const int n = f.kind == 'p' || f.kind == 'f' ? 2 : 4;
            int got = n == 2 ? std::sscanf(p + 1, "%f %f%n", &f.c[0], &f.c[1], &used)
                             : std::sscanf(p + 1, "%f %f %f %f%n", &f.c[0], &f.c[1], &f.c[2],
                                           &f.c[3], &used);
            long colour;
            if (got != n || std::sscanf(p + 1 + used, "%li", &colour) != 1) std::abort();
            f.colour = static_cast<unsigned long>(colour);
            out.push_back(f);
        }
        std::fclose(fp);
        benchmark::DoNotOptimize(out.data());
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_BaselineStrtodSscanf)->Unit(benchmark::kMillisecond);

void BM_BaselineFprintf(benchmark::State &state)
{
    PointList mrk = benchList();
    for (auto _ : state) {
        FILE *fp = std::fopen(scratchFile().c_str(), "w");
        std::fprintf(fp, "CMRK %f %f %f %f\n\n#\n\n", mrk->xbase, mrk->ybase, mrk->width,
                     mrk->height);
        for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
            PointListElem e = static_cast<PointListElem>(liGet(ln));
            if (e->size != 0) std::fprintf(fp, "%f", e->size);
            if (e->kind == ELEM_POINT || e->kind == ELEM_FILL) {
                std::fprintf(fp, "%c\t%f %f", "?plef"[e->kind], e->x1, e->y1);
            } else {
                std::fprintf(fp, "%c\t%f %f %f %f", "?plef"[e->kind], e->x1, e->y1, e->x2, e->y2);
            }
            std::fprintf(fp, "\t0x%6.6x\n", e->red * 65536u + e->green * 256u + e->blue);
        }
        std::fclose(fp);
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_BaselineFprintf)->Unit(benchmark::kMillisecond);

void BM_BaselineFwrite(benchmark::State &state)
{
    std::string bytes(kBenchFileBytes, '\0');
    FILE *in = std::fopen(benchFile().c_str(), "r");
    if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) std::abort();
    std::fclose(in);
    for (auto _ : state) {
        FILE *fp = std::fopen(scratchFile().c_str(), "w");
        std::fwrite(bytes.data(), 1, bytes.size(), fp);
        std::fclose(fp);
    }
    setBytes(state, kBenchFileBytes);
}
BENCHMARK(BM_BaselineFwrite)->Unit(benchmark::kMillisecond);

// ---- loading generated lists of several lengths ----

// The text of a colour list of `n` random elements, the same for every run.
std::string generatedList(int n)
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

void BM_LoadList(benchmark::State &state)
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

// ---- writing PNG ----

// A 2048 x 2048 colour picture of smooth gradients with noise in one pixel of eight, as
// rendered discs on shaded ground look to the row filters and to zlib.
Image *pngBenchImage()
{
    const int side = 2048;
    Image *im = im_NewOrWrap_(IMAGE_COLOR, side, side, 0, 0, 0, 0, 0, 0);
    if (im == nullptr) return nullptr;
    std::mt19937 rng(7);
    for (int y = 0; y < side; y++)
        for (int x = 0; x < side; x++)
        {
            const unsigned noise = rng() % 8 == 0 ? rng() % 64 : 0;
            for (int k = 0; k < 3; k++)
                im->rows[y][3 * x + k] =
                    static_cast<unsigned char>((x / 8 + y / 16 + 80 * k + noise) & 255);
        }
    return im;
}

void BM_WritePng(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    Image *im = pngBenchImage();
    FILE *null = std::fopen("/dev/null", "wb");
    if (im == nullptr || null == nullptr) state.SkipWithError("no image or no /dev/null");
    for (auto _ : state)
        if (imWritePngThreadsF(im, null, threads) != 0) {
            state.SkipWithError("the PNG was not written");
            break;
        }
    if (null != nullptr) std::fclose(null);
    if (im != nullptr) im_Free_(im, IMAGE_COLOR);
    state.SetItemsProcessed(state.iterations() * 2048 * 2048);
}
BENCHMARK(BM_WritePng)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// libpng's writer with its default level and filters, one thread.
int writeWithLibpng(const Image *im, FILE *fp)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info == nullptr ? nullptr : &info);
        return -1;
    }
    png_init_io(png, fp);
    png_set_IHDR(png, info, im->header->width, im->header->height, 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < im->header->height; y++) png_write_row(png, im->rows[y]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

void BM_BaselineWritePngLibpng(benchmark::State &state)
{
    Image *im = pngBenchImage();
    FILE *null = std::fopen("/dev/null", "wb");
    if (im == nullptr || null == nullptr) state.SkipWithError("no image or no /dev/null");
    for (auto _ : state)
        if (writeWithLibpng(im, null) != 0) {
            state.SkipWithError("the PNG was not written");
            break;
        }
    if (null != nullptr) std::fclose(null);
    if (im != nullptr) im_Free_(im, IMAGE_COLOR);
    state.SetItemsProcessed(state.iterations() * 2048 * 2048);
}
BENCHMARK(BM_BaselineWritePngLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- ratios ----

// The console reporter, keeping each benchmark's CPU time per iteration (the median when
// there are repetitions, else the single run) to print ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[name] = run.GetAdjustedCPUTime();
                medians_[name] = true;
            } else if (run.run_type == Run::RT_Iteration && !medians_[name]) {
                times_[name] = run.GetAdjustedCPUTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        const auto ratio = [&](const char *what, const char *base, const char *meaning) {
            if (times_.count(what) == 0 || times_.count(base) == 0) return;
            std::printf("  %-9s / %-25s %6.2f  (%s)\n", what + 3, base + 3,
                        times_[what] / times_[base], meaning);
        };
        std::printf("\nCPU time ratios (below 1: pointkit is faster):\n");
        ratio("BM_Load", "BM_BaselineFromChars", "goal <= 1");
        ratio("BM_Load", "BM_BaselineFastFloat", "");
        ratio("BM_Load", "BM_BaselineStrtodSscanf", "");
        ratio("BM_Load", "BM_BaselineFgets", "");
        ratio("BM_Stream", "BM_BaselineFromChars", "");
        ratio("BM_Stream", "BM_BaselineFastFloat", "");
        ratio("BM_Stream", "BM_BaselineFgets", "");
        ratio("BM_Save", "BM_BaselineFprintf", "goal <= 0.33");
        ratio("BM_Save", "BM_BaselineFwrite", "");
        ratio("BM_BaselineFastFloat", "BM_BaselineFromChars", "which parser is faster");
        const auto rate = [&](const char *what, const char *goal) {
            if (times_.count(what) == 0) return;
            std::printf("  %-20s %7.0f MB/s  %s\n", what + 3, kBenchFileBytes / times_[what] / 1e3,
                        goal);
        };
        std::printf("Rates on the benchmark file (%zu bytes):\n", kBenchFileBytes);
        rate("BM_Load", "(goal >= 300)");
        rate("BM_Stream", "(goal >= 400)");
        rate("BM_Save", "");
        rate("BM_BaselineFromChars", "");
        rate("BM_BaselineFastFloat", "");
        rate("BM_BaselineFgets", "");
    }

private:
    std::map<std::string, double> times_;  // milliseconds
    std::map<std::string, bool> medians_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
