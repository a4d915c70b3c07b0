// Rendering speed against a peer, on fixed workloads in a 2048 x 2048 image at scale 1:
//   A  1,000,000 discs of pen 5            (peer: cv::circle, radius 2, filled)
//   B  100,000 lines of pen 3, up to 64 px  (peer: cv::line, thickness 3)
//   C  10,000 ellipse outlines of pen 1     (peer: cv::ellipse, thickness 1)
//   D  1,000 flood fills on a picture of 10,000 one-pixel lines (peer: a plain
//      explicit-stack fill written here, with the same result; OpenCV's floodFill
//      floods a seed's own value, lines included, so it does not compare)
//   colour A and B: the elements of A and B with colours, blended in HSV.
// Every element goes through mrk_RenderElem_ one by one. OpenCV runs single-threaded,
// both with integer-rounded geometry and with 4 fractional bits (the faster counts). The
// images are cleared before the clock. At the end a table gives the medians (CPU seconds)
// of each pair, their ratio, the colour hits per second, and the FNV-1a hash of every
// image next to the value it must keep: run with --benchmark_repetitions=5 or more.
#include "platform/image.h"
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef POINTKIT_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// Side of every image and the range, 0 to 2048, that all workloads draw their coordinates from.
constexpr int kSide = 2048;

// The workloads' random numbers: raw mt19937 draws.
struct Draws {
    std::mt19937 rng;
    explicit Draws(uint32_t seed) : rng(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(rng()); }
    // Remainder of one draw, so below(2048) keeps the low 11 bits.
    uint32_t below(uint32_t n) { return u32() % n; }
    // Top 24 bits over 2^24, a value in [0, 1) on a grid a float holds exactly; 0xffffffff gives
    // 16777215/16777216.
    float unitf() { return static_cast<float>(u32() >> 8) / 16777216.0f; }
};

PointListElemRec elem(unsigned char kind, float size, float x1, float y1, float x2, float y2)
{
    // Value-initialised, so the colour and any other field not set below stay zero.
    PointListElemRec e{};
    e.kind = kind;
    e.size = size;
    e.x1 = x1, e.y1 = y1, e.x2 = x2, e.y2 = y2;
    return e;
}

// Seed 44 with x drawn before y for each disc; a change to the seeds or the order of draws changes
// the images and so the hashes in kWanted.
std::vector<PointListElemRec> discs()
{
    Draws d(44);
    std::vector<PointListElemRec> out;
    for (int k = 0; k < 1000000; k++) {
        const float x = d.unitf() * 2048, y = d.unitf() * 2048;
        out.push_back(elem(ELEM_POINT, 5, x, y, 0, 0));
    }
    return out;
}

std::vector<PointListElemRec> lines()
{
    Draws d(45);
    std::vector<PointListElemRec> out;
    for (int k = 0; k < 100000; k++) {
        const float x1 = d.unitf() * 2048, y1 = d.unitf() * 2048;
        // Offsets in [-64, 64) on each axis, so a line spans at most 64 pixels per axis.
        const float dx = d.unitf() * 128 - 64, dy = d.unitf() * 128 - 64;
        out.push_back(elem(ELEM_LINE, 3, x1, y1, x1 + dx, y1 + dy));
    }
    return out;
}

std::vector<PointListElemRec> ellipses()
{
    Draws d(46);
    std::vector<PointListElemRec> out;
    for (int k = 0; k < 10000; k++) {
        const float cx = d.unitf() * 2048, cy = d.unitf() * 2048;
        // The ellipse's x2 and y2 carry its two axes, each in [1, 100).
        const float a = 1 + d.unitf() * 99, b = 1 + d.unitf() * 99;
        out.push_back(elem(ELEM_ELLIPSE, 1, cx, cy, a, b));
    }
    return out;
}

std::vector<PointListElemRec> fills()
{
    Draws d(48);
    std::vector<PointListElemRec> out;
    for (int k = 0; k < 1000; k++) {
        // Whole-pixel seeds in [0, 2048), so the plain fill uses them as indices unchanged.
        const float x = static_cast<float>(d.below(kSide));
        const float y = static_cast<float>(d.below(kSide));
        out.push_back(elem(ELEM_FILL, 0, x, y, 0, 0));
    }
    return out;
}

// The same elements with colours from their own sequence.
std::vector<PointListElemRec> coloured(std::vector<PointListElemRec> elems)
{
    // A seed of its own, so the geometry draws stay those of the binary workload and colour A lies
    // exactly over A.
    Draws d(51);
    for (auto &e : elems) {
        // The low 24 bits give red from bits 16 to 23, green from 8 to 15 and blue from 0 to 7.
        const uint32_t rgb = d.u32() & 0xffffff;
        e.red = static_cast<unsigned char>(rgb >> 16);
        e.green = static_cast<unsigned char>(rgb >> 8);
        e.blue = static_cast<unsigned char>(rgb);
    }
    return elems;
}

// The fill workload's picture: one-pixel 8-connected lines, both ends included, value 1.
std::vector<unsigned char> line_picture()
{
    std::vector<unsigned char> pic(size_t(kSide) * kSide, 0);
    Draws d(47);
    for (int k = 0; k < 10000; k++) {
        int x1 = int(d.below(kSide)), y1 = int(d.below(kSide));
        const int x2 = int(d.below(kSide)), y2 = int(d.below(kSide));
        // Bresenham over all octants with dy negative; from (0,0) to (3,1): dx 3, dy -1, err
        // starts at 2, and the pixels set are (0,0), (1,0), (2,1), (3,1).
        const int dx = std::abs(x2 - x1), dy = -std::abs(y2 - y1);
        const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
        for (int err = dx + dy;;) {
            pic[size_t(y1) * kSide + size_t(x1)] = 1;
            if (x1 == x2 && y1 == y2) break;
            const int e2 = 2 * err;
            if (e2 >= dy) err += dy, x1 += sx;
            if (e2 <= dx) err += dx, y1 += sy;
        }
    }
    return pic;
}

// 64-bit FNV-1a over `rowBytes` bytes of each of `rows` rows.
uint64_t fnv1a(const unsigned char *const *rowTable, int rows, size_t rowBytes)
{
    // The standard 64-bit FNV-1a offset basis and prime; each byte is XORed in before the
    // multiply.
    uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < rows; y++)
        for (size_t x = 0; x < rowBytes; x++) h = (h ^ rowTable[y][x]) * 1099511628211ull;
    return h;
}

// Hits that a colour element makes, inside the image or not: its discs times the hits of
// one disc (the centre, then four per offset pair within the radius).
uint64_t colour_hits(const PointListElemRec &e)
{
    // Pen 5 gives r 3, n 3 and r2 9: all nine (i, j) pairs in 0..2 pass the inclusive radius test,
    // so 1 + 36 = 37 hits; pen 3 gives r 2 and 1 + 4 × 4 = 17.
    const double r = e.size * 0.5 + 0.5;
    const int n = static_cast<int>(r);
    const float r2 = static_cast<float>(r * r);
    uint64_t perDisc = 1;
    for (int i = 0; i < n; i++)
        for (int j = 0; j < n; j++)
            if (!(static_cast<float>(i * i + j * j) > r2)) perDisc += 4;
    if (e.kind != ELEM_LINE) return perDisc;
    const float dx = e.x2 - e.x1, dy = e.y2 - e.y1;
    const bool xMajor = std::fabs(dx) > std::fabs(dy);
    float from = xMajor ? e.x1 : e.y1, to = xMajor ? e.x2 : e.y2;
    if (from > to) std::swap(from, to);
    // Steps run along the longer axis from the smaller end in whole steps up to the larger; x from
    // 10.5 to 13.2 gives 10.5, 11.5, 12.5, so 3 steps.
    uint64_t steps = 0;
    for (float v = from; v <= to; v = v + 1.0f) steps++;
    return perDisc * (steps == 0 ? 1 : steps);
}

// What the summary needs from the runs.
struct Figures {
    std::map<std::string, double> seconds;  // median CPU seconds per benchmark
    std::map<std::string, uint64_t> hashes; // image hash per workload
    std::map<std::string, uint64_t> hits;   // blended hits per colour workload
    std::map<std::string, double> wall;     // median wall seconds per benchmark
} figures;

// Hash that each workload's image must keep; main fails when a recorded hash differs.
struct Wanted {
    const char *workload;
    uint64_t hash;
} const kWanted[] = {
    {"A", 0x34136f2682246f4eull},        {"B", 0xbedbf05d54bb5b5dull},
    {"C", 0x0d78d714de42b90bull},        {"D", 0x71218f660b946b98ull},
    {"colour A", 0xa287a4a0bd6f71ddull}, {"colour B", 0x622fd1449adedc54ull},
};

// ---- pointkit ----

void render_binary(benchmark::State &state, const char *workload,
                   const std::vector<PointListElemRec> &elems)
{
    Image *im = im_NewOrWrap_(IMAGE_BINARY, kSide, kSide, 0, 0, 0, 0, 0, 0);
    // mrk_RenderElem_ gets pointers into this copy, not into the const input.
    std::vector<PointListElemRec> work = elems;
    const unsigned char zero = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared outside the clock each iteration, so every pass draws onto the same empty image
        // and the hash after the loop is that of one pass.
        im_Init_(im, im->header, &zero);
        state.ResumeTiming();
        for (auto &e : work) mrk_RenderElem_(&e, im, im->header, 1, 1);
        benchmark::ClobberMemory();
    }
    // One byte per pixel in the binary image, so each row hashes kSide bytes.
    figures.hashes[workload] = fnv1a(im->rows, kSide, kSide);
    im_Free_(im, IMAGE_BINARY);
}

void render_colour(benchmark::State &state, const char *workload,
                   const std::vector<PointListElemRec> &elems)
{
    Image *im = im_NewOrWrap_(IMAGE_COLOR, kSide, kSide, 0, 0, 0, 0, 0, 0);
    std::vector<PointListElemRec> work = elems;
    const unsigned char black[3] = {0, 0, 0};
    uint64_t hits = 0;
    // The hit count depends only on the elements, so it is summed once before timing; colour A's
    // million pen-5 discs give 37,000,000.
    for (auto const &e : work) hits += colour_hits(e);
    for (auto _ : state) {
        state.PauseTiming();
        im_Init_(im, im->header, black);
        // Repeated with the clear on every iteration, untimed, so each pass starts from the same
        // setup.
        mrkStartRendering(IMAGE_COLOR, 1, 1, 0, 0, kSide, kSide);
        state.ResumeTiming();
        for (auto &e : work) mrk_RenderElem_(&e, im, im->header, 1, 1);
        benchmark::ClobberMemory();
    }
    // An iteration-invariant rate is multiplied by the iterations and divided by the elapsed time,
    // giving hits per second.
    state.counters["hits/s"] =
        benchmark::Counter(double(hits), benchmark::Counter::kIsIterationInvariantRate);
    figures.hashes[workload] = fnv1a(im->rows, kSide, 3 * size_t(kSide));
    figures.hits[workload] = hits;
    im_Free_(im, IMAGE_COLOR);
}

void BM_A_pointkit(benchmark::State &state) { render_binary(state, "A", discs()); }
void BM_B_pointkit(benchmark::State &state) { render_binary(state, "B", lines()); }
void BM_C_pointkit(benchmark::State &state) { render_binary(state, "C", ellipses()); }
void BM_colourA_pointkit(benchmark::State &state)
{
    render_colour(state, "colour A", coloured(discs()));
}
void BM_colourB_pointkit(benchmark::State &state)
{
    render_colour(state, "colour B", coloured(lines()));
}

void BM_D_pointkit(benchmark::State &state)
{
    const std::vector<unsigned char> picture = line_picture();
    std::vector<PointListElemRec> work = fills();
    Image *im = im_NewOrWrap_(IMAGE_BINARY, kSide, kSide, 0, 0, 0, 0, 0, 0);
    for (auto _ : state) {
        state.PauseTiming();
        // The fills change the image, so the picture is copied back row by row, untimed, before
        // each pass.
        for (int y = 0; y < kSide; y++)
            std::memcpy(im->rows[y], picture.data() + size_t(y) * kSide, kSide);
        state.ResumeTiming();
        for (auto &e : work) mrk_RenderElem_(&e, im, im->header, 1, 1);
        benchmark::ClobberMemory();
    }
    figures.hashes["D"] = fnv1a(im->rows, kSide, kSide);
    im_Free_(im, IMAGE_BINARY);
}

// The plain fill the fill workload is held against: pop, mark, push the 0 neighbours.
void BM_D_plainfill(benchmark::State &state)
{
    const std::vector<unsigned char> picture = line_picture();
    std::vector<unsigned char> img(picture.size());
    std::vector<std::pair<int, int>> seeds;
    for (auto const &e : fills()) seeds.emplace_back(int(e.x1), int(e.y1));
    std::vector<int32_t> stack;
    // The stack keeps the capacity the first pass reached, and later passes, doing the same work,
    // do not grow it again.
    stack.reserve(1 << 16);
    for (auto _ : state) {
        state.PauseTiming();
        img = picture;
        state.ResumeTiming();
        unsigned char *p = img.data();
        for (auto [sx, sy] : seeds) {
            stack.push_back(sy * kSide + sx);
            while (!stack.empty()) {
                const int32_t at = stack.back();
                stack.pop_back();
                // A pixel can be pushed more than once before it is popped; marking it again is
                // harmless and its neighbours are checked anew. A seed on a line pixel is marked
                // too and still spreads into its 0 neighbours.
                p[at] = 1;
                const int x = at % kSide, y = at / kSide;
                // Four-connected: only left, right, up and down neighbours that are still 0 are
                // pushed.
                if (x > 0 && p[at - 1] == 0) stack.push_back(at - 1);
                if (x < kSide - 1 && p[at + 1] == 0) stack.push_back(at + 1);
                if (y > 0 && p[at - kSide] == 0) stack.push_back(at - kSide);
                if (y < kSide - 1 && p[at + kSide] == 0) stack.push_back(at + kSide);
            }
        }
        benchmark::ClobberMemory();
    }
    std::vector<const unsigned char *> rows;
    for (int y = 0; y < kSide; y++) rows.push_back(img.data() + size_t(y) * kSide);
    // The summary sets this beside the hash that workload D must keep.
    figures.hashes["D plain"] = fnv1a(rows.data(), kSide, kSide);
}

BENCHMARK(BM_A_pointkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_pointkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_pointkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_pointkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_D_plainfill)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colourA_pointkit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_colourB_pointkit)->Unit(benchmark::kMillisecond);

// The same workloads as one list rendered by mrkRenderWith into a new image, by 1 and by 2
// threads (wall time: the threads share the work). Their images keep the workloads' hashes.
PointList list_of(const std::vector<PointListElemRec> &elems, bool colour)
{
    // Colour flag 1 or 0; each element's own red, green and blue go with it.
    PointList mrk = mrkNew(colour ? 1 : 0, 0, 0, kSide, kSide, nullptr);
    for (auto const &e : elems) {
        const unsigned char rgb[3] = {e.red, e.green, e.blue};
        mrkAddElem(mrk, mrkNewElem(e.kind, rgb, e.size, e.x1, e.y1, e.x2, e.y2));
    }
    return mrk;
}

void render_threads(benchmark::State &state, const char *workload,
                    const std::vector<PointListElemRec> &elems, bool colour)
{
    PointList mrk = list_of(elems, colour);
    MrkOptions options = MRK_OPTIONS_DEFAULT;
    // The benchmark argument gives the thread count, 1 or 2, on top of the default options.
    options.threads = int(state.range(0));
    const unsigned char black[3] = {0, 0, 0};
    const unsigned short type = colour ? IMAGE_COLOR : IMAGE_BINARY;
    uint64_t hash = 0;
    for (auto _ : state) {
        // Allocating and rendering a new image are both timed; a null image ends the benchmark
        // with an error.
        Image *im = mrkRenderWith(mrk, type, 1, 1, black, &options, nullptr);
        if (im == nullptr) {
            state.SkipWithError("no image");
            break;
        }
        // Hashing and freeing stay outside the clock; the hash kept is that of the last iteration.
        state.PauseTiming();
        hash = fnv1a(im->rows, kSide, (colour ? 3 : 1) * size_t(kSide));
        im_Free_(im, type);
        state.ResumeTiming();
    }
    // The key, such as "A threads 2", is one of the suffixed names that summary and main look up.
    figures.hashes[std::string(workload) + " threads " + std::to_string(options.threads)] = hash;
    mrkFree(mrk);
}

void BM_threads_A(benchmark::State &state) { render_threads(state, "A", discs(), false); }
void BM_threads_B(benchmark::State &state) { render_threads(state, "B", lines(), false); }
void BM_threads_colourA(benchmark::State &state)
{
    render_threads(state, "colour A", coloured(discs()), true);
}
void BM_threads_colourB(benchmark::State &state)
{
    render_threads(state, "colour B", coloured(lines()), true);
}

// UseRealTime adds "/real_time" to the run names, which the summary's wall-time lookup spells out.
BENCHMARK(BM_threads_A)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_threads_B)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_threads_colourA)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_threads_colourB)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- OpenCV ----
#ifdef POINTKIT_HAVE_OPENCV

// Geometry in pixels, either rounded to integers (shift 0) or with 4 fractional bits.
cv::Point at(float x, float y, int shift)
{
    // Shift 4 scales by 16: x 10.3 becomes cvRound(164.8) = 165, which OpenCV reads as 10.3125
    // pixels.
    const float k = float(1 << shift);
    return {cvRound(x * k), cvRound(y * k)};
}

template <class Draw>
void opencv_run(benchmark::State &state, Draw draw)
{
    // OpenCV is kept to one thread so it compares with one-by-one element rendering.
    cv::setNumThreads(1);
    cv::Mat img(kSide, kSide, CV_8UC1);
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared to 0 outside the clock, as the pointkit benchmarks are.
        img.setTo(0);
        state.ResumeTiming();
        draw(img);
        benchmark::ClobberMemory();
    }
}

void BM_A_opencv(benchmark::State &state)
{
    const int shift = int(state.range(0));
    std::vector<cv::Point> centres;
    for (auto const &e : discs()) centres.push_back(at(e.x1, e.y1, shift));
    opencv_run(state, [&](cv::Mat &img) {
        // Radius 2 pixels in fixed-point units: 2 at shift 0, 32 at shift 4; the value 255 fills
        // the single channel.
        for (auto const &c : centres) cv::circle(img, c, 2 << shift, 255, cv::FILLED, cv::LINE_8, shift);
    });
}

void BM_B_opencv(benchmark::State &state)
{
    const int shift = int(state.range(0));
    std::vector<std::pair<cv::Point, cv::Point>> ends;
    for (auto const &e : lines()) ends.emplace_back(at(e.x1, e.y1, shift), at(e.x2, e.y2, shift));
    opencv_run(state, [&](cv::Mat &img) {
        for (auto const &[p, q] : ends) cv::line(img, p, q, 255, 3, cv::LINE_8, shift);
    });
}

void BM_C_opencv(benchmark::State &state)
{
    const int shift = int(state.range(0));
    std::vector<std::pair<cv::Point, cv::Size>> shapes;
    for (auto const &e : ellipses()) {
        // The axes go through at() too, so they carry the same fractional bits as the centre.
        const cv::Point axes = at(e.x2, e.y2, shift);
        shapes.emplace_back(at(e.x1, e.y1, shift), cv::Size(axes.x, axes.y));
    }
    opencv_run(state, [&](cv::Mat &img) {
        for (auto const &[c, axes] : shapes)
            cv::ellipse(img, c, axes, 0, 0, 360, 255, 1, cv::LINE_8, shift);
    });
}

// Arguments 0 and 4 make the names "BM_A_opencv/0" and "BM_A_opencv/4" that the summary's peer
// lists name.
BENCHMARK(BM_A_opencv)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_B_opencv)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_C_opencv)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

// Keeps the median CPU time of every benchmark (the single run without repetitions).
class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // A plain iteration run stands only when there are no repetitions; with repetitions
            // only the median aggregate is kept.
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if ((median || single) && r.iterations > 0) {
                // Accumulated times divided by iterations give seconds per iteration; the key is
                // the full run name, arguments and suffixes included.
                figures.seconds[r.run_name.str()] = r.cpu_accumulated_time / double(r.iterations);
                figures.wall[r.run_name.str()] = r.real_accumulated_time / double(r.iterations);
            }
        }
    }
};

// The smaller of the named runs, or 0 when none ran.
double best(std::initializer_list<const char *> names)
{
    double out = 0;
    for (const char *n : names) {
        auto it = figures.seconds.find(n);
        // The faster of the named runs counts; missing runs are ignored, so one OpenCV variant is
        // enough.
        if (it != figures.seconds.end() && (out == 0 || it->second < out)) out = it->second;
    }
    return out;
}

void summary()
{
    std::printf("\nmedian CPU seconds   pointkit      peer     ratio (pointkit / peer)\n");
    struct Row {
        const char *workload, *ours;
        std::initializer_list<const char *> peers;
    } const rows[] = {
        {"A", "BM_A_pointkit", {"BM_A_opencv/0", "BM_A_opencv/4"}},
        {"B", "BM_B_pointkit", {"BM_B_opencv/0", "BM_B_opencv/4"}},
        {"C", "BM_C_pointkit", {"BM_C_opencv/0", "BM_C_opencv/4"}},
        {"D", "BM_D_pointkit", {"BM_D_plainfill"}},
        {"colour A", "BM_colourA_pointkit", {"BM_A_opencv/0", "BM_A_opencv/4"}},
        {"colour B", "BM_colourB_pointkit", {"BM_B_opencv/0", "BM_B_opencv/4"}},
    };
    for (auto const &row : rows) {
        // A ratio below 1 means pointkit was faster; with no peer run the peer column and ratio
        // print 0.
        const double ours = best({row.ours}), peer = best(row.peers);
        // Workloads whose pointkit run did not take place, for example under --benchmark_filter,
        // print no row.
        if (ours == 0) continue;
        std::printf("%-12s %14.5f %9.5f %9.2f\n", row.workload, ours, peer,
                    peer > 0 ? ours / peer : 0.0);
    }
    struct Pair {
        const char *colour, *colourRun, *binary, *binaryRun;
    } const pairs[] = {{"colour A", "BM_colourA_pointkit", "A", "BM_A_pointkit"},
                       {"colour B", "BM_colourB_pointkit", "B", "BM_B_pointkit"}};
    for (auto const &p : pairs) {
        // Hits per second use the colour run's median CPU time; the last figure is colour seconds
        // over binary seconds, for example 0.30 / 0.12 = 2.50.
        const double c = best({p.colourRun}), b = best({p.binaryRun});
        auto hits = figures.hits.find(p.colour);
        if (c == 0 || hits == figures.hits.end()) continue;
        std::printf("%s: %" PRIu64 " hits, %.3g hits/s, %.2f times binary %s\n", p.colour,
                    hits->second, double(hits->second) / c, b > 0 ? c / b : 0.0, p.binary);
    }
    std::printf("\nmedian wall seconds  1 thread  2 threads  speed-up\n");
    // These spell the function names without a space, unlike the workload keys.
    for (const char *w : {"A", "B", "colourA", "colourB"}) {
        auto one = figures.wall.find(std::string("BM_threads_") + w + "/1/real_time");
        auto two = figures.wall.find(std::string("BM_threads_") + w + "/2/real_time");
        if (one == figures.wall.end() || two == figures.wall.end()) continue;
        // Speed-up is one-thread over two-thread wall time, for example 0.80 / 0.50 = 1.60.
        std::printf("%-12s %14.5f %10.5f %9.2f\n", w, one->second, two->second,
                    one->second / two->second);
    }
    for (auto const &w : kWanted) {
        // Each workload's direct hash and its threaded hashes are held against the same wanted
        // value; C and D have no threaded runs, so only their direct entry is found.
        for (const char *suffix : {"", " threads 1", " threads 2"}) {
            const std::string name = std::string(w.workload) + suffix;
            auto it = figures.hashes.find(name);
            if (it == figures.hashes.end()) continue;
            std::printf("hash %-19s %016" PRIx64 " %s\n", name.c_str(), it->second,
                        it->second == w.hash ? "ok" : "CHANGED");
        }
    }
    auto plain = figures.hashes.find("D plain");
    // The plain fill must produce workload D's image, so it is held against D's wanted hash.
    if (plain != figures.hashes.end())
        std::printf("hash D plain   %016" PRIx64 " %s\n", plain->second,
                    plain->second == kWanted[3].hash ? "ok" : "CHANGED");
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collecting reporter;
    // The collecting reporter fills figures.seconds and figures.wall as runs finish; the hashes
    // are filled by the benchmarks themselves.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary();
    // A changed image is a failure, so that the run-once test catches it too.
    for (auto const &w : kWanted)
        for (const char *suffix : {"", " threads 1", " threads 2"}) {
            auto it = figures.hashes.find(std::string(w.workload) + suffix);
            // Only names with these suffixes set the exit status; the plain fill's hash is printed
            // but does not.
            if (it != figures.hashes.end() && it->second != w.hash) return 1;
        }
    return 0;
}
