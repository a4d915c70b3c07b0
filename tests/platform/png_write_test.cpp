// The threaded PNG writer: the same bytes for every thread count, a file libpng reads back
// (it checks every CRC and the adler32), and rows filtered as libpng's own writer filters
// them at its default settings.
#include "platform/image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

enum class Content { Random, Smooth, Mixed };

// Binary and grey images hold one byte per pixel and colour holds three; binary packing into bits
// happens only when PNG rows are built.
int bytesOf(int type) { return type == IMAGE_COLOR ? 3 : 1; }

// A `width` x `height` image at origin (-3, 5): random bytes, gradients (which the
// predicting filters suit), or gradients with noise in every fourth row.
Image *made(unsigned short type, int width, int height, Content content, const char *comment,
            unsigned seed)
{
    // The origin is (-3, 5), so pixel x of row y sits at rows[5 + y] with byte index (x - 3) * bpp
    // + k; for colour, x = 0 and k = 2 give index -7.
    Image *im = im_NewOrWrap_(type, width, height, -3, 5, 0, 0, 0, 0);
    if (im == nullptr) return nullptr;
    std::mt19937 rng(seed);
    const int bpp = bytesOf(type);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int k = 0; k < bpp; k++) {
                // A smooth byte is 3x + 5y + 70k modulo 256; for example, x = 2, y = 1, k = 1
                // gives 81.
                unsigned v = content == Content::Random ? rng() & 255u
                                                        : (3u * x + 5u * y + 70u * k) & 255u;
                // Mixed adds noise of 0 to 8 to rows 0, 4, 8 and so on, so those rows break the
                // gradient.
                if (content == Content::Mixed && y % 4 == 0) v = (v + rng() % 9) & 255u;
                if (type == IMAGE_BINARY)
                    v = content == Content::Random ? v & 1u : ((x / 3 + y / 2) % 2 != 0);
                im->rows[5 + y][(x - 3) * bpp + k] = static_cast<unsigned char>(v);
            }
    if (comment != nullptr) im->header->comment = strMake(comment);
    return im;
}

// What `write(fp)` puts into a memory stream; `rc` gets its result.
template <typename Write>
Bytes written(Write write, int *rc)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    // On failure the result is empty and *rc is left as the caller set it.
    if (fp == nullptr) return {};
    *rc = write(fp);
    // The stream is closed before buf and len are used, because open_memstream updates them only
    // on flush or close; the buffer is then the caller's to free.
    std::fclose(fp);
    Bytes out(buf, buf + len);
    std::free(buf);
    return out;
}

// libpng's writer at its default settings, to compare the filtered rows with.
int libpngWrite(const Image *im, FILE *fp, unsigned char *packed)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here on any error, and the structs are released before -1 is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return -1;
    }
    const ImageHeader *h = im->header;
    const bool binary = h->type == IMAGE_BINARY;
    png_init_io(png, fp);
    png_set_IHDR(png, info, h->width, h->height, binary ? 1 : 8,
                 h->type == IMAGE_COLOR ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        const unsigned char *row = im->rows[y] + h->xbase * bytesOf(h->type);
        if (binary) {
            // Bits are packed most significant first and a zero pixel sets its bit, so x = 9 sets
            // 0x40 in packed[1]; the row is cleared first because bits are only ever set.
            std::memset(packed, 0, (h->width + 7) / 8);
            for (int x = 0; x < h->width; x++)
                if (row[x] == 0) packed[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        }
        png_write_row(png, binary ? packed : row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 0;
}

// The filtered rows of a PNG: its IDAT data inflated; empty if that fails.
Bytes filteredRows(const Bytes &png, size_t expectedSize)
{
    Bytes z;
    // Chunks start after the 8-byte signature; each has a length, a type, its data and a CRC,
    // hence 12 + len, so a 13-byte IHDR puts the next chunk at 33.
    for (size_t p = 8; p + 12 <= png.size();) {
        const size_t len =
            (size_t{png[p]} << 24) | (png[p + 1] << 16) | (png[p + 2] << 8) | png[p + 3];
        if (std::memcmp(&png[p + 4], "IDAT", 4) == 0)
            z.insert(z.end(), png.begin() + p + 8, png.begin() + p + 8 + len);
        p += 12 + len;
    }
    // One spare byte lets output longer than expected show up as a size mismatch; anything longer
    // still fails uncompress and yields an empty result.
    Bytes out(expectedSize + 1);
    uLongf outLen = out.size();
    if (uncompress(out.data(), &outLen, z.data(), z.size()) != Z_OK) return {};
    out.resize(outLen);
    return out;
}

std::string tempPath()
{
    // The process id and the serial make paths distinct across concurrent runs and within one.
    static int serial = 0;
    return "/tmp/png_write_test_" + std::to_string(getpid()) + "_" + std::to_string(serial++) +
           ".png";
}

TEST(PngWrite, SameBytesForEveryThreadCountAndReadBackWhole) {
    struct Case {
        const char *what;
        unsigned short type;
        int width, height;
        Content content;
        const char *comment;
    } const cases[] = {
        {"binary single pixel", IMAGE_BINARY, 1, 1, Content::Random, nullptr},
        {"binary odd width: a partly used last byte", IMAGE_BINARY, 13, 7, Content::Random, "c"},
        {"binary one column", IMAGE_BINARY, 1, 40, Content::Smooth, nullptr},
        {"binary one row, 9 bits", IMAGE_BINARY, 9, 1, Content::Smooth, "two\nlines"},
        {"binary stripes", IMAGE_BINARY, 301, 57, Content::Smooth, nullptr},
        {"grey single pixel", IMAGE_GRAY, 1, 1, Content::Smooth, "x"},
        {"grey one column", IMAGE_GRAY, 1, 50, Content::Smooth, nullptr},
        {"grey one row", IMAGE_GRAY, 50, 1, Content::Random, nullptr},
        {"grey gradient", IMAGE_GRAY, 37, 29, Content::Smooth, "one\r\ntwo\nthree\n"},
        {"grey noise", IMAGE_GRAY, 64, 33, Content::Random, nullptr},
        {"colour single pixel", IMAGE_COLOR, 1, 1, Content::Random, nullptr},
        // One column or one row: libpng tries fewer filters there.
        {"colour one column", IMAGE_COLOR, 1, 60, Content::Random, nullptr},
        {"colour one row", IMAGE_COLOR, 40, 1, Content::Random, nullptr},
        {"colour noise", IMAGE_COLOR, 33, 17, Content::Random, "noise"},
        {"colour gradient with noisy rows", IMAGE_COLOR, 64, 48, Content::Mixed, nullptr},
        // Several segments: the dictionary and the adler32 carry across the cuts.
        {"grey, three segments", IMAGE_GRAY, 700, 4000, Content::Smooth, "tall"},
        {"colour, four segments", IMAGE_COLOR, 256, 5000, Content::Mixed, nullptr},
    };
    // Filter bytes seen across all non-binary cases; PNG has five filter types, so the final check
    // fails if any goes unused.
    std::set<int> filtersSeen;
    unsigned seed = 1;
    for (auto const &c : cases) {
        SCOPED_TRACE(c.what);
        Image *im = made(c.type, c.width, c.height, c.content, c.comment, seed++);
        ASSERT_NE(im, nullptr);
        int rc = -1;
        // The single-call writer's bytes are the reference every thread count must match.
        const Bytes one = written([im](FILE *fp) { return imWritePngF(im, fp); }, &rc);
        ASSERT_EQ(rc, 0);
        for (int threads : {0, 1, 2, 3, 8}) {
            const Bytes many =
                written([&](FILE *fp) { return imWritePngThreadsF(im, fp, threads); }, &rc);
            EXPECT_EQ(rc, 0) << threads << " threads";
            EXPECT_TRUE(many == one) << threads << " threads";
        }

        // libpng reads it back, checking each CRC and the adler32.
        const std::string path = tempPath();
        FILE *fp = std::fopen(path.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(std::fwrite(one.data(), 1, one.size(), fp), one.size());
        ASSERT_EQ(std::fclose(fp), 0);
        // The temporary file is removed as soon as it has been read.
        Image *back = imRead(path.c_str(), 0, nullptr);
        std::remove(path.c_str());
        ASSERT_NE(back, nullptr) << imReadError();
        ASSERT_EQ(back->header->width, c.width);
        ASSERT_EQ(back->header->height, c.height);
        EXPECT_STREQ(strGet(back->header->comment), c.comment != nullptr ? c.comment : "");
        const int bpp = bytesOf(c.type);
        int wrong = 0;
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width * bpp; x++) {
                // Here x walks bytes rather than pixels, so the origin offset is 3 * bpp bytes.
                const unsigned char v = im->rows[5 + y][x - 3 * bpp];
                // Binary pixels read back as grey: a nonzero pixel becomes 0 and a zero pixel
                // becomes 255.
                const unsigned char want = c.type != IMAGE_BINARY ? v : v != 0 ? 0 : 255;
                wrong += back->rows[y][x] != want;
            }
        EXPECT_EQ(wrong, 0);
        im_Free_(back, back->header->type);

        // Each row's filter is the one libpng's writer picks.
        Bytes packed((c.width + 7) / 8);
        const Bytes reference =
            written([&](FILE *f) { return libpngWrite(im, f, packed.data()); }, &rc);
        ASSERT_EQ(rc, 0);
        // Binary rows hold 8 pixels per byte, and each row carries a leading filter byte, so 13 x
        // 7 gives (2 + 1) * 7 = 21 bytes.
        const size_t rowBytes = c.type == IMAGE_BINARY ? (c.width + 7) / 8 : size_t(c.width) * bpp;
        const size_t size = (rowBytes + 1) * c.height;
        const Bytes ours = filteredRows(one, size), theirs = filteredRows(reference, size);
        ASSERT_EQ(ours.size(), size);
        EXPECT_TRUE(ours == theirs);
        // Each row's first byte is its filter type; binary rows must all use filter 0.
        for (size_t p = 0; p < size; p += rowBytes + 1)
            if (c.type == IMAGE_BINARY) EXPECT_EQ(ours[p], 0);
            else filtersSeen.insert(ours[p]);
        im_Free_(im, c.type);
    }
    EXPECT_EQ(filtersSeen.size(), 5u) << "cases that leave a filter type untried";
}

TEST(PngWrite, FailuresAreResults) {
    Image *im = made(IMAGE_COLOR, 300, 2000, Content::Mixed, "c", 7); // several segments
    ASSERT_NE(im, nullptr);
    const std::string path = tempPath();
    FILE *make = std::fopen(path.c_str(), "wb");
    ASSERT_NE(make, nullptr);
    // An empty file is created so that it can be reopened read-only below.
    std::fclose(make);
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        // Writes to /dev/full always fail; the check is skipped where that device is missing.
        if (FILE *full = std::fopen("/dev/full", "wb")) { // takes nothing
            EXPECT_EQ(imWritePngThreadsF(im, full, threads), -1);
            std::fclose(full);
        }
        FILE *readOnly = std::fopen(path.c_str(), "rb");
        ASSERT_NE(readOnly, nullptr);
        // A stream opened for reading takes no writes, so the writer must report -1.
        EXPECT_EQ(imWritePngThreadsF(im, readOnly, threads), -1);
        std::fclose(readOnly);
        // A null stream and a null image must also give -1.
        EXPECT_EQ(imWritePngThreadsF(im, nullptr, threads), -1);
        EXPECT_EQ(imWritePngThreadsF(nullptr, stdout, threads), -1);
    }
    std::remove(path.c_str());
    im_Free_(im, IMAGE_COLOR);
}

TEST(PngWrite, SidesOverAMillionPixelsAreRefused) {
    // Each side may be at most 1000000 pixels; a side of 1000001 is refused.
    struct Case { int width, height, result; } const cases[] = {
        {1000000, 1, 0}, {1000001, 1, -1},   // along x
        {1, 1000000, 0}, {1, 1000001, -1},   // along y
    };
    for (auto const &c : cases) {
        Image *im = im_NewOrWrap_(IMAGE_BINARY, c.width, c.height, 0, 0, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr);
        // The output goes to /dev/null, so only the return value is checked.
        FILE *null = std::fopen("/dev/null", "wb");
        ASSERT_NE(null, nullptr);
        EXPECT_EQ(imWritePngThreadsF(im, null, 2), c.result) << c.width << " x " << c.height;
        std::fclose(null);
        im_Free_(im, IMAGE_BINARY);
    }
}

} // namespace
