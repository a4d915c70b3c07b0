/*
 * Tests the image allocator, the initializer, the free routine and the PNG and PNM writers. Images
 * come from im_NewOrWrap_, whose rows and columns are indexed by absolute coordinates starting at
 * the header's xbase and ybase, with bytesOf giving the bytes per pixel. The writer tests fill a
 * patterned image, write it to a per-process temporary file, and decode it with an independent
 * reader (libpng, or the PNM parser here) to compare every sample with expected. Each image is
 * released with im_Free_ given its own type, since that call refuses a mismatched type.
 */
#include "platform/image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

// Huge requests must come back as null under the address and thread sanitizers too.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Colour pixels take three bytes and every other type takes one, so even binary images hold one
// byte per pixel in memory; an unknown type such as 2 also counts as one.
int bytesOf(int type) { return type == IMAGE_COLOR ? 3 : 1; }

std::string tempPath(const char *suffix)
{
    // The process id keeps concurrent test runs apart and the counter keeps calls within one run
    // apart; for example, the third call in process 123 with ".png" gives
    // /tmp/image_test_123_2.png.
    static int serial = 0;
    return "/tmp/image_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++) +
           suffix;
}

bool fileExists(const std::string &path)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    // The stream is closed only when it opened; the returned value compares just the pointer and
    // does not use the stream again.
    if (fp != nullptr) std::fclose(fp);
    return fp != nullptr;
}

TEST(Image, NewIsZeroedAndIndexedByAbsoluteCoordinates) {
    // The extreme origins check that indexing uses the absolute coordinates right up to the ends
    // of the int range.
    struct Case { unsigned short type; int width, height, xbase, ybase; } const cases[] = {
        {IMAGE_BINARY, 5, 5, 0, 0},
        {IMAGE_GRAY, 3, 7, -10, 4},          // negative origin along x
        {IMAGE_COLOR, 4, 2, 1000, -2000},
        {IMAGE_GRAY, 1, 1, INT_MAX, INT_MAX}, // last representable pixel
        {IMAGE_COLOR, 2, 2, INT_MIN, INT_MIN},
    };
    for (auto const &c : cases) {
        Image *im = im_NewOrWrap_(c.type, c.width, c.height, c.xbase, c.ybase, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr) << "type " << c.type;
        const ImageHeader *h = im->header;
        EXPECT_EQ(h->width, c.width);
        EXPECT_EQ(h->height, c.height);
        EXPECT_EQ(h->xbase, c.xbase);
        EXPECT_EQ(h->ybase, c.ybase);
        EXPECT_EQ(h->type, c.type);
        EXPECT_EQ(h->comment, nullptr);
        const int bpp = bytesOf(c.type);
        // Each pixel is 0 and its own storage: writing a distinct value to every byte
        // and reading them all back shows the rows neither overlap nor leave the block.
        unsigned char v = 1;
        // The loop bounds are 64-bit because ybase + height overflows int in the INT_MAX cases;
        // for example, INT_MAX + 1 marks the end of the single-row case.
        for (int64_t y = c.ybase; y < int64_t{c.ybase} + c.height; y++)
            for (int64_t x = c.xbase; x < int64_t{c.xbase} + c.width; x++)
                for (int k = 0; k < bpp; k++) {
                    // x * bpp is computed in 64 bits, so with x = INT_MIN and bpp = 3 the column
                    // offset does not wrap.
                    EXPECT_EQ(im->rows[y][x * bpp + k], 0);
                    // v is a byte, but the largest case writes 5 x 5 x 1 = 25 values, so every
                    // byte in every case gets a distinct value below 256.
                    im->rows[y][x * bpp + k] = v++;
                }
        v = 1;
        for (int64_t y = c.ybase; y < int64_t{c.ybase} + c.height; y++)
            for (int64_t x = c.xbase; x < int64_t{c.xbase} + c.width; x++)
                for (int k = 0; k < bpp; k++) EXPECT_EQ(im->rows[y][x * bpp + k], v++);
        // A matching type makes the free succeed with 0.
        EXPECT_EQ(im_Free_(im, c.type), 0);
    }
}

TEST(Image, RefusesWhatItCannotMake) {
    struct Case { const char *why; unsigned short type; int width, height, xbase, ybase, a; }
    // The field a is passed as the first of the trailing arguments; any nonzero value there is
    // refused. Width 2 at x = INT_MAX and height 3 from y = INT_MAX - 1 each put the last pixel at
    // INT_MAX + 1. INT_MAX squared single-byte pixels is about 4.6e18 bytes, which the allocator
    // must refuse (hence allocator_may_return_null). Three times that, about 1.4e19, is above the
    // 64-bit PTRDIFF_MAX of about 9.2e18.
    const cases[] = {
        {"unknown type", 2, 4, 4, 0, 0, 0},
        {"zero width", IMAGE_GRAY, 0, 4, 0, 0, 0},
        {"negative height", IMAGE_GRAY, 4, -1, 0, 0, 0},
        {"wrap argument set", IMAGE_GRAY, 4, 4, 0, 0, 1},
        {"last column overflows", IMAGE_GRAY, 2, 1, INT_MAX, 0, 0},
        {"last row overflows", IMAGE_GRAY, 1, 3, 0, INT_MAX - 1, 0},
        {"heap refuses", IMAGE_GRAY, INT_MAX, INT_MAX, 0, 0, 0},
        // Refused before the heap is asked: no object may exceed PTRDIFF_MAX bytes.
        {"beyond PTRDIFF_MAX bytes", IMAGE_COLOR, INT_MAX, INT_MAX, 0, 0, 0},
    };
    for (auto const &c : cases)
        EXPECT_EQ(im_NewOrWrap_(c.type, c.width, c.height, c.xbase, c.ybase, c.a, 0, 0, 0),
                  nullptr) << c.why;
}

TEST(Image, InitSetsEveryPixel) {
    const unsigned char colour[3] = {10, 20, 30};
    const unsigned char grey = 77;
    // The colour image spans x from -1 to 1 and y from -1 to 0, so the checks below address
    // columns through 3 * x with negative x.
    Image *c = im_NewOrWrap_(IMAGE_COLOR, 3, 2, -1, -1, 0, 0, 0, 0);
    Image *g = im_NewOrWrap_(IMAGE_GRAY, 3, 2, 5, 5, 0, 0, 0, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(im_Init_(c, c->header, colour), 0);
    EXPECT_EQ(im_Init_(g, g->header, &grey), 0);
    for (int y = -1; y <= 0; y++)
        for (int x = -1; x <= 1; x++)
            EXPECT_EQ(std::memcmp(&c->rows[y][3 * x], colour, 3), 0) << x << "," << y;
    for (int y = 5; y <= 6; y++)
        for (int x = 5; x <= 7; x++) EXPECT_EQ(g->rows[y][x], grey);
    // Null arguments and a header that is not the image's are refused.
    EXPECT_EQ(im_Init_(nullptr, c->header, colour), -1);
    EXPECT_EQ(im_Init_(c, nullptr, colour), -1);
    EXPECT_EQ(im_Init_(c, c->header, nullptr), -1);
    // The header of a different image is refused even though it is a valid header.
    EXPECT_EQ(im_Init_(c, g->header, colour), -1);
    im_Free_(c, IMAGE_COLOR);
    im_Free_(g, IMAGE_GRAY);
}

TEST(Image, FreeReleasesTheCommentAndChecksTheType) {
    Image *im = im_NewOrWrap_(IMAGE_BINARY, 2, 2, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    im->header->comment = strMake("drawn by a test"); // the leak checker watches it
    // After the refused call the image and its comment must still be intact, so the next call
    // frees both; the leak checker would report the comment if either call dropped it.
    EXPECT_EQ(im_Free_(im, IMAGE_GRAY), -1);          // wrong type: nothing released
    EXPECT_EQ(im_Free_(im, IMAGE_BINARY), 0);
    // A null image counts as a successful free.
    EXPECT_EQ(im_Free_(nullptr, IMAGE_BINARY), 0);
}

// ---- writers ----

// A 10 x 3 image at origin (-4, 7) whose pixels depend on their position.
Image *patterned(unsigned short type, const char *comment)
{
    // Binary pixels are 1 where (x + y) % 3 == 0, which is never negative here because x + y is at
    // least 3. Other types take 40y + 7x + k + 60 truncated to a byte; for example, at (-4, 7)
    // with k = 0 this is 312, stored as 56.
    Image *im = im_NewOrWrap_(type, 10, 3, -4, 7, 0, 0, 0, 0);
    for (int y = 7; y < 10; y++)
        for (int x = -4; x < 6; x++)
            for (int k = 0; k < bytesOf(type); k++)
                im->rows[y][x * bytesOf(type) + k] =
                    type == IMAGE_BINARY ? (x + y) % 3 == 0
                                         : static_cast<unsigned char>(40 * y + 7 * x + k + 60);
    if (comment != nullptr) im->header->comment = strMake(comment);
    return im;
}

// Decoded rows start at row 0 and column 0 whatever the source image's origin.
struct Decoded {
    int width = 0, height = 0;
    std::vector<std::vector<unsigned char>> rows; // one byte per sample, origin at 0
    std::string comment;
};

// Reads a PNG with libpng, bits unpacked to one byte each.
bool readPng(const std::string &path, Decoded *out)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any read error; the handler frees both structures and closes the
    // file before reporting failure.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(fp);
        return false;
    }
    png_init_io(png, fp);
    // PNG_TRANSFORM_PACKING expands 1-bit samples to one byte each, holding 0 or 1, so binary rows
    // compare pixel by pixel.
    png_read_png(png, info, PNG_TRANSFORM_PACKING, nullptr);
    out->width = static_cast<int>(png_get_image_width(png, info));
    out->height = static_cast<int>(png_get_image_height(png, info));
    const size_t rowBytes = png_get_rowbytes(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (int y = 0; y < out->height; y++) out->rows.emplace_back(rows[y], rows[y] + rowBytes);
    png_textp text = nullptr;
    int ntext = 0;
    // When several text chunks have the key "Comment", the last one read wins.
    png_get_text(png, info, &text, &ntext);
    for (int k = 0; k < ntext; k++)
        if (std::strcmp(text[k].key, "Comment") == 0) out->comment = text[k].text;
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(fp);
    return true;
}

// Parses a binary PNM; comment lines are joined with line feeds, without their "# ".
bool readPnm(const std::string &path, Decoded *out, std::string *magic)
{
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (fp == nullptr) return false;
    char line[256];
    // The comma expression closes the file and then returns false.
    if (std::fgets(line, sizeof line, fp) == nullptr) return std::fclose(fp), false;
    *magic = std::string(line, 2);
    std::vector<std::string> comments;
    // The loop stops at the first line not starting with '#', leaving the dimensions line in the
    // buffer for the sscanf below.
    while (std::fgets(line, sizeof line, fp) != nullptr && line[0] == '#') {
        std::string c(line);
        EXPECT_EQ(c.compare(0, 2, "# "), 0) << c;
        // The substring drops "# " and the final line feed; for example, "# one\n" (6 bytes) gives
        // substr(2, 3), which is "one".
        comments.push_back(c.substr(2, c.size() - 3));
    }
    for (size_t k = 0; k < comments.size(); k++)
        out->comment += (k ? "\n" : "") + comments[k];
    if (std::sscanf(line, "%d %d", &out->width, &out->height) != 2) return std::fclose(fp), false;
    if (*magic != "P4") {
        int maxval = 0;
        // Only a maxval of 255 followed by exactly one line feed is accepted, so the pixel data
        // starts at the next byte; P4 has no maxval.
        if (std::fscanf(fp, "%d", &maxval) != 1 || maxval != 255 || std::fgetc(fp) != '\n')
            return std::fclose(fp), false;
    }
    // P4 packs eight pixels per byte and rounds each row up, so a width of 10 takes 2 bytes.
    const size_t rowBytes = *magic == "P4"   ? (out->width + 7) / 8
                            : *magic == "P6" ? 3 * out->width
                                             : out->width;
    for (int y = 0; y < out->height; y++) {
        std::vector<unsigned char> row(rowBytes);
        if (std::fread(row.data(), 1, rowBytes, fp) != rowBytes) return std::fclose(fp), false;
        if (*magic == "P4") { // unpack to one byte per pixel
            std::vector<unsigned char> bits(out->width);
            // The most significant bit of each byte holds the leftmost of its eight pixels.
            for (int x = 0; x < out->width; x++) bits[x] = (row[x / 8] >> (7 - x % 8)) & 1;
            row = bits;
        }
        out->rows.push_back(row);
    }
    // Success also requires that no byte follows the last row, so extra output from the writer
    // fails the read.
    const bool atEnd = std::fgetc(fp) == EOF;
    std::fclose(fp);
    return atEnd;
}

// The byte a writer should have stored for sample k of pixel (x, y); `blackIs` is the
// value a drawn binary pixel takes in the file.
unsigned char expected(const Image *im, int x, int y, int k, int blackIs)
{
    // The sample is read at absolute image coordinates. For binary images any nonzero byte counts
    // as drawn and maps to blackIs, and zero maps to its negation.
    const unsigned char v = im->rows[y][x * bytesOf(im->header->type) + k];
    if (im->header->type != IMAGE_BINARY) return v;
    return v ? blackIs : !blackIs;
}

// The fast writer trades size for speed only: the same pixels and comment.
TEST(ImageWriter, PngCarriesPixelsAndComment) {
    // Both PNG writers must produce the same decoded content for every image type.
    for (auto write : {imWritePngF, imWritePngFastF})
    for (unsigned short type : {IMAGE_BINARY, IMAGE_GRAY, IMAGE_COLOR}) {
        Image *im = patterned(type, "two\nlines");
        const std::string path = tempPath(".png");
        FILE *fp = std::fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(write(im, fp), 0);
        ASSERT_EQ(std::fclose(fp), 0);
        Decoded d;
        ASSERT_TRUE(readPng(path, &d)) << "type " << type;
        EXPECT_EQ(d.width, 10);
        EXPECT_EQ(d.height, 3);
        EXPECT_EQ(d.comment, "two\nlines");
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 10; x++)
                for (int k = 0; k < bytesOf(type); k++)
                    EXPECT_EQ(d.rows[y][x * bytesOf(type) + k], expected(im, x - 4, y + 7, k, 0))
                        << "type " << type << " at " << x << "," << y;
        std::remove(path.c_str());
        im_Free_(im, type);
    }
}

TEST(ImageWriter, PnmCarriesPixelsAndCommentLines) {
    struct Case { unsigned short type; const char *magic; } const cases[] = {
        {IMAGE_BINARY, "P4"}, {IMAGE_GRAY, "P5"}, {IMAGE_COLOR, "P6"},
    };
    for (auto const &c : cases) {
        // CR, LF and CRLF all end a comment line; each line gets its own "#".
        Image *im = patterned(c.type, "one\rtwo\r\nthree\n");
        const std::string path = tempPath(".pnm");
        ASSERT_EQ(imWritePnm(im, path.c_str()), 0);
        Decoded d;
        std::string magic;
        ASSERT_TRUE(readPnm(path, &d, &magic)) << c.magic;
        EXPECT_EQ(magic, c.magic);
        EXPECT_EQ(d.comment, "one\ntwo\nthree");
        ASSERT_EQ(d.width, 10);
        ASSERT_EQ(d.height, 3);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 10; x++)
                for (int k = 0; k < bytesOf(c.type); k++)
                    EXPECT_EQ(d.rows[y][x * bytesOf(c.type) + k],
                              expected(im, x - 4, y + 7, k, 1))
                        << c.magic << " at " << x << "," << y;
        std::remove(path.c_str());
        im_Free_(im, c.type);
    }
}

TEST(ImageWriter, NoCommentWritesNoCommentLines) {
    // An empty comment is treated like none, so the header is exactly "P5\n" (3 bytes), "10 3\n"
    // (5) and "255\n" (4), 12 bytes in all.
    Image *im = patterned(IMAGE_GRAY, "");
    const std::string path = tempPath(".pgm");
    ASSERT_EQ(imWritePnm(im, path.c_str()), 0);
    FILE *fp = std::fopen(path.c_str(), "rb");
    // The buffer is zeroed beyond the 12 bytes read, so it ends as a C string for EXPECT_STREQ.
    char head[16] = {};
    ASSERT_EQ(std::fread(head, 1, 12, fp), 12u);
    std::fclose(fp);
    EXPECT_STREQ(head, "P5\n10 3\n255\n");
    std::remove(path.c_str());
    im_Free_(im, IMAGE_GRAY);
}

TEST(ImageWriter, FailuresAreResultsAndLeaveNoFile) {
    Image *im = patterned(IMAGE_COLOR, nullptr);
    Image *bad = patterned(IMAGE_GRAY, nullptr);
    // Changing the type after creation makes the header name a type the writers refuse.
    bad->header->type = 2; // a type no writer knows
    const std::string missingDir = "/nonexistent-dir/x.png";
    EXPECT_EQ(imWritePng(im, missingDir.c_str()), -1);
    EXPECT_EQ(imWritePnm(im, missingDir.c_str()), -1);
    EXPECT_EQ(imWritePng(nullptr, "/tmp/x.png"), -1);
    EXPECT_EQ(imWritePng(im, nullptr), -1);
    EXPECT_EQ(imWritePngF(im, nullptr), -1);
    EXPECT_EQ(imWritePnmF(im, nullptr), -1);
    const std::string badPath = tempPath(".pnm");
    EXPECT_EQ(imWritePnm(bad, badPath.c_str()), -1);
    // A writer that fails on a path must not leave a file at that path.
    EXPECT_FALSE(fileExists(badPath));
    // The type is restored so the later im_Free_ with IMAGE_GRAY matches.
    bad->header->type = IMAGE_GRAY;

    // A device that takes nothing: the writes fail and the writer says so.
    if (FILE *full = std::fopen("/dev/full", "wb")) {
        EXPECT_EQ(imWritePnmF(im, full), -1);
        EXPECT_EQ(imWritePngF(im, full), -1);
        std::fclose(full);
    }

    // PNG refuses images wider than a million pixels: the half-written file goes.
    Image *wide = im_NewOrWrap_(IMAGE_BINARY, 1000001, 1, 0, 0, 0, 0, 0, 0);
    ASSERT_NE(wide, nullptr);
    const std::string widePath = tempPath(".png");
    EXPECT_EQ(imWritePng(wide, widePath.c_str()), -1);
    EXPECT_FALSE(fileExists(widePath));
    im_Free_(wide, IMAGE_BINARY);
    im_Free_(bad, IMAGE_GRAY);
    im_Free_(im, IMAGE_COLOR);
}

} // namespace
