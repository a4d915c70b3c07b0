// Point lists from many threads at once: every thread loads, saves and renders lists of its
// own (binary, colour, and colour straight from a stream, each list of another geometry, so
// coverage images differ), and every result must equal the one a single thread got; and
// threads reading element lines from one shared stream each get whole lines.
#include "platform/magic.h"
#include "pointlist/mrk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 8;

const unsigned char kBackground[3] = {40, 80, 120};

// A colour list of `n` random elements over a drawing area that depends on `seed`.
std::string randomList(unsigned seed, int n)
{
    std::mt19937 rng(seed);
    auto unit = [&rng] { return static_cast<double>(rng() >> 8) / (1 << 24); };
    const double w = 40 + 10 * (seed % 7), h = 30 + 9 * (seed % 5);
    char buffer[200];
    std::snprintf(buffer, sizeof buffer, "CMRK %f %f %f %f\n\n#list %u\n\n", -5.0, -3.0, w, h,
                  seed);
    std::string text = buffer;
    for (int i = 0; i < n; i++) {
        const char kind = "plef"[rng() % 4];
        const double size = (rng() % 4) * 1.5;
        const double x1 = unit() * w - 5, y1 = unit() * h - 3;
        const double x2 = kind == 'l' ? unit() * w : unit() * 12, y2 = kind == 'l' ? unit() * h : unit() * 9;
        if (kind == 'l' || kind == 'e') {
            std::snprintf(buffer, sizeof buffer, "%f%c\t%f %f %f %f\t0x%6.6x\n", size, kind, x1,
                          y1, x2, y2, static_cast<unsigned>(rng() & 0xffffff));
        } else {
            std::snprintf(buffer, sizeof buffer, "%f%c\t%f %f\t0x%6.6x\n", size, kind, x1, y1,
                          static_cast<unsigned>(rng() & 0xffffff));
        }
        text += buffer;
    }
    return text;
}

std::string pixels(const Image *im)
{
    if (im == nullptr) return "(no image)";
    const ImageHeader *h = im->header;
    const int bytes = h->type == IMAGE_COLOR ? 3 : 1;
    std::string s = std::to_string(h->xbase) + "," + std::to_string(h->ybase) + " " +
                    std::to_string(h->width) + "x" + std::to_string(h->height) + ":";
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        s.append(reinterpret_cast<const char *>(im->rows[y] + h->xbase * bytes),
                 static_cast<size_t>(h->width) * bytes);
    }
    if (h->comment != nullptr) s += strGet(h->comment);
    return s;
}

// Everything one list gives: its saved text, its binary and colour images, and its colour
// image rendered straight from the stream.
struct Results {
    std::string saved, binary, colour, streamed;
    bool operator==(const Results &) const = default;
};

Results process(const std::string &text)
{
    Results r;
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    if (mrk == nullptr) return r;

    char *out = nullptr;
    size_t size = 0;
    fp = open_memstream(&out, &size);
    if (mrkSaveF(mrk, fp) == 0) {
        std::fflush(fp);
        r.saved.assign(out, size);
    }
    std::fclose(fp);
    std::free(out);

    Image *im = mrkRender(mrk, IMAGE_BINARY, 1.5f, 2.0f, nullptr, nullptr);
    r.binary = pixels(im);
    if (im != nullptr) im_Free_(im, IMAGE_BINARY);
    im = mrkRender(mrk, IMAGE_COLOR, 2.0f, 1.5f, kBackground, nullptr);
    r.colour = pixels(im);
    if (im != nullptr) im_Free_(im, IMAGE_COLOR);
    mrkFree(mrk);

    fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    String word = nullptr;
    if (magicStart() == 0 && magicGetString(fp, &word) == 0) {
        im = mrkLoadAndRender(fp, 1, IMAGE_COLOR, 1.0f, 1.0f, kBackground, nullptr);
        r.streamed = pixels(im);
        if (im != nullptr) im_Free_(im, IMAGE_COLOR);
    }
    strFree(word);
    std::fclose(fp);
    return r;
}

TEST(PointListThreads, EachThreadGetsWhatOneThreadGets) {
    std::vector<std::string> lists;
    std::vector<Results> expected;
    for (int i = 0; i < kThreads; i++) {
        lists.push_back(randomList(100 + i, 60));
        expected.push_back(process(lists.back()));
        ASSERT_FALSE(expected.back().saved.empty()) << lists.back();
    }
    std::vector<int> mismatches(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 6; round++) {
                const int which = (t + round) % kThreads;
                if (!(process(lists[which]) == expected[which])) mismatches[t]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(PointListThreads, ThreadsSharingAStreamEachReadWholeLines) {
    // Lines "p i i" through a small buffer, so that lines are often cut by its end.
    constexpr int kLines = 100000;
    std::string text;
    for (int i = 0; i < kLines; i++) text += "p " + std::to_string(i) + " " + std::to_string(i) + "\n";
    FILE *fp = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(fp, nullptr);
    std::vector<char> buffer(200);
    ASSERT_EQ(setvbuf(fp, buffer.data(), _IOFBF, buffer.size()), 0);
    std::vector<std::vector<float>> read(kThreads);
    std::vector<int> torn(kThreads, 0);
    std::vector<std::thread> threads;
    std::latch start(kThreads);  // all begin together, or the first one reads everything
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            PointListElemRec elem{};
            unsigned char error = 0;
            start.arrive_and_wait();
            while (mrkGetElem(&elem, 0, fp, &error) != nullptr) {
                read[t].push_back(elem.x1);
                if (elem.y1 != elem.x1) torn[t]++;
            }
            if (error != 0) torn[t]++;
        });
    }
    for (auto &th : threads) th.join();
    std::fclose(fp);
    std::vector<float> all;
    for (int t = 0; t < kThreads; t++) {
        EXPECT_EQ(torn[t], 0) << "thread " << t;
        all.insert(all.end(), read[t].begin(), read[t].end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kLines));  // each line read once
    for (int i = 0; i < kLines; i++) ASSERT_EQ(all[i], static_cast<float>(i));
}

} // namespace
