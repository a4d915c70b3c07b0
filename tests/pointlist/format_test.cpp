/*
 * Tests the MRK point-list text format by comparing exact bytes from the writers and parsed fields
 * from the readers. Output is captured in memory through open_memstream, and input is fed back as
 * streams, so most tests never touch the disk. Round-trip tests save a list, load those bytes, and
 * save again, requiring identical output. Small helpers build lists with a fixed 0,0,10,20 extent
 * and flatten element lists into vectors. Lists and elements the tests create are released with
 * mrkFree or mrkFreeElem.
 */
#include "pointlist/mrk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/streams.h"

namespace {

// The colour the readers give elements of plain lists, and colour values they cannot take such as
// -1 or an overflowing number. Writer cases use it where the colour must not matter.
const unsigned char WHITE[3] = {255, 255, 255};

// The bytes `write` puts on a stream, and its result.
std::string written(const std::function<int(FILE *)> &write, int *result = nullptr)
{
    char *buf = nullptr;
    size_t size = 0;
    // open_memstream grows buf as the callback writes, and buf and size are only settled after
    // fclose. That is why the string is built after closing, and the buffer is then released with
    // free.
    FILE *fp = open_memstream(&buf, &size);
    int r = write(fp);
    // result is written only when an address is given, so a caller that presets it can see that
    // the value really came from the callback.
    if (result != nullptr) *result = r;
    std::fclose(fp);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

// Parses text as a whole MRK file through mrkLoadF. The result is null on any failure; otherwise
// the caller frees it with mrkFree. The stream is closed here because mrkLoadF only reads from it.
PointList loadText(const std::string &text)
{
    FILE *fp = streamOf(text);
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    return mrk;
}

// Copies the element pointers in list order. The vector does not own them, so they become invalid
// once mrkFree releases the list.
std::vector<PointListElem> elemsOf(PointList mrk)
{
    std::vector<PointListElem> out;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        out.push_back(static_cast<PointListElem>(liGet(ln)));
    }
    return out;
}

// Builds a list with origin 0,0 and extent 10 by 20, the header seen in most expected bytes below.
// A null comment passes null rather than an empty string.
PointList listWith(unsigned char isColor, const char *comment)
{
    return mrkNew(isColor, 0, 0, 10, 20, comment == nullptr ? nullptr : strMake(comment));
}

// ---- writing ----

TEST(PointListWrite, HeaderAndCommentBlock) {
    // Each case pins the header line, a blank line, the comment block and a closing blank line. An
    // absent or empty comment still gives one bare "#" line. A "#" already at the start of a
    // comment line is not doubled, and a trailing LF yields a final empty "#" line. In "a\rb\r\nc"
    // every CR and every LF is followed by "#", so the CRLF pair leaves an empty "#" between its
    // two bytes.
    struct Case { unsigned char isColor; const char *comment; const char *bytes; } const cases[] = {
        {0, nullptr, "MRK 0.000000 0.000000 10.000000 20.000000\n\n#\n\n"},
        {1, nullptr, "CMRK 0.000000 0.000000 10.000000 20.000000\n\n#\n\n"},
        {0, "", "MRK 0.000000 0.000000 10.000000 20.000000\n\n#\n\n"},
        {0, "a\nb", "MRK 0.000000 0.000000 10.000000 20.000000\n\n#a\n#b\n\n"},
        {0, "a\n#b", "MRK 0.000000 0.000000 10.000000 20.000000\n\n#a\n#b\n\n"},  // no second "#"
        {0, "a\n", "MRK 0.000000 0.000000 10.000000 20.000000\n\n#a\n#\n\n"},
        {0, "a\rb\r\nc", "MRK 0.000000 0.000000 10.000000 20.000000\n\n#a\r#b\r#\n#c\n\n"},
    };
    for (auto const &c : cases) {
        PointList mrk = listWith(c.isColor, c.comment);
        EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }), c.bytes)
            << (c.comment ? c.comment : "(null)");
        mrkFree(mrk);
    }
    // mrkWriteHeader alone writes the same block. Extents print with six decimals, so -1.5f
    // becomes -1.500000 and 0.25f becomes 0.250000, and colour flag 1 selects the CMRK word.
    EXPECT_EQ(written([](FILE *fp) { return mrkWriteHeader(fp, 1, -1.5f, 2, 0.25f, 3, nullptr); }),
              "CMRK -1.500000 2.000000 0.250000 3.000000\n\n#\n\n");
}

TEST(PointListWrite, ElementLines) {
    const unsigned char pink[3] = {255, 0, 128};
    // An element line has a size (only when nonzero, with the kind letter right after it), the
    // letter, a tab, and then the coordinates. Points and fills print two coordinates; lines and
    // ellipses print four. Colour lists add a tab and 0x with six lowercase hex digits, red first.
    // The isColor 2 case shows that any nonzero flag selects colour output.
    struct Case {
        unsigned char kind; float size; const unsigned char *rgb; unsigned char isColor;
        const char *bytes;
    } const cases[] = {
        {ELEM_POINT, 0, WHITE, 0, "p\t1.000000 2.000000\n"},
        {ELEM_POINT, 2.5f, WHITE, 0, "2.500000p\t1.000000 2.000000\n"},   // letter follows at once
        {ELEM_POINT, 0, pink, 1, "p\t1.000000 2.000000\t0xff0080\n"},
        {ELEM_POINT, 0, pink, 0, "p\t1.000000 2.000000\n"},               // plain: no colour
        {ELEM_LINE, 0, WHITE, 0, "l\t1.000000 2.000000 3.000000 -4.500000\n"},
        {ELEM_ELLIPSE, 2, WHITE, 0, "2.000000e\t1.000000 2.000000 3.000000 -4.500000\n"},
        {ELEM_FILL, 1, pink, 1, "1.000000f\t1.000000 2.000000\t0xff0080\n"},
        {ELEM_LINE, 0, WHITE, 2, "l\t1.000000 2.000000 3.000000 -4.500000\t0xffffff\n"},
    };
    for (auto const &c : cases) {
        // Every element gets the same four coordinates. Points and fills print only the first
        // pair.
        PointListElem e = mrkNewElem(c.kind, c.rgb, c.size, 1, 2, 3, -4.5f);
        // r starts at -2 so that the expected 0 can only have come from mrkPutElem.
        int r = -2;
        EXPECT_EQ(written([&](FILE *fp) { return mrkPutElem(e, c.isColor, fp); }, &r), c.bytes);
        EXPECT_EQ(r, 0);
        mrkFreeElem(e);
    }
    // Black checks that the colour keeps its leading zeros: 0x000000, not 0x0.
    const unsigned char black[3] = {0, 0, 0};
    PointListElem e = mrkNewElem(ELEM_POINT, black, 0, 0, 0, 0, 0);
    EXPECT_EQ(written([&](FILE *fp) { return mrkPutElem(e, 1, fp); }),
              "p\t0.000000 0.000000\t0x000000\n");
    mrkFreeElem(e);
}

TEST(PointListWrite, WholeList) {
    const unsigned char rgb[3] = {1, 2, 3};
    // Elements follow the comment block, one per line, in the order they were added. Each is
    // written as mrkPutElem writes it, using the list's colour flag.
    PointList mrk = listWith(1, "made by hand");
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, rgb, 0, 1, 2, 0, 0));
    mrkAddElem(mrk, mrkNewElem(ELEM_ELLIPSE, rgb, 0.5f, 5, 5, 2, 1));
    EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }),
              "CMRK 0.000000 0.000000 10.000000 20.000000\n\n#made by hand\n\n"
              "p\t1.000000 2.000000\t0x010203\n"
              "0.500000e\t5.000000 5.000000 2.000000 1.000000\t0x010203\n");
    mrkFree(mrk);
}

TEST(PointListWrite, FailuresGiveMinusOne) {
    // A kind the model would refuse: -1 and nothing written.
    PointListElemRec bad{};
    // Kind 9 matches no element kind. Nothing at all reaches the stream, not even the zero size or
    // the coordinates.
    bad.kind = 9;
    int r = 0;
    EXPECT_EQ(written([&](FILE *fp) { return mrkPutElem(&bad, 0, fp); }, &r), "");
    EXPECT_EQ(r, -1);

    PointList mrk = listWith(0, nullptr);
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, WHITE, 0, 1, 2, 0, 0));
    // A stack record is placed in the list. mrkSaveF writes the header and the good point, and
    // then reports -1 for this record.
    mrkAddElem(mrk, &bad);
    EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }, &r),
              "MRK 0.000000 0.000000 10.000000 20.000000\n\n#\n\np\t1.000000 2.000000\n");
    EXPECT_EQ(r, -1);
    // Take the caller's record out again before the list frees its elements.
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE;) {
        // liRemAndNext unlinks the node and gives back its successor, so the loop advances in both
        // branches without stepping from a removed node.
        ln = liGet(ln) == &bad ? liRemAndNext(ln) : liNext(ln);
    }

    // mrkWriteHeader reports a null stream as -1. mrkSaveF and mrkGetElem instead assert, as
    // NullHandles checks.
    EXPECT_EQ(mrkWriteHeader(nullptr, 0, 0, 0, 1, 1, nullptr), -1);
    FILE *in = std::fopen("/dev/null", "r");  // writes to a read-only stream fail
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(mrkWriteHeader(in, 0, 0, 0, 1, 1, nullptr), -1);
    EXPECT_EQ(mrkSaveF(mrk, in), -1);
    // The first element is the valid white point, so this -1 comes from the failed write and not
    // from a bad kind.
    EXPECT_EQ(mrkPutElem(elemsOf(mrk)[0], 0, in), -1);
    std::fclose(in);

    // mrkSave fails both when the file cannot be opened and when its data cannot be written.
    EXPECT_EQ(mrkSave(mrk, "/nonexistent-dir/list.mrk"), -1);
    EXPECT_EQ(mrkSave(mrk, "/dev/full"), -1);  // the data is lost when the file is closed
    mrkFree(mrk);
}

// ---- reading element lines ----

struct Read {
    // Expected fields of one parsed element: kind, size, both coordinate pairs, then the three
    // colour bytes.
    unsigned char kind;
    float size, x1, y1, x2, y2;
    unsigned char red, green, blue;
};

TEST(PointListRead, ElementLinesAreReadLeniently) {
    // Kind letters may be upper or lower case, leading blanks are skipped, and a negative size
    // reads as 0. Blanks are needed only where two numbers would merge, as "1.5 F3.25 -4" shows.
    // Text after what the line needs is ignored. Blank lines and lines whose first non-blank is
    // "#" are skipped, and CRLF endings are accepted. Plain lists ignore a trailing colour and
    // stay white.
    struct Case { const char *text; unsigned char isColor; Read want; } const cases[] = {
        {"   P 1 2\n", 0, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},
        {"2l 0 0 5 5\n", 0, {ELEM_LINE, 2, 0, 0, 5, 5, 255, 255, 255}},
        {"-4p 1 2\n", 0, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},     // negative size: 0
        {"2.000000e\t1 2 3 4\n", 0, {ELEM_ELLIPSE, 2, 1, 2, 3, 4, 255, 255, 255}},
        {"1.5 F3.25 -4", 0, {ELEM_FILL, 1.5f, 3.25f, -4, 0, 0, 255, 255, 255}},  // no blanks, no LF
        {"p 1 2 whatever 0x123456\n", 0, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},
        {"\n  \t\n# note\n   #x\r\np 1 2\r\n", 0, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},
        {"L 1e2 2E-1 .5 -0\n", 0, {ELEM_LINE, 0, 100, 0.2f, 0.5f, 0, 255, 255, 255}},
        // Colours: "%li" numbers, bits 16-23 red, 8-15 green, 0-7 blue.
        {"p 1 2 255\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 0, 0, 255}},
        {"p 1 2\t0x00ff00\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 0, 255, 0}},
        {"p 1 2 -1\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},
        {"p 1 2 010\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 0, 0, 8}},            // octal
        {"p 1 2 0x7fff0080 rest\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 0, 128}},  // high bits go
        {"l 1 2 3 4 0XABCDEF\n", 1, {ELEM_LINE, 0, 1, 2, 3, 4, 0xab, 0xcd, 0xef}},
        {"p 1 2 99999999999999999999999\n", 1, {ELEM_POINT, 0, 1, 2, 0, 0, 255, 255, 255}},
    };
    // Colours keep only the low 24 bits. For 0x7fff0080 that gives red 0xff, green 0x00 and blue
    // 0x80, while -1 and an overflowing number both read as white.
    for (auto const &c : cases) {
        FILE *fp = streamOf(c.text);
        // error starts at 9, so the check that it becomes 0 shows that a successful read clears
        // it.
        unsigned char error = 9;
        // A null record asks mrkGetElem for a new element, which the test then frees.
        PointListElem e = mrkGetElem(nullptr, c.isColor, fp, &error);
        ASSERT_NE(e, nullptr) << c.text;
        EXPECT_EQ(error, 0);
        Read const &w = c.want;
        EXPECT_EQ(e->kind, w.kind) << c.text;
        EXPECT_EQ(e->size, w.size) << c.text;
        EXPECT_EQ(e->x1, w.x1) << c.text;
        EXPECT_EQ(e->y1, w.y1) << c.text;
        EXPECT_EQ(e->x2, w.x2) << c.text;
        EXPECT_EQ(e->y2, w.y2) << c.text;
        EXPECT_EQ(e->red, w.red) << c.text;
        EXPECT_EQ(e->green, w.green) << c.text;
        EXPECT_EQ(e->blue, w.blue) << c.text;
        mrkFreeElem(e);
        EXPECT_EQ(mrkGetElem(nullptr, c.isColor, fp, &error), nullptr);  // then the end
        // The end of input gives null with error 0. A bad line gives null with error 1, and that
        // difference is how callers tell them apart.
        EXPECT_EQ(error, 0);
        std::fclose(fp);
    }
}

TEST(PointListRead, BadLinesSetTheErrorAndAreConsumed) {
    // Non-finite numbers and numbers beyond float range are rejected. "2e5" is taken as one
    // number, which leaves no kind letter.
    struct Case { const char *line; unsigned char isColor; } const cases[] = {
        {"p 1\n", 0},               // too few coordinates
        {"l 1 2 3\n", 0},
        {"x 1 2\n", 0},             // unknown letter
        {"1.5\n", 0},               // no letter at all
        {"2e5 1 2 3 4\n", 0},       // 2e5 is one number: no letter follows
        {"p 1 2\n", 1},             // a colour list needs the colour
        {"p 1 2 red\n", 1},
        {"p nan 2\n", 0},           // not finite floats
        {"p 1 inf\n", 0},
        {"p 1e39 2\n", 0},
        {"l 1 2 3 -1e999\n", 0},
        {"1e999p 1 2\n", 0},
        {"nan p 1 2\n", 0},
        {"\x80\xff p 1 2\n", 0},    // high bytes are no whitespace
    };
    for (auto const &c : cases) {
        // Each bad line is followed by a good one. Its colour 0 makes it valid in both plain and
        // colour lists, so reading it proves the bad line was consumed whole.
        FILE *fp = streamOf(std::string(c.line) + "p 7 8 0\n");
        unsigned char error = 0;
        EXPECT_EQ(mrkGetElem(nullptr, c.isColor, fp, &error), nullptr) << c.line;
        EXPECT_EQ(error, 1) << c.line;
        PointListElem next = mrkGetElem(nullptr, c.isColor, fp, &error);  // the next line
        ASSERT_NE(next, nullptr) << c.line;
        EXPECT_EQ(next->x1, 7.0f);
        mrkFreeElem(next);
        std::fclose(fp);
    }
}

TEST(PointListRead, RefillsTheCallersRecord) {
    FILE *fp = streamOf("l 1 2 3 4\np 5 6\nq\n");
    PointListElemRec own{};
    unsigned char error;
    // Given a record, mrkGetElem fills that record and returns it instead of making a new one. A
    // point leaves x2 as the line read before set it.
    EXPECT_EQ(mrkGetElem(&own, 0, fp, &error), &own);
    EXPECT_EQ(own.kind, ELEM_LINE);
    EXPECT_EQ(mrkGetElem(&own, 0, fp, &error), &own);
    EXPECT_EQ(own.kind, ELEM_POINT);
    EXPECT_EQ(own.x1, 5.0f);
    EXPECT_EQ(own.x2, 3.0f);  // a point keeps the record's second pair
    // The snapshot shows that the bad "q" line leaves the record's kind as the point read before.
    PointListElemRec before = own;
    EXPECT_EQ(mrkGetElem(&own, 0, fp, &error), nullptr);
    EXPECT_EQ(error, 1);
    EXPECT_EQ(own.kind, before.kind);
    std::fclose(fp);
}

TEST(PointListRead, ReadErrorIsNoEndOfInput) {
    FILE *out = std::fopen("/dev/null", "w");  // reading a write-only stream fails
    ASSERT_NE(out, nullptr);
    unsigned char error = 0;
    // A stream that cannot be read gives null with error 1, so a read failure is not mistaken for
    // a clean end of input.
    EXPECT_EQ(mrkGetElem(nullptr, 0, out, &error), nullptr);
    EXPECT_EQ(error, 1);
    std::fclose(out);
}

TEST(PointListRead, LinesAreTakenIn299BytePieces) {
    // Pads s with spaces to n bytes. n must not be smaller than s.size(), or the count would wrap.
    auto padded = [](const std::string &s, size_t n) { return s + std::string(n - s.size(), ' '); };
    // Lines are read in pieces of at most 299 bytes. A piece without a line feed is parsed alone,
    // and the rest of the physical line is then read as a further line. With 293 padded bytes plus
    // "p 3 4\n" the whole text fits in one piece, so "p 3 4" is trailing text and is ignored. Once
    // a piece starts with "#", everything up to the next line feed is dropped, even past a NUL
    // byte.
    struct Case { std::string text; std::vector<float> x1s; } const cases[] = {
        {padded("p 1 2", 299) + "\n", {1}},                  // 299 bytes: one line
        {padded("p 1 2", 299) + "p 3 4\n", {1, 3}},          // longer: a second line begins
        {padded("p 1 2", 299) + padded("p 3 4", 299) + "p 5 6\n", {1, 3, 5}},
        {std::string(1000, ' ') + "p 9 9\n", {9}},           // blank pieces are skipped
        {padded("p 1 2", 293) + "p 3 4\n", {1}},             // 299 with the LF: rest ignored
        // A "#" line is skipped whole, however long: what follows its first piece is no
        // element, even where it reads as one.
        {"p 1 2\n#" + std::string(1000, 'c') + "\np 3 4\n", {1, 3}},
        {"p 1 2\n" + padded("#", 299) + "p 7 7\np 3 4\n", {1, 3}},
        {"p 1 2\n" + padded("#", 298) + "\np 3 4\n", {1, 3}},
        {"p 1 2\n  #" + std::string(200000, 'c') + "\np 3 4\n", {1, 3}}, // past the stream's buffer
        {"p 1 2\n#" + std::string(500, 'c'), {1}},         // to the end of input
        {"p 1 2\n#a" + std::string(1, '\0') + std::string(400, 'c') + "\np 3 4\n", {1, 3}}, // a NUL byte in it
    };
    for (auto const &c : cases) {
        // A fixed valid header puts each text in the element section.
        PointList mrk = loadText("MRK 0 0 1 1\n" + c.text);
        ASSERT_NE(mrk, nullptr) << c.text.size();
        std::vector<float> x1s;
        for (PointListElem e : elemsOf(mrk)) x1s.push_back(e->x1);
        EXPECT_EQ(x1s, c.x1s) << c.text.size();
        mrkFree(mrk);
    }
    // 299 bytes and then "x": the piece "x\n" is a bad line.
    EXPECT_EQ(loadText("MRK 0 0 1 1\n" + padded("p 1 2", 299) + "x\n"), nullptr);
}

// ---- headers and whole loads ----

TEST(PointListRead, Headers) {
    // The header needs MRK or CMRK in exact case, followed by four numbers. These may be separated
    // by any whitespace, including line breaks, and "#" comments may appear between them. Each
    // number must be a whole, finite float token, so "20p", "ten", 1e999 and nan all fail. On
    // failure isColor and the comment keep their earlier values, which the 7 and the sentinel
    // check.
    struct Case { const char *text; int result; unsigned char isColor; float w, h; } const cases[] = {
        {"MRK 0 0 10 20\n", 0, 0, 10, 20},
        {"CMRK 1.5 -2 3e1 4\n#x\n", 0, 1, 30, 4},
        {"  MRK\n0\n0 #c\n 10\t20", 0, 0, 10, 20},
        {"mrk 0 0 10 20\n", -1, 0, 0, 0},        // the magic word is case sensitive
        {"XMRK 0 0 10 20\n", -1, 0, 0, 0},
        {"MRK 0 0 10\n", -1, 0, 0, 0},           // cut short
        {"MRK\n", -1, 0, 0, 0},
        {"", -1, 0, 0, 0},
        {"MRK 0 0 ten 20\n", -1, 0, 0, 0},
        {"MRK 0 0 10 20p\n", -1, 0, 0, 0},       // not wholly a number
        {"MRK 0 0 1e999 20\n", -1, 0, 0, 0},
        {"MRK 0 nan 10 20\n", -1, 0, 0, 0},
    };
    for (auto const &c : cases) {
        FILE *fp = streamOf(c.text);
        unsigned char isColor = 7;
        float x = -9, y = -9, w = -9, h = -9;
        String comment = reinterpret_cast<String>(&isColor);  // a sentinel, never read
        String *commentp = &comment;
        EXPECT_EQ(mrkReadHeader(fp, &isColor, &x, &y, &w, &h, commentp), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(isColor, c.isColor) << c.text;
            EXPECT_EQ(w, c.w);
            EXPECT_EQ(h, c.h);
            // The comment read on a successful header belongs to the caller.
            strFree(comment);
        } else {
            EXPECT_EQ(isColor, 7) << c.text;
            EXPECT_EQ(comment, reinterpret_cast<String>(&isColor)) << c.text;
        }
        std::fclose(fp);
    }
}

TEST(PointListRead, HeaderWithoutCommentAddressLeavesTheBlockToTheElementReader) {
    FILE *fp = streamOf("MRK 0 0 1 1\n\n#a comment\n\np 1 2\n");
    unsigned char isColor;
    float x, y, w, h;
    // No comment address is given here, yet the next element read reaches the point. The comment
    // block never shows up as a bad element line.
    ASSERT_EQ(mrkReadHeader(fp, &isColor, &x, &y, &w, &h, nullptr), 0);
    unsigned char error;
    PointListElem e = mrkGetElem(nullptr, isColor, fp, &error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->x1, 1.0f);
    mrkFreeElem(e);
    std::fclose(fp);
}

// A comment on the header's line longer than a piece, left to the element reader.
TEST(PointListRead, LongHeaderCommentLeftToTheElementReaderIsSkippedWhole) {
    // The header line ends in "#" and 350 braces, more than one piece, followed by a colour point
    // of size 1.
    const std::string text = "CMRK 0 0 40 3#" + std::string(350, '{') + "\n1p 1 2 0xff\n";
    // With and without a comment address, the only element read is the point, and the end follows
    // with error 0. So no piece of braces is mistaken for an element.
    for (bool withComment : {false, true}) {
        FILE *fp = streamOf(text.c_str());
        unsigned char isColor;
        float x, y, w, h;
        String comment = nullptr;
        ASSERT_EQ(mrkReadHeader(fp, &isColor, &x, &y, &w, &h, withComment ? &comment : nullptr), 0);
        unsigned char error = 7;
        PointListElem e = mrkGetElem(nullptr, isColor, fp, &error);
        ASSERT_NE(e, nullptr) << withComment;
        EXPECT_EQ(e->x1, 1.0f);
        EXPECT_EQ(mrkGetElem(nullptr, isColor, fp, &error), nullptr);
        EXPECT_EQ(error, 0);
        mrkFreeElem(e);
        strFree(comment);
        std::fclose(fp);
    }
}

TEST(PointListLoad, LoadsHeaderCommentAndElements) {
    // Comment lines lose their "#" and are joined with LF, without a trailing LF. A "#" line among
    // the elements is skipped rather than added to the comment. "2L" gives a line of size 2.
    PointList mrk = loadText("CMRK 1 2 30 40\n\n#first\n#second\n\n"
                             "p 1 2 0xff0000\n# skipped\n\n  2L 3 4 5 6 0x00ff00\n");
    ASSERT_NE(mrk, nullptr);
    EXPECT_EQ(mrk->isColor, 1);
    EXPECT_EQ(mrk->xbase, 1.0f);
    EXPECT_EQ(mrk->height, 40.0f);
    EXPECT_STREQ(strGet(mrk->comment), "first\nsecond");
    auto elems = elemsOf(mrk);
    ASSERT_EQ(elems.size(), 2u);
    EXPECT_EQ(elems[0]->kind, ELEM_POINT);
    EXPECT_EQ(elems[0]->red, 255);
    EXPECT_EQ(elems[1]->kind, ELEM_LINE);
    EXPECT_EQ(elems[1]->size, 2.0f);
    EXPECT_EQ(elems[1]->green, 255);
    mrkFree(mrk);

    PointList empty = loadText("MRK 0 0 1 1\n");  // no elements is no failure
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(liLen(empty->elems), 0);
    // With no comment lines, the list's comment is null rather than an empty string.
    EXPECT_EQ(empty->comment, nullptr);
    mrkFree(empty);
}

TEST(PointListLoad, FailuresReturnNullAndKeepNothing) {
    // mrkLoadF returns null for a wrong magic word, a zero or negative extent, or a truncated
    // header. It also returns null for any bad element line, even one that follows good ones.
    const char *cases[] = {
        "PNG 0 0 10 20\n",
        "MRK 0 0 0 20\n#a comment that must be freed\n",   // width 0
        "MRK 0 0 10 -1\n",
        "MRK 0 0 10",                                     // ends inside the header
        "MRK 0 0 10 20\np 1 2\nl 1 2 3 4\np 1\n",         // a bad line after good ones
        "CMRK 0 0 10 20\np 1 2 0xff\np 1 2\n",            // a colour missing
        "MRK 0 0 10 20\nx\n",
    };
    for (const char *text : cases) EXPECT_EQ(loadText(text), nullptr) << text;
}

TEST(PointListLoad, MalformedInputNeverCrashes) {
    std::vector<std::string> inputs = {
        std::string("MRK 0 0 1 1\np 1 2\0p 3 4\n", 24),     // a NUL ends the line's text
        std::string("\0\0\0\0", 4),
        std::string("MRK 0 0 1 1\n") + std::string(100000, 'p'),  // one endless line
        std::string("MRK 0 0 1 1\n#") + std::string(100000, 'c'),  // an endless comment
        std::string(100000, '9'),                            // an endless token
        "MRK 0 0 1 1\n" + std::string(5000, '\n'),
        "MRK 0 0 1 1\n1e999999999999999p 1 2\n",
        "CMRK 0 0 1 1\np 1 2 0x\n",
    };
    // A fixed seed makes the 500 generated inputs the same on every run. Headers alternate between
    // plain and colour. Two thirds of the tails draw from the alphabet and the rest from any byte
    // value.
    std::mt19937 rng(12345);
    const std::string alphabet = "MRKCplef0123456789.-+exX# \t\n\r\0\xff";
    for (int i = 0; i < 500; i++) {
        std::string s = i % 2 ? "MRK 0 0 1 1\n" : "CMRK 1 1 2 2\n";
        int n = static_cast<int>(rng() % 400);
        for (int j = 0; j < n; j++) {
            s += i % 3 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() & 0xff);
        }
        inputs.push_back(s);
    }
    int loaded = 0;
    for (auto const &in : inputs) {
        PointList mrk = loadText(in);
        if (mrk != nullptr) loaded++;
        // mrkFree also receives null for rejected inputs.
        mrkFree(mrk);
    }
    EXPECT_GT(loaded, 0);
    // Only the text before the NUL counts, so this input loads with exactly one element.
    PointList first = loadText(inputs[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(liLen(first->elems), 1);
    mrkFree(first);
}

// ---- round trips ----

TEST(PointListRoundTrip, SavedListsLoadBackEqual) {
    const unsigned char pink[3] = {255, 0, 128}, teal[3] = {0, 128, 128};
    // Saving, loading and saving again must give the same bytes, for both plain and colour lists.
    for (unsigned char isColor : {0, 1}) {
        // The comment has leading blanks and a trailing LF, and both must survive the round trip.
        PointList mrk = mrkNew(isColor, -1.25f, 2.5f, 640, 480, strMake("a list\n  indented\n"));
        mrkAddElem(mrk, mrkNewElem(ELEM_POINT, pink, 0, 1.5f, -2, 0, 0));
        // 100.125 and the other values are exact at six decimals, so they read back equal to what
        // was saved.
        mrkAddElem(mrk, mrkNewElem(ELEM_LINE, teal, 2, 0, 0, 100.125f, 50));
        mrkAddElem(mrk, mrkNewElem(ELEM_ELLIPSE, pink, 0.5f, 10, 10, 3, 4));
        mrkAddElem(mrk, mrkNewElem(ELEM_FILL, teal, 7, 5, 6, 0, 0));
        std::string bytes = written([&](FILE *fp) { return mrkSaveF(mrk, fp); });
        PointList back = loadText(bytes);
        ASSERT_NE(back, nullptr) << bytes;
        EXPECT_EQ(back->isColor, isColor);
        EXPECT_EQ(back->xbase, mrk->xbase);
        EXPECT_EQ(back->ybase, mrk->ybase);
        EXPECT_EQ(back->width, mrk->width);
        EXPECT_EQ(back->height, mrk->height);
        EXPECT_STREQ(strGet(back->comment), "a list\n  indented\n");
        auto a = elemsOf(mrk), b = elemsOf(back);
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(b[i]->kind, a[i]->kind) << i;
            EXPECT_EQ(b[i]->size, a[i]->size) << i;
            EXPECT_EQ(b[i]->x1, a[i]->x1) << i;
            EXPECT_EQ(b[i]->y1, a[i]->y1) << i;
            // Only lines and ellipses write the second pair, so points and fills do not get it
            // back.
            if (a[i]->kind == ELEM_LINE || a[i]->kind == ELEM_ELLIPSE) {
                EXPECT_EQ(b[i]->x2, a[i]->x2) << i;
                EXPECT_EQ(b[i]->y2, a[i]->y2) << i;
            }
            // Plain lists carry no colours: everything comes back white.
            EXPECT_EQ(b[i]->red, isColor ? a[i]->red : 255) << i;
            EXPECT_EQ(b[i]->green, isColor ? a[i]->green : 255) << i;
            EXPECT_EQ(b[i]->blue, isColor ? a[i]->blue : 255) << i;
        }
        EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(back, fp); }), bytes);
        mrkFree(mrk);
        mrkFree(back);
    }
}

TEST(PointListRoundTrip, TinyExtentsLoadBackExactly) {
    // Positive extents that "%f" prints as 0.000000 would make a file no loader accepts.
    struct Case { float width, height; } const cases[] = {
        {2e-7f, 20},                        // the width alone
        {10, 4.99999987e-7f},               // the float nearest 0.0000005 still prints 0
        {1e-45f, 1e-38f},                   // the smallest float; a tiny normal one
    };
    // A width or height that printed as 0.000000 would be rejected on loading. Passing here shows
    // these tiny extents are saved in a form that reads back bit for bit and saves to the same
    // bytes.
    for (auto const &c : cases) {
        PointList mrk = mrkNew(0, 0, 0, c.width, c.height, nullptr);
        ASSERT_NE(mrk, nullptr);
        std::string bytes = written([&](FILE *fp) { return mrkSaveF(mrk, fp); });
        PointList back = loadText(bytes);
        ASSERT_NE(back, nullptr) << bytes;
        EXPECT_EQ(back->width, c.width) << bytes;
        EXPECT_EQ(back->height, c.height) << bytes;
        EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(back, fp); }), bytes);
        mrkFree(mrk);
        mrkFree(back);
    }
    // One that prints as 0.000001 keeps "%f" (and reads back rounded, as every number).
    PointList mrk = mrkNew(0, 0, 0, 5.1e-7f, 0.25f, nullptr);
    EXPECT_EQ(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }),
              "MRK 0.000000 0.000000 0.000001 0.250000\n\n#\n\n");
    mrkFree(mrk);
}

TEST(PointListRoundTrip, CommentsComeBackAsWritten) {
    // Texts without carriage returns and without "#" right after a line feed.
    const char *comments[] = {
        "a", "a\nb", "a\n", "\n", "\n\na", "  spaced\tout  ", "x#y # z", "#leading", "\xe9t\xe9",
    };
    // Each comment must come back byte for byte, including a leading or embedded "#", tabs, lone
    // LFs and high bytes.
    for (const char *text : comments) {
        PointList mrk = listWith(0, text);
        PointList back = loadText(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }));
        ASSERT_NE(back, nullptr);
        EXPECT_STREQ(strGet(back->comment), text);
        mrkFree(mrk);
        mrkFree(back);
    }
    // An empty comment and none read back alike: none.
    PointList mrk = listWith(0, "");
    PointList back = loadText(written([&](FILE *fp) { return mrkSaveF(mrk, fp); }));
    EXPECT_EQ(back->comment, nullptr);
    mrkFree(mrk);
    mrkFree(back);
}

TEST(PointListRoundTrip, ThroughAFile) {
    const char *dir = std::getenv("TMPDIR");
    // The process id in the name keeps concurrent test processes from sharing one file.
    std::string path = std::string(dir != nullptr ? dir : "/tmp") + "/format_test_" +
                       std::to_string(::getpid()) + ".mrk";
    PointList mrk = listWith(1, "on disk");
    mrkAddElem(mrk, mrkNewElem(ELEM_FILL, WHITE, 0, 1, 2, 0, 0));
    ASSERT_EQ(mrkSave(mrk, path.c_str()), 0);
    PointList back = mrkLoad(path.c_str());
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(strGet(back->comment), "on disk");
    EXPECT_EQ(liLen(back->elems), 1);
    // A null path reads the standard input (replaced in a child process here).
    EXPECT_EXIT(
        {
            if (std::freopen(path.c_str(), "r", stdin) == nullptr) std::exit(2);
            PointList in = mrkLoad(nullptr);
            int status = in != nullptr && liLen(in->elems) == 1 ? 0 : 1;
            mrkFree(in);
            std::exit(status);
        },
        testing::ExitedWithCode(0), "");
    // The file is removed before the last check, which expects loading a missing path to give
    // null.
    std::remove(path.c_str());
    mrkFree(mrk);
    mrkFree(back);
    EXPECT_EQ(mrkLoad(path.c_str()), nullptr);  // gone: cannot be opened
}

TEST(PointListRoundTrip, NullPathWritesTheStandardOutput) {
    PointList mrk = listWith(0, nullptr);
    mrkAddElem(mrk, mrkNewElem(ELEM_POINT, WHITE, 0, 1, 2, 0, 0));
    testing::internal::CaptureStdout();
    // A null path sends the save to standard output. The bytes match a plain list holding one
    // white point.
    EXPECT_EQ(mrkSave(mrk, nullptr), 0);
    std::fflush(stdout);  // left unflushed by the save
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "MRK 0.000000 0.000000 10.000000 20.000000\n\n#\n\np\t1.000000 2.000000\n");
    mrkFree(mrk);
}

// ---- broken contracts ----

TEST(PointListFormatDeath, NullHandles) {
    // Null list or stream handles trigger assertions rather than -1 returns. Each call must die
    // with a message that names the failed condition, and the first also names format.cpp and a
    // line.
    PointList mrk = listWith(0, nullptr);
    FILE *fp = streamOf("");
    unsigned char error;
    EXPECT_DEATH(mrkLoadF(nullptr), "format.cpp:[0-9]+: failed assertion `fp != \\(FILE \\*\\) NULL'");
    EXPECT_DEATH(mrkGetElem(nullptr, 0, nullptr, &error), "failed assertion `fp != \\(FILE \\*\\) NULL'");
    EXPECT_DEATH(mrkSave(nullptr, "x"), "failed assertion `mrk != \\(PointList\\) NULL'");
    EXPECT_DEATH(mrkSaveF(nullptr, nullptr), "failed assertion `mrk != \\(PointList\\) NULL'");
    EXPECT_DEATH(mrkSaveF(mrk, nullptr), "failed assertion `fp != \\(FILE \\*\\) NULL'");
    std::fclose(fp);
    mrkFree(mrk);
}

}  // namespace
