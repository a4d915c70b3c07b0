// Every allocation failure survived: each operation of the table runs with its 1st, 2nd,
// 3rd ... allocation failing, until it runs through without meeting the failure. At every
// step the operation must give its documented failure result (or, where it gets by without
// that allocation, the very result of a run without failures), leave the caller's objects
// as they were, and leak nothing (LeakSanitizer, in the sanitizer build).
//
// The test program is linked with `--wrap` for malloc, calloc, realloc and chAlloc (see
// tests/CMakeLists.txt), so the library's own calls reach the wrappers below while the
// library itself is built as always.
#include "containers/kuyo.h"
#include "containers/list.h"
#include "containers/vector.h"
#include "platform/chunk.h"
#include "platform/image.h"
#include "platform/magic.h"
#include "pointlist/mrk.h"
#include "strings/textbuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/lists.h"
#include "support/streams.h"

extern "C" {
void *__real_malloc(size_t size);
void *__real_calloc(size_t count, size_t size);
void *__real_realloc(void *block, size_t size);
void *__real_chAlloc(Chunk pool);
}

namespace {

// The allocation that fails, counted from 1 while armed; 0 when none does.
long failAt = 0;
long seen = 0;
bool armed = false;
bool failed = false;

bool failHere()
{
    if (!armed || failAt == 0) return false;
    if (++seen != failAt) return false;
    failed = true;
    return true;
}

} // namespace

extern "C" {
void *__wrap_malloc(size_t size) { return failHere() ? nullptr : __real_malloc(size); }
void *__wrap_calloc(size_t count, size_t size)
{
    return failHere() ? nullptr : __real_calloc(count, size);
}
void *__wrap_realloc(void *block, size_t size)
{
    return failHere() ? nullptr : __real_realloc(block, size);
}
void *__wrap_chAlloc(Chunk pool) { return failHere() ? nullptr : __real_chAlloc(pool); }
}

namespace {

// Calls `operation` with allocation failures armed: the allocations it makes are counted.
template <class F>
auto underTest(F operation)
{
    armed = true;
    auto result = operation();
    armed = false;
    return result;
}

// Runs `attempt` with the 1st, 2nd, ... allocation made under underTest failing, then
// `check(failedNow)` with whether this run met its failure. Returns the number of failure
// points, that is, runs that met a failure.
int eachFailurePoint(const std::function<void()> &attempt,
                     const std::function<void(bool)> &check)
{
    for (long n = 1;; n++) {
        failAt = n;
        seen = 0;
        failed = false;
        attempt();
        failAt = 0;
        const bool failedNow = failed;
        check(failedNow);
        if (::testing::Test::HasFatalFailure() || !failedNow) return static_cast<int>(n - 1);
        if (n > 100000) {
            ADD_FAILURE() << "no end to the allocations";
            return static_cast<int>(n);
        }
    }
}

const char kColourList[] =
    "CMRK 0.000000 0.000000 40.000000 30.000000\n"
    "\n"
    "#two lines\n"
    "#of comment\n"
    "\n"
    "3.000000e\t20.000000 15.000000 8.000000 6.000000\t0xff2020\n"
    "2.000000l\t1.000000 1.000000 38.000000 28.000000\t0x20ff20\n"
    "p\t5.000000 25.000000\t0x2020ff\n"
    "f\t20.000000 15.000000\t0xffff00\n";

std::string pixels(const Image *im)
{
    const ImageHeader *h = im->header;
    const int bytes = h->type == IMAGE_COLOR ? 3 : 1;
    std::string s;
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        s.append(reinterpret_cast<const char *>(im->rows[y] + h->xbase * bytes),
                 static_cast<size_t>(h->width) * bytes);
    }
    return s;
}

PointList loadText(const char *text)
{
    FILE *fp = streamOf(text);
    PointList mrk = underTest([fp] { return mrkLoadF(fp); });
    std::fclose(fp);
    return mrk;
}

void report(const char *operation, int points)
{
    std::printf("%s: %d failure points\n", operation, points);
}

// A load under failing allocations: no list only when an allocation failed, else the list
// the load gives without failures.
void expectFailedOrSame(PointList got, bool failedNow, const std::string &expected)
{
    if (got == nullptr) {
        EXPECT_TRUE(failedNow);
        return;
    }
    EXPECT_EQ(savedText(got), expected);
    mrkFree(got);
}

TEST(AllocFailure, LoadAListWithAComment) {
    PointList reference = loadText(kColourList);
    ASSERT_NE(reference, nullptr);
    const std::string expected = savedText(reference);
    mrkFree(reference);
    PointList got = nullptr;
    int points = eachFailurePoint([&] { got = loadText(kColourList); },
                                  [&](bool failedNow) { expectFailedOrSame(got, failedNow, expected); });
    EXPECT_GT(points, 0);
    report("load", points);
}

// mrkLoad opens the file itself and gives it a buffer of its own; without memory for that
// buffer it reads through the C library's.
TEST(AllocFailure, LoadAFile) {
    const std::string path = ::testing::TempDir() + "pointkit-alloc-load.mrk";
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs(kColourList, out);
    std::fclose(out);
    PointList reference = mrkLoad(path.c_str());
    ASSERT_NE(reference, nullptr);
    const std::string expected = savedText(reference);
    mrkFree(reference);
    PointList got = nullptr;
    int points = eachFailurePoint([&] { got = underTest([&] { return mrkLoad(path.c_str()); }); },
                                  [&](bool failedNow) { expectFailedOrSame(got, failedNow, expected); });
    std::remove(path.c_str());
    EXPECT_GT(points, 0);
    report("load a file", points);
}

// Renders the list of kColourList from a stream, in colour and as a binary image.
// A thread's first load and colour rendering also make its per-thread records (header
// state, magic word, chunk stocks, coverage image, plotting state): each run is a new
// thread. A comment that memory ran out for fails the call; it is never cut short.
TEST(AllocFailure, FirstCallsOfAThread) {
    static const unsigned char white[3] = {255, 255, 255};
    PointList reference = loadText(kColourList);
    ASSERT_NE(reference, nullptr);
    const std::string expectedText = savedText(reference);
    Image *im = mrkRender(reference, IMAGE_COLOR, 1.5f, 1.5f, white, nullptr);
    ASSERT_NE(im, nullptr);
    const std::string expectedPixels = pixels(im);
    im_Free_(im, IMAGE_COLOR);
    mrkFree(reference);
    PointList got = nullptr;
    Image *rendered = nullptr;
    int points = eachFailurePoint(
        [&] {
            std::thread fresh([&] {
                got = loadText(kColourList);
                rendered = got == nullptr ? nullptr : underTest([&] {
                    return mrkRender(got, IMAGE_COLOR, 1.5f, 1.5f, white, nullptr);
                });
            });
            fresh.join();
        },
        [&](bool failedNow) {
            if (got == nullptr) {
                EXPECT_TRUE(failedNow);
                return;
            }
            EXPECT_EQ(savedText(got), expectedText);
            if (rendered == nullptr) {
                EXPECT_TRUE(failedNow);
            } else {
                EXPECT_EQ(pixels(rendered), expectedPixels);
                EXPECT_STREQ(strGet(rendered->header->comment), "two lines\nof comment");
                im_Free_(rendered, IMAGE_COLOR);
            }
            mrkFree(got);
        });
    EXPECT_GT(points, 0);
    report("first load and render of a thread", points);
}

TEST(AllocFailure, StreamRender) {
    for (unsigned short type : {IMAGE_COLOR, IMAGE_BINARY}) {
        static const unsigned char grey[3] = {90, 90, 90};
        auto render = [&] {
            FILE *fp = streamOf(kColourList);
            String word = nullptr;
            EXPECT_EQ(magicStart(), 0);
            EXPECT_EQ(magicGetString(fp, &word), 0);
            signed char outside = -1;
            Image *im = underTest(
                [&] { return mrkLoadAndRender(fp, 1, type, 2.0f, 2.0f, grey, &outside); });
            strFree(word);
            std::fclose(fp);
            return im;
        };
        Image *reference = render();
        ASSERT_NE(reference, nullptr);
        const std::string expected = pixels(reference);
        im_Free_(reference, type);
        Image *got = nullptr;
        int points = eachFailurePoint([&] { got = render(); }, [&](bool failedNow) {
            if (got == nullptr) {
                EXPECT_TRUE(failedNow);
                return;
            }
            EXPECT_EQ(pixels(got), expected);
            im_Free_(got, type);
        });
        EXPECT_GT(points, 0);
        report(type == IMAGE_COLOR ? "stream render, colour" : "stream render, binary", points);
    }
}

TEST(AllocFailure, RenderAndSaveLeaveTheListAsItWas) {
    PointList mrk = loadText(kColourList);
    ASSERT_NE(mrk, nullptr);
    const std::string before = savedText(mrk);
    for (unsigned short type : {IMAGE_COLOR, IMAGE_BINARY}) {
        static const unsigned char white[3] = {255, 255, 255};
        Image *reference = mrkRender(mrk, type, 1.5f, 1.5f, white, nullptr);
        ASSERT_NE(reference, nullptr);
        const std::string expected = pixels(reference);
        im_Free_(reference, type);
        Image *got = nullptr;
        int points = eachFailurePoint(
            [&] {
                got = underTest([&] { return mrkRender(mrk, type, 1.5f, 1.5f, white, nullptr); });
            },
            [&](bool failedNow) {
                EXPECT_EQ(savedText(mrk), before);
                if (got == nullptr) {
                    EXPECT_TRUE(failedNow);
                    return;
                }
                EXPECT_EQ(pixels(got), expected);
                im_Free_(got, type);
            });
        EXPECT_GT(points, 0);
        report(type == IMAGE_COLOR ? "render, colour" : "render, binary", points);
    }
    int result = 0;
    std::string text;
    int points = eachFailurePoint(
        [&] {
            char *buffer = nullptr;
            size_t size = 0;
            FILE *fp = open_memstream(&buffer, &size);
            result = underTest([&] { return mrkSaveF(mrk, fp); });
            std::fclose(fp);
            text.assign(buffer, size);
            std::free(buffer);
        },
        [&](bool) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(text, before);
        });
    report("save", points);
    mrkFree(mrk);
}

// Draws the list onto a picture: blended into a colour one, through a mask into a binary
// one. A failure leaves the picture as it was.
TEST(AllocFailure, RenderOntoAPicture) {
    PointList mrk = loadText(kColourList);
    ASSERT_NE(mrk, nullptr);
    for (unsigned short type : {IMAGE_COLOR, IMAGE_BINARY}) {
        static const unsigned char grey[3] = {90, 90, 90};
        auto picture = [&] {
            Image *im = im_NewOrWrap_(type, 50, 40, -5, -5, 0, 0, 0, 0);
            if (im != nullptr) im_Init_(im, im->header, grey);
            return im;
        };
        Image *reference = picture();
        ASSERT_NE(reference, nullptr);
        const std::string untouched = pixels(reference);
        ASSERT_EQ(mrkRenderOnto(mrk, reference, 1.5f, 1.5f, nullptr, nullptr), 0);
        const std::string expected = pixels(reference);
        im_Free_(reference, type);
        Image *im = picture();
        int result = 0;
        int points = eachFailurePoint(
            [&] {
                // A fresh thread, whose coverage counts the call must make.
                std::thread fresh([&] {
                    result = underTest(
                        [&] { return mrkRenderOnto(mrk, im, 1.5f, 1.5f, nullptr, nullptr); });
                });
                fresh.join();
            },
            [&](bool failedNow) {
                if (result != 0) {
                    EXPECT_TRUE(failedNow);
                    EXPECT_EQ(result, -1);
                    EXPECT_EQ(pixels(im), untouched);
                    return;
                }
                EXPECT_EQ(pixels(im), expected);
                im_Init_(im, im->header, grey);
            });
        im_Free_(im, type);
        EXPECT_GT(points, 0);
        report(type == IMAGE_COLOR ? "render onto, colour" : "render onto, binary", points);
    }
    mrkFree(mrk);
}

TEST(AllocFailure, GrowAString) {
    String s = nullptr;
    String result = nullptr;
    const std::string longText(100, 'x');
    int points = eachFailurePoint(
        [&] {
            s = underTest([] { return strMake("start"); });
            String tail = strMake(longText.c_str());
            result = underTest([&] {
                if (s == nullptr) return String{nullptr};
                String r = strCat(s, tail);
                return r == nullptr ? r : strAddChar(s, '!');
            });
            strFree(tail);
        },
        [&](bool failedNow) {
            if (result == nullptr) {
                EXPECT_TRUE(failedNow);
                // What the string held before the failed call stays.
                if (s != nullptr) {
                    const std::string now = strGet(s);
                    EXPECT_TRUE(now == "start" || now == "start" + longText) << now;
                }
            } else {
                EXPECT_EQ(std::string(strGet(s)), "start" + longText + "!");
            }
            if (s != nullptr) strFree(s);
            s = nullptr;
        });
    EXPECT_GT(points, 0);
    report("grow a string", points);
}

boolean greaterValue(void *a, void *b)
{
    return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

TEST(AllocFailure, AddToAQueueAndAList) {
    constexpr uintptr_t kValues = 40;
    // Each run fills a new queue and list; a failed add leaves both holding what they had.
    Kuyo q = nullptr;
    List l = nullptr;
    uintptr_t added = 0;
    bool refused = false;
    int points = eachFailurePoint(
        [&] {
            added = 0;
            refused = false;
            q = underTest([] { return pqNew(greaterValue); });
            l = underTest([] { return liNew(); });
            if (q == nullptr || l == nullptr) return;
            for (uintptr_t v = kValues; v > 0 && !refused; v--) {
                void *value = reinterpret_cast<void *>(v);
                KuyoNode node = underTest([&] { return pqAdd(q, value); });
                ListNode ln =
                    node == nullptr ? nullptr : underTest([&] { return liAdd(l, value); });
                if (ln == nullptr) {
                    refused = true;
                    if (node != nullptr) pqRem(node); // keep the two alike
                } else {
                    added++;
                }
            }
        },
        [&](bool failedNow) {
            if (q != nullptr && l != nullptr) {
                EXPECT_EQ(refused, failedNow);
                EXPECT_EQ(liLen(l), static_cast<int>(added));
                // The list holds the values in order, the queue gives them back least first.
                uintptr_t expect = kValues;
                for (ListNode ln = liFirst(l); ln != nullptr; ln = liNext(ln)) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(liGet(ln)), expect--);
                }
                uintptr_t least = kValues - added + 1;
                for (KuyoNode n = pqFirst(q); n != nullptr; n = pqFirst(q)) {
                    EXPECT_EQ(reinterpret_cast<uintptr_t>(pqGet(n)), least++);
                    pqRem(n);
                }
                EXPECT_EQ(least, kValues + 1);
            } else {
                EXPECT_TRUE(failedNow);
            }
            if (q != nullptr) pqFree(q);
            if (l != nullptr) liFree(l);
        });
    EXPECT_GT(points, 0);
    report("queue and list adds", points);
}

TEST(AllocFailure, MakeAVector) {
    void *vec = nullptr;
    int points = eachFailurePoint(
        [&] { vec = underTest([] { return vec_New_(VECTOR_INT, 1000, -10, 0, 0, nullptr); }); },
        [&](bool failedNow) {
            if (vec == nullptr) {
                EXPECT_TRUE(failedNow);
                return;
            }
            auto *v = static_cast<Vector *>(vec);
            EXPECT_EQ(v->header->length, 1000);
            EXPECT_EQ(v->header->offset, -10);
            vec_Free_(vec, VECTOR_INT);
        });
    EXPECT_GT(points, 0);
    report("make a vector", points);
}

// Reads `bytes` with `read` at every failure point: a failed read gives no picture and a
// reason; one that gets by gives `expected` (pixels, then comment).
template <class Read>
int eachReadFailure(const std::string &bytes, const std::string &expected, Read read)
{
    Image *got = nullptr;
    return eachFailurePoint(
        [&] {
            FILE *fp = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "r");
            got = underTest([&] { return read(fp); });
            std::fclose(fp);
        },
        [&](bool failedNow) {
            if (got == nullptr) {
                EXPECT_TRUE(failedNow);
                EXPECT_STRNE(imReadError(), "");
                return;
            }
            EXPECT_TRUE(pixels(got) + strGet(got->header->comment) == expected)
                << "the picture read is not the one written";
            im_Free_(got, got->header->type);
        });
}

// The list of kColourList drawn at scale 1 on white, written by `write` into memory; the
// picture's pixels and comment in `expected`.
template <class Write>
std::string drawnAs(Write write, std::string *expected)
{
    PointList mrk = loadText(kColourList);
    static const unsigned char white[3] = {255, 255, 255};
    Image *drawn = mrkRender(mrk, IMAGE_COLOR, 1.0f, 1.0f, white, nullptr);
    mrkFree(mrk);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    EXPECT_EQ(write(drawn, out), 0);
    std::fclose(out);
    std::string bytes(buffer, size);
    std::free(buffer);
    *expected = pixels(drawn) + strGet(drawn->header->comment);
    im_Free_(drawn, IMAGE_COLOR);
    return bytes;
}

// A colour PNG with a comment, written by the library, read back.
TEST(AllocFailure, ReadAPng) {
    std::string expected;
    const std::string png = drawnAs(imWritePngF, &expected);
    const int points = eachReadFailure(png, expected, [](FILE *fp) { return imReadPngF(fp, 0, nullptr); });
    EXPECT_GT(points, 0);
    report("read a PNG", points);
}

// A colour JPEG with a comment; the pixels expected are those a read without failures gives.
TEST(AllocFailure, ReadAJpeg) {
    std::string drawn;
    const std::string jpeg = drawnAs([](Image *im, FILE *fp) { return imWriteJpegF(im, fp, 90); }, &drawn);
    auto read = [](FILE *fp) { return imReadJpegF(fp, 0); };
    FILE *fp = fmemopen(const_cast<char *>(jpeg.data()), jpeg.size(), "r");
    Image *reference = read(fp);
    std::fclose(fp);
    ASSERT_NE(reference, nullptr) << imReadError();
    const std::string expected = pixels(reference) + strGet(reference->header->comment);
    im_Free_(reference, IMAGE_COLOR);
    const int points = eachReadFailure(jpeg, expected, read);
    EXPECT_GT(points, 0);
    report("read a JPEG", points);
}

// A colour TIFF with a comment, written by the library, read back the same.
TEST(AllocFailure, ReadATiff) {
    std::string expected;
    const std::string tiff = drawnAs(imWriteTiffF, &expected);
    const int points = eachReadFailure(tiff, expected, [](FILE *fp) {
        static const unsigned char grey[3] = {90, 90, 90};
        return imReadTiffF(fp, 0, grey);
    });
    EXPECT_GT(points, 0);
    report("read a TIFF", points);
}

// Writing under failing allocations: a failure is -1 and nothing else; a success writes
// the bytes a write without failures writes.
TEST(AllocFailure, WriteAJpegAndATiff) {
    std::string unused;
    for (const bool jpeg : {true, false}) {
        auto write = [jpeg](Image *im, FILE *fp) {
            return jpeg ? imWriteJpegF(im, fp, 80) : imWriteTiffF(im, fp);
        };
        const std::string reference = drawnAs(write, &unused);
        PointList mrk = loadText(kColourList);
        static const unsigned char white[3] = {255, 255, 255};
        Image *drawn = mrkRender(mrk, IMAGE_COLOR, 1.0f, 1.0f, white, nullptr);
        mrkFree(mrk);
        ASSERT_NE(drawn, nullptr);
        int result = 0;
        std::string bytes;
        const int points = eachFailurePoint(
            [&] {
                char *buffer = nullptr;
                size_t size = 0;
                FILE *out = open_memstream(&buffer, &size);
                result = underTest([&] { return write(drawn, out); });
                std::fclose(out);
                bytes.assign(buffer, size);
                std::free(buffer);
            },
            [&](bool failedNow) {
                if (result != 0) {
                    EXPECT_TRUE(failedNow);
                    EXPECT_EQ(result, -1);
                } else {
                    EXPECT_EQ(bytes, reference);
                }
            });
        im_Free_(drawn, IMAGE_COLOR);
        EXPECT_GT(points, 0);
        report(jpeg ? "write a JPEG" : "write a TIFF", points);
    }
}

} // namespace
