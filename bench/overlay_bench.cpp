// The everyday overlay: a few marks drawn in place onto a camera frame, frame after frame.
// Frames are 4000 x 3000 colour pictures of random bytes; the marks' list has origin (0, 0)
// and the frame's size, drawn at scale 1 with mrkRenderOnto:
//   F1  100 boxes, each four lines of pen 3     (peer: cv::rectangle, thickness 3)
//   F2  2,000 ellipse outlines, semi-axes 6, pen 1 (peer: cv::circle, radius 6, thickness 1)
//   F3  100,000 points of pen 3                (peer: cv::circle, radius 1, filled)
// each as a colour list (0xff3030, every hit blended in HSV) and as a plain list drawn in
// the ink (255, 48, 48). The size test draws the marks of F1 and F2 made for a 1000 x 750
// frame onto a 1000 x 750 frame and onto a 4000 x 3000 one: the cost should follow the
// marks, not the frame. OpenCV runs single-threaded. At the end a table gives the medians
// (CPU time) and ratios: run with --benchmark_repetitions=5 or more, and
// --benchmark_enable_random_interleaving=true on a shared machine.
#include "platform/image.h"
#include "pointlist/mrk.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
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

constexpr int kWidth = 4000, kHeight = 3000;
constexpr int kSmallWidth = 1000, kSmallHeight = 750;
const unsigned char kInk[3] = {255, 48, 48};

struct Draws {
    std::mt19937 rng;
    explicit Draws(uint32_t seed) : rng(seed) {}
    uint32_t u32() { return static_cast<uint32_t>(rng()); }
    float unitf() { return static_cast<float>(u32() >> 8) / 16777216.0f; }
};

// A shape of a workload, in the frame's pixels.
struct Mark {
    unsigned char kind;
    float size, x1, y1, x2, y2;
};

std::vector<Mark> boxes(int w, int h)
{
    Draws d(61);
    std::vector<Mark> out;
    for (int k = 0; k < 100; k++) {
        const float x = d.unitf() * float(w - 100), y = d.unitf() * float(h - 100);
        const float r = x + 80, b = y + 60;
        out.push_back({ELEM_LINE, 3, x, y, r, y});
        out.push_back({ELEM_LINE, 3, r, y, r, b});
        out.push_back({ELEM_LINE, 3, r, b, x, b});
        out.push_back({ELEM_LINE, 3, x, b, x, y});
    }
    return out;
}

std::vector<Mark> rings(int w, int h)
{
    Draws d(62);
    std::vector<Mark> out;
    for (int k = 0; k < 2000; k++) {
        const float x = d.unitf() * float(w), y = d.unitf() * float(h);
        out.push_back({ELEM_ELLIPSE, 1, x, y, 6, 6});
    }
    return out;
}

std::vector<Mark> points(int w, int h)
{
    Draws d(63);
    std::vector<Mark> out;
    for (int k = 0; k < 100000; k++) {
        const float x = d.unitf() * float(w), y = d.unitf() * float(h);
        out.push_back({ELEM_POINT, 3, x, y, 0, 0});
    }
    return out;
}

PointList list_of(const std::vector<Mark> &marks, bool colour, int w, int h)
{
    PointList list = mrkNew(colour ? 1 : 0, 0, 0, float(w), float(h), nullptr);
    const unsigned char rgb[3] = {0xff, 0x30, 0x30};
    for (auto const &m : marks)
        mrkAddElem(list, mrkNewElem(m.kind, rgb, m.size, m.x1, m.y1, m.x2, m.y2));
    return list;
}

// A frame of random bytes, the same for every contender.
std::vector<unsigned char> frame_bytes(int w, int h)
{
    Draws d(60);
    std::vector<unsigned char> out(size_t(w) * size_t(h) * 3);
    for (auto &b : out) b = static_cast<unsigned char>(d.u32() & 255);
    return out;
}

Image *frame(int w, int h)
{
    Image *im = im_NewOrWrap_(IMAGE_COLOR, w, h, 0, 0, 0, 0, 0, 0);
    const std::vector<unsigned char> bytes = frame_bytes(w, h);
    for (int y = 0; y < h; y++)
        std::memcpy(im->rows[y], bytes.data() + size_t(y) * size_t(w) * 3, size_t(w) * 3);
    return im;
}

// Marks made for a `markW` x `markH` frame, drawn in place onto a `w` x `h` frame.
void draw_pointkit(benchmark::State &state, std::vector<Mark> (*make)(int, int), bool colour,
                   int markW, int markH, int w, int h)
{
    PointList list = list_of(make(markW, markH), colour, markW, markH);
    Image *im = frame(w, h);
    signed char outside = 0;
    mrkRenderOnto(list, im, 1, 1, kInk, &outside); // the warm-up round
    for (auto _ : state) {
        if (mrkRenderOnto(list, im, 1, 1, kInk, &outside) != 0) state.SkipWithError("refused");
        benchmark::ClobberMemory();
    }
    im_Free_(im, IMAGE_COLOR);
    mrkFree(list);
}

void BM_F1_colour(benchmark::State &s) { draw_pointkit(s, boxes, true, kWidth, kHeight, kWidth, kHeight); }
void BM_F1_ink(benchmark::State &s) { draw_pointkit(s, boxes, false, kWidth, kHeight, kWidth, kHeight); }
void BM_F2_colour(benchmark::State &s) { draw_pointkit(s, rings, true, kWidth, kHeight, kWidth, kHeight); }
void BM_F2_ink(benchmark::State &s) { draw_pointkit(s, rings, false, kWidth, kHeight, kWidth, kHeight); }
void BM_F3_colour(benchmark::State &s) { draw_pointkit(s, points, true, kWidth, kHeight, kWidth, kHeight); }
void BM_F3_ink(benchmark::State &s) { draw_pointkit(s, points, false, kWidth, kHeight, kWidth, kHeight); }

// The size test: the small frame's marks, onto the small frame and onto the large one.
template <bool Colour, bool Large>
void BM_size_F1(benchmark::State &s)
{
    draw_pointkit(s, boxes, Colour, kSmallWidth, kSmallHeight, Large ? kWidth : kSmallWidth,
                  Large ? kHeight : kSmallHeight);
}
template <bool Colour, bool Large>
void BM_size_F2(benchmark::State &s)
{
    draw_pointkit(s, rings, Colour, kSmallWidth, kSmallHeight, Large ? kWidth : kSmallWidth,
                  Large ? kHeight : kSmallHeight);
}

BENCHMARK(BM_F1_colour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F1_ink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F2_colour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F2_ink)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F3_colour)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F3_ink)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F1, true, false)->Name("BM_size_F1_colour_small")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F1, true, true)->Name("BM_size_F1_colour_large")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F1, false, false)->Name("BM_size_F1_ink_small")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F1, false, true)->Name("BM_size_F1_ink_large")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F2, true, false)->Name("BM_size_F2_colour_small")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F2, true, true)->Name("BM_size_F2_colour_large")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F2, false, false)->Name("BM_size_F2_ink_small")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_size_F2, false, true)->Name("BM_size_F2_ink_large")->Unit(benchmark::kMillisecond);

#ifdef POINTKIT_HAVE_OPENCV

// OpenCV draws onto the same frame bytes in place, in BGR order as its users hold them.
template <class Draw>
void opencv_run(benchmark::State &state, Draw draw)
{
    cv::setNumThreads(1);
    std::vector<unsigned char> bytes = frame_bytes(kWidth, kHeight);
    cv::Mat img(kHeight, kWidth, CV_8UC3, bytes.data());
    draw(img); // the warm-up round
    for (auto _ : state) {
        draw(img);
        benchmark::ClobberMemory();
    }
}

const cv::Scalar kBgr(48, 48, 255);

void BM_F1_opencv(benchmark::State &state)
{
    std::vector<cv::Point> corners;
    const std::vector<Mark> marks = boxes(kWidth, kHeight);
    for (size_t k = 0; k < marks.size(); k += 4)
        corners.emplace_back(int(marks[k].x1), int(marks[k].y1));
    opencv_run(state, [&](cv::Mat &img) {
        for (auto const &c : corners)
            cv::rectangle(img, c, c + cv::Point(80, 60), kBgr, 3, cv::LINE_8);
    });
}

void BM_F2_opencv(benchmark::State &state)
{
    std::vector<cv::Point> centres;
    for (auto const &m : rings(kWidth, kHeight)) centres.emplace_back(cvRound(m.x1), cvRound(m.y1));
    opencv_run(state, [&](cv::Mat &img) {
        for (auto const &c : centres) cv::circle(img, c, 6, kBgr, 1, cv::LINE_8);
    });
}

void BM_F3_opencv(benchmark::State &state)
{
    std::vector<cv::Point> centres;
    for (auto const &m : points(kWidth, kHeight)) centres.emplace_back(cvRound(m.x1), cvRound(m.y1));
    opencv_run(state, [&](cv::Mat &img) {
        for (auto const &c : centres) cv::circle(img, c, 1, kBgr, cv::FILLED, cv::LINE_8);
    });
}

BENCHMARK(BM_F1_opencv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F2_opencv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F3_opencv)->Unit(benchmark::kMillisecond);
#endif

// Keeps the median CPU time of every benchmark (the single run without repetitions).
std::map<std::string, double> seconds;

class Collecting : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (auto const &r : runs) {
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            if ((median || single) && r.iterations > 0)
                seconds[r.run_name.str()] = r.cpu_accumulated_time / double(r.iterations);
        }
    }
};

double figure(const std::string &name)
{
    auto it = seconds.find(name);
    return it == seconds.end() ? 0 : it->second;
}

void summary()
{
    std::printf("\nmedian CPU ms       pointkit     OpenCV   pointkit / OpenCV\n");
    for (const char *w : {"F1", "F2", "F3"}) {
        const double peer = figure(std::string("BM_") + w + "_opencv");
        for (const char *mode : {"colour", "ink"}) {
            const double ours = figure(std::string("BM_") + w + "_" + mode);
            if (ours == 0) continue;
            std::printf("%s %-8s %12.3f %10.3f %10.2f\n", w, mode, ours * 1e3, peer * 1e3,
                        peer > 0 ? ours / peer : 0.0);
        }
    }
    std::printf("\nsize test (marks of a 1000 x 750 frame)   onto 1000 x 750   onto 4000 x 3000   ratio\n");
    for (const char *w : {"F1", "F2"})
        for (const char *mode : {"colour", "ink"}) {
            const std::string base = std::string("BM_size_") + w + "_" + mode;
            const double small = figure(base + "_small"), large = figure(base + "_large");
            if (small == 0 || large == 0) continue;
            std::printf("%s %-8s %30.3f ms %15.3f ms %9.2f\n", w, mode, small * 1e3, large * 1e3,
                        large / small);
        }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    summary();
    return 0;
}
