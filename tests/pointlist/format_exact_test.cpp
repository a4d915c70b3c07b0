// The reader and writer against the plain C-library forms of tests/support: the same bits
// read from every number text, the same bytes written for every value, in any locale.
#include "pointlist/mrk.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <locale.h>

#include "support/format_reference.h"
#include "support/lists.h"
#include "support/streams.h"

namespace {

// Number texts where a reader can go wrong: ties and long digit strings, the float limits
// and just past them, subnormals and underflow, signs, exponents, hexadecimal floats,
// non-finite words, and texts that stop early.
const char *const trickyNumbers[] = {
    "0", "-0", "+0", "0.0078125", "0.0000005", "0.00000049999999", "-0.0000005", "1.5", "+1.5",
    "2.5", ".5", "5.", "-.5", "1e5", "1E+5", "1e-5", "2e", "2e+", "1.e3", "0e0",
    "3.4028234663852886e38", "3.4028235e38", "3.40282356779733661637539395458142568448e38",
    "3.4028236e38", "1e39", "-1e39", "1e309", "1.17549435e-38", "1.1754942e-38",
    "1.401298464324817e-45", "7.006492321624085e-46", "7.006492321624086e-46", "1e-46",
    "1e-400", "2.2250738585072014e-308", "4.9406564584124654e-324",
    "0.100000000000000005551115123125782702118158340454101562500000000000000000001",
    "16777217", "16777216.5", "33554435", "9007199254740993", "99999999999999999999999",
    "1.00000000000000000000000000000000000001", "000000000000000000000001.5",
    "0x1p3", "0X1P-3", "-0x.8p1", "0x1.fffffep127", "0x1p128", "0x", "0xg", "0x1p",
    "00x5", "inf", "-INF", "infinity", "nan", "-nan", "NAN(123)", "in", "na", ".", "-",
    "+", "-.e1", "1,5", "1_000",
};

// Colour texts: "%li" numbers of every base, at and past the limits of a long.
const char *const trickyColours[] = {
    "0x000000", "0xffffff", "0XABCDEF", "0x1000000", "0x7fffffffffffffff",
    "0x8000000000000000", "0xffffffffffffffffffff", "255", "-1", "+255", "010", "08",
    "0x", "0xz", "-0x10", "9223372036854775807", "9223372036854775808",
    "-9223372036854775809", "red", "", " \t0x00ff00",
};

// What reading the first element line of a text gives: the end of input (no line),
// a malformed line (`elem.ok` false) or an element.
struct FirstRead {
    bool end = false;
    reference::Elem elem;
};

FirstRead libraryRead(const std::string &text, bool isColor)
{
    FILE *fp = streamOf(text);
    unsigned char error = 9;
    PointListElem e = mrkGetElem(nullptr, isColor, fp, &error);
    std::fclose(fp);
    FirstRead out;
    if (e == nullptr) {
        out.end = error == 0;
        return out;
    }
    EXPECT_EQ(error, 0) << text;
    out.elem.ok = true;
    out.elem.kind = e->kind;
    out.elem.rgb[0] = e->red;
    out.elem.rgb[1] = e->green;
    out.elem.rgb[2] = e->blue;
    out.elem.size = e->size;
    out.elem.x1 = e->x1;
    out.elem.y1 = e->y1;
    out.elem.x2 = e->x2;
    out.elem.y2 = e->y2;
    mrkFreeElem(e);
    return out;
}

FirstRead referenceRead(const std::string &text, bool isColor)
{
    FILE *fp = streamOf(text);
    char line[300];
    FirstRead out;
    out.end = !reference::readLine(line, fp);
    std::fclose(fp);
    if (!out.end) out.elem = reference::parseLine(line, isColor);
    out.elem.size = out.elem.size < 0 ? 0.0f : out.elem.size;  // as the element stores it
    return out;
}

// Expects the library to read `text` exactly as the plain reader does.
void expectSameRead(const std::string &text, bool isColor)
{
    FirstRead want = referenceRead(text, isColor);
    FirstRead got = libraryRead(text, isColor);
    ASSERT_EQ(got.end, want.end) << text;
    ASSERT_EQ(got.elem.ok, want.elem.ok) << text;
    if (!want.elem.ok) return;
    const reference::Elem &g = got.elem, &w = want.elem;
    EXPECT_EQ(g.kind, w.kind) << text;
    EXPECT_EQ(std::memcmp(g.rgb, w.rgb, 3), 0) << text;
    for (auto [a, b] : {std::pair{g.size, w.size}, {g.x1, w.x1}, {g.y1, w.y1}, {g.x2, w.x2},
                        {g.y2, w.y2}}) {
        EXPECT_EQ(std::bit_cast<uint32_t>(a), std::bit_cast<uint32_t>(b)) << text;
    }
}

TEST(PointListExact, TrickyNumbersReadAsTheCLibraryReadsThem) {
    for (const char *n : trickyNumbers) {
        const std::string t(n);
        expectSameRead(t + "p 1 2\n", false);             // as the size
        expectSameRead(t + " l 1 2 3 4\n", false);
        expectSameRead("p " + t + " 2\n", false);         // as each coordinate
        expectSameRead("e\t1 " + t + "\t3 4\n", false);
        expectSameRead("L 1 2 3 " + t + "\n", false);
        expectSameRead("f" + t + " " + t + " 0x123456\n", true);  // then the colour
    }
    for (const char *c : trickyColours) {
        expectSameRead(std::string("p 1 2 ") + c + "\n", true);
        expectSameRead(std::string("l 1 2 3 4") + c + " rest\n", true);
    }
}

// Float values whose "%f" text is hard: ties to even at the sixth decimal, values just
// either side of them, the float limits, subnormals, -0 and non-finite ones.
std::vector<float> trickyValues()
{
    std::vector<float> v = {0.0f, -0.0f, 0.0078125f, -0.0078125f, 0.0234375f, 1.0f / 1024,
                            0.5f, 2.5f, 1e-6f, 5e-7f, 4.9999997e-7f, 1e7f, 16777216.0f,
                            123456.789f, FLT_MAX, -FLT_MAX, FLT_MIN, -FLT_MIN,
                            std::numeric_limits<float>::denorm_min(), 1e38f, 2048.0f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN()};
    // Every multiple of 2^-7 .. 2^-20 below 1 at a sixth-decimal tie, and its neighbours.
    for (int k = 1; k < 4096; k += 37) {
        float t = static_cast<float>(k) / 131072.0f;
        v.push_back(t);
        v.push_back(std::nextafter(t, 0.0f));
        v.push_back(std::nextafter(t, 1.0f));
    }
    return v;
}

TEST(PointListExact, TrickyValuesWriteAsFprintfWritesThem) {
    const std::vector<float> values = trickyValues();
    for (unsigned char isColor = 0; isColor <= 1; isColor++) {
        PointList mrk = mrkNew(isColor, values[2], -0.0f, 1e-9f, FLT_MAX, strMake("a\n#b\rc"));
        ASSERT_NE(mrk, nullptr);
        unsigned char rgb[3] = {0, 0, 0};
        for (size_t i = 0; i < values.size(); i++) {
            float a = values[i], b = values[(i * 7 + 3) % values.size()];
            rgb[i % 3] = static_cast<unsigned char>(rgb[i % 3] + 97);
            mrkAddElem(mrk, mrkNewElem(static_cast<unsigned char>(ELEM_POINT + i % 4), rgb,
                                       a, b, a, -b, b));
        }
        EXPECT_EQ(savedText(mrk), reference::saved(mrk));
        mrkFree(mrk);
    }
}

TEST(PointListExact, SavingStopsAtABadKindAfterWritingWhatCameBefore) {
    // More lines than one block of the writer holds, then a kind no list may hold.
    PointList mrk = mrkNew(1, 0, 0, 1, 1, nullptr);
    ASSERT_NE(mrk, nullptr);
    const unsigned char rgb[3] = {1, 2, 3};
    for (int i = 0; i < 2000; i++) {
        mrkAddElem(mrk, mrkNewElem(ELEM_LINE, rgb, 1.5f, i * 1e4f, -1, 2, 3));
    }
    PointListElemRec bad{};
    bad.kind = 5;
    mrkAddElem(mrk, &bad);
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 0, 1, 2, 0, 0));
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    EXPECT_EQ(mrkSaveF(mrk, fp), -1);
    std::fclose(fp);
    EXPECT_EQ(std::string(buf, size), reference::saved(mrk));
    std::free(buf);
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE;) {
        ln = liGet(ln) == &bad ? liRemAndNext(ln) : liNext(ln);
    }
    mrkFree(mrk);
}

// A value for a random list: mostly the benchmark's kind of coordinate, often a random bit
// pattern (any float at all) or a tie.
float randomValue(std::mt19937 &rng)
{
    switch (rng() % 4) {
    case 0: return std::bit_cast<float>(static_cast<uint32_t>(rng()));
    case 1: return static_cast<float>(static_cast<int>(rng() % 65536) - 32768) / 128.0f;
    default: return static_cast<float>(rng() >> 8) / 16777216.0f * 4096.0f - 1024.0f;
    }
}

TEST(PointListExact, RandomListsSaveAsFprintfSavesThem) {
    std::mt19937 rng(12);
    for (int list = 0; list < 10000; list++) {
        unsigned char isColor = rng() % 2;
        std::string comment(rng() % 3 == 0 ? "" : "seed\nlist " + std::to_string(list));
        float width = rng() % 8 == 0 ? 1e-8f : std::fabs(randomValue(rng)) + 1e-30f;
        if (!(width > 0) || std::isinf(width)) width = 1.0f;
        PointList mrk = mrkNew(isColor, randomValue(rng), randomValue(rng), width, 3.0f,
                               comment.empty() ? nullptr : strMake(comment.c_str()));
        ASSERT_NE(mrk, nullptr);
        const int count = static_cast<int>(rng() % 12);
        for (int i = 0; i < count; i++) {
            unsigned char rgb[3] = {static_cast<unsigned char>(rng()),
                                    static_cast<unsigned char>(rng()),
                                    static_cast<unsigned char>(rng())};
            float size = rng() % 3 == 0 ? 0.0f : randomValue(rng);
            mrkAddElem(mrk, mrkNewElem(static_cast<unsigned char>(ELEM_POINT + rng() % 4), rgb,
                                       size, randomValue(rng), randomValue(rng),
                                       randomValue(rng), randomValue(rng)));
        }
        std::string got = savedText(mrk);
        std::string want = reference::saved(mrk);
        mrkFree(mrk);
        ASSERT_EQ(got, want) << "list " << list;
    }
}

TEST(PointListExact, RandomLinesReadAsTheCLibraryReadsThem) {
    // Lines put together from pieces of numbers, letters and separators.
    const char *const pieces[] = {"p", "L", "e", "f", "x", " ", "\t", "  ", "-", "+", ".", "0",
                                  "1", "7", "9", "e", "E", "5", "x", "0x", "ff", "p", "inf",
                                  "nan", "38", "45", "99999999999", ",", "#"};
    std::mt19937 rng(34);
    for (int n = 0; n < 20000; n++) {
        std::string line;
        const int count = 3 + static_cast<int>(rng() % 25);
        for (int i = 0; i < count; i++) line += pieces[rng() % std::size(pieces)];
        expectSameRead(line + "\n", rng() % 2 == 1);
        if (HasFailure()) break;
    }
}

// A number text as writers other than this library's may give it: "%f", "%.9g",
// exponents, hexadecimal, long digit strings; from random float bit patterns.
std::string randomNumberText(std::mt19937 &rng)
{
    const float v = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // A double near the float, so that its digits fall between floats.
    const double d = static_cast<double>(v) * (1.0 + std::ldexp(static_cast<double>(rng()), -60));
    char text[512];
    switch (rng() % 6) {
    case 0: std::snprintf(text, sizeof text, "%f", v); break;
    case 1: std::snprintf(text, sizeof text, "%.9g", v); break;
    case 2: std::snprintf(text, sizeof text, "%.*e", static_cast<int>(rng() % 25), d); break;
    case 3: std::snprintf(text, sizeof text, "%a", v); break;
    case 4: std::snprintf(text, sizeof text, "%.*f", static_cast<int>(rng() % 12), d); break;
    default: {
        // Up to 40 digits with a point somewhere, and now and then an exponent.
        std::string digits;
        const int n = 1 + static_cast<int>(rng() % 40);
        for (int i = 0; i < n; i++) digits += static_cast<char>('0' + rng() % 10);
        const size_t point = rng() % (digits.size() + 1);
        digits = digits.substr(0, point) + "." + digits.substr(point);
        if (rng() % 3 == 0) digits += "e" + std::to_string(static_cast<int>(rng() % 100) - 60);
        return (rng() % 2 ? "-" : "") + digits;
    }
    }
    return text;
}

TEST(PointListExact, RandomNumberTextsReadAsTheCLibraryReadsThem) {
    std::mt19937 rng(56);
    for (int n = 0; n < 20000; n++) {
        const std::string a = randomNumberText(rng), b = randomNumberText(rng);
        expectSameRead(a + "e " + b + " " + a + " 1 2\n", false);
        expectSameRead("f " + a + "\t" + b + " " + std::to_string(rng()) + "\n", true);
        if (HasFailure()) break;
    }
}

// Element lines that try the line reader: blank and "#" lines, lines longer than a piece
// (and of 298 to 301 bytes), NUL bytes, carriage returns and bad lines; the file may end
// without a line feed.
std::string randomBody(std::mt19937 &rng)
{
    using namespace std::string_literals;
    const std::string lines[] = {
        "p 1 2 0x10\n", "2.5l\t1 2 3 4 255\n", "  e 1 2 3 4 -1\n", "f 3 4\n", "\n", "   \n",
        "# note\n", "\t#\n", "\r\n", "F 5 6 7\r\n", "x 1 2\n", "p 1\n",
        "l 1 2 3 4 0x20\0 9\n"s, "p 1\0 2 3\n"s, "\0p 1 2 3\n"s, " \0\n"s,
    };
    std::string body;
    const int count = static_cast<int>(rng() % 30);
    for (int i = 0; i < count; i++) {
        std::string line = lines[rng() % std::size(lines)];
        if (rng() % 6 == 0) {
            // Padded in front or behind to a length near or past a piece.
            const size_t length = rng() % 2 ? 297 + rng() % 6 : 300 + rng() % 400;
            const size_t pad = length > line.size() ? length - line.size() : 0;
            line = rng() % 2 ? std::string(pad, ' ') + line
                             : line.substr(0, line.size() - 1) + std::string(pad, ' ') + "\n";
        }
        body += line;
    }
    if (!body.empty() && rng() % 4 == 0) body.pop_back();
    return body;
}

// What the plain reader gets from each element line of `text` (after the header, which
// takes the first `bodyAt` bytes), and where its stream stands after it.
struct Step {
    reference::Elem elem;
    long at;
};

std::vector<Step> referenceSteps(const std::string &text, long bodyAt, bool isColor)
{
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    std::fseek(fp, bodyAt, SEEK_SET);
    std::vector<Step> steps;
    char line[300];
    while (reference::readLine(line, fp)) {
        steps.push_back({reference::parseLine(line, isColor), std::ftell(fp)});
    }
    steps.push_back({reference::Elem{}, std::ftell(fp)});  // the end of input
    std::fclose(fp);
    return steps;
}

TEST(PointListExact, ElementLinesReadAsFgetsReadsThemThroughAnyBuffer) {
    // Buffers from one byte (every line cut by the buffer's end) to the C library's own (0).
    const size_t bufferSizes[] = {1, 2, 13, 64, 298, 299, 300, 301, 1000, 0};
    std::mt19937 rng(78);
    for (int file = 0; file < 400; file++) {
        const bool isColor = rng() % 2;
        const std::string header = isColor ? "CMRK 0 0 9 9\n#\n\n" : "MRK 0 0 9 9\n#\n\n";
        const std::string text = header + randomBody(rng);
        // The header's first line is read with fgets below, the rest are "#" and blank lines.
        const long bodyAt = static_cast<long>(header.find('\n')) + 1;
        const std::vector<Step> want = referenceSteps(text, bodyAt, isColor);
        for (size_t bufferSize : bufferSizes) {
            FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
            std::vector<char> buffer(bufferSize);
            if (bufferSize != 0) {
                ASSERT_EQ(setvbuf(fp, buffer.data(), _IOFBF, bufferSize), 0);
            }
            char headerLine[32];
            ASSERT_NE(std::fgets(headerLine, sizeof headerLine, fp), nullptr);
            for (size_t i = 0; i < want.size(); i++) {
                PointListElemRec elem{};
                unsigned char error = 9;
                PointListElem got = mrkGetElem(&elem, isColor, fp, &error);
                const bool end = i + 1 == want.size();
                ASSERT_EQ(got != nullptr, want[i].elem.ok) << "file " << file << " line " << i;
                EXPECT_EQ(error, end || want[i].elem.ok ? 0 : 1) << "file " << file;
                if (got != nullptr) {
                    EXPECT_TRUE(reference::sameElem(got, want[i].elem)) << "file " << file;
                }
                EXPECT_EQ(std::ftell(fp), want[i].at) << "file " << file << " buffer " << bufferSize;
            }
            std::fclose(fp);
            if (HasFailure()) return;
        }
        // A whole load through a file takes what the plain reader takes, or refuses alike.
        bool allOk = true;
        for (size_t i = 0; i + 1 < want.size(); i++) allOk = allOk && want[i].elem.ok;
        const std::string path = ::testing::TempDir() + "pointkit-exact-load.mrk";
        FILE *out = std::fopen(path.c_str(), "w");
        ASSERT_NE(out, nullptr);
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        PointList mrk = mrkLoad(path.c_str());
        std::remove(path.c_str());
        ASSERT_EQ(mrk != nullptr, allOk) << "file " << file;
        if (mrk != nullptr) {
            size_t i = 0;
            for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln), i++) {
                EXPECT_TRUE(reference::sameElem(static_cast<PointListElem>(liGet(ln)), want[i].elem));
            }
            EXPECT_EQ(i + 1, want.size());
            mrkFree(mrk);
        }
    }
}

TEST(PointListExact, BytesPushedBackOntoTheStreamAreReadFirst) {
    // A byte pushed back is the one read (the buffer steps back) or another one (the C
    // library keeps it apart from the buffer).
    struct Case { int pushed; bool ok; unsigned char kind; } const cases[] = {
        {'q', false, 0},
        {'P', true, ELEM_POINT},
        {'f', true, ELEM_FILL},
    };
    for (auto const &c : cases) {
        FILE *fp = streamOf("q 1 2\np 3 4\n");
        ASSERT_EQ(std::getc(fp), 'q');
        ASSERT_EQ(std::ungetc(c.pushed, fp), c.pushed);
        unsigned char error = 9;
        PointListElem got = mrkGetElem(nullptr, 0, fp, &error);
        EXPECT_EQ(got != nullptr, c.ok) << static_cast<char>(c.pushed);
        if (got != nullptr) {
            EXPECT_EQ(got->kind, c.kind);
            EXPECT_EQ(got->y1, 2.0f);
            mrkFreeElem(got);
        }
        EXPECT_EQ(std::ftell(fp), 6);
        got = mrkGetElem(nullptr, 0, fp, &error);  // the next line follows as usual
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->x1, 3.0f);
        mrkFreeElem(got);
        std::fclose(fp);
    }
}

// Runs `body` with the process's locale set to a decimal-comma one, or skips the test.
template <typename Body>
void inDecimalCommaLocale(Body body)
{
    const char *name = "de_DE.UTF-8";
    locale_t probe = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
    if (probe == static_cast<locale_t>(0)) {
        GTEST_SKIP() << "the locale " << name << " is not installed here (generate it with "
                        "locale-gen); the decimal-comma test needs it";
    }
    freelocale(probe);
    std::string before = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr);
    // The C library now reads and writes decimal commas: the test means something.
    char text[32];
    std::snprintf(text, sizeof text, "%f", 1.5);
    EXPECT_STREQ(text, "1,500000");
    body();
    std::setlocale(LC_ALL, before.c_str());
}

TEST(PointListExact, FilesKeepTheCFormInADecimalCommaLocale) {
    const std::string file = "CMRK 0.500000 -1.250000 2048.000000 0.000000001\n\n#c\n\n"
                             "2.500000p\t1.500000 -0.007812\t0xff0080\n"
                             "l\t1e2 .5 0x1p-2 3.25 255\n";
    // What the file holds, written and read in the "C" locale.
    PointList mrk = nullptr;
    {
        FILE *fp = streamOf(file);
        mrk = mrkLoadF(fp);
        std::fclose(fp);
    }
    ASSERT_NE(mrk, nullptr);
    const std::string cSaved = savedText(mrk);
    inDecimalCommaLocale([&] {
        FILE *fp = streamOf(file);
        PointList again = mrkLoadF(fp);
        std::fclose(fp);
        ASSERT_NE(again, nullptr) << "a file in the C form must load in any locale";
        EXPECT_EQ(again->ybase, -1.25f);
        EXPECT_EQ(again->height, 1e-9f);
        PointListElem first = static_cast<PointListElem>(liGet(liFirst(again->elems)));
        EXPECT_EQ(first->size, 2.5f);
        EXPECT_EQ(first->x1, 1.5f);
        EXPECT_EQ(savedText(again), cSaved) << "saving must write decimal points";
        mrkFree(again);
        // A decimal comma is no decimal point in a file: "1,5" is the number 1, then junk.
        fp = streamOf("p 1,5 2\n");
        unsigned char error = 0;
        EXPECT_EQ(mrkGetElem(nullptr, 0, fp, &error), nullptr);
        EXPECT_EQ(error, 1);
        std::fclose(fp);
    });
    EXPECT_NE(cSaved.find("2.500000p\t1.500000 -0.007812\t0xff0080\n"), std::string::npos);
    mrkFree(mrk);
}

} // namespace
