/*
 * Tests the TIFF reader and writer. The reader gets in-memory bytes through readTiff, with an
 * optional background for compositing alpha and a pixel limit. Its output is compared with
 * expectedPixels, a plain model of the conversion, or for JPEG compression with Pillow's decoding
 * when Pillow is installed. The writer is checked by reading its output back and, when Pillow is
 * installed, with a script that reports mode, frame count, compression, description and grey
 * bytes. Files built by tinyTiff and greyTiff drive the refusal tests, which check the reason
 * imReadError gives and that nothing reaches stderr.
 */
#include "platform/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/images.h"
#include "support/pictures.h"
#include "support/streams.h"

namespace {

using pictures::Samples;
using pictures::TiffKind;

// A maxPixels of 0 does not disable the limit: the reader then applies its own, which the refusal
// message reports as 268435456.
Image *readTiff(const std::string &bytes, const unsigned char *background = nullptr,
                size_t maxPixels = 0)
{
    FILE *fp = streamOf(bytes);
    Image *im = imReadTiffF(fp, maxPixels, background);
    std::fclose(fp);
    return im;
}

// This is also called with null, for the images that failing reads return.
void release(Image *im) { releaseImage(im); }

unsigned to8(unsigned v, int bits)
{
    // The value is scaled from the bits-bit range to 0..255 and rounded to nearest; for example, a
    // 4-bit 7 gives 7 x 255 / 15 = 119, and a 1-bit 1 gives 255.
    const double top = (1u << bits) - 1;
    return static_cast<unsigned>(std::lround(v * 255.0 / top));
}

// The plain model of what the reader makes of `s` stored as `kind`: 1-bit grey as binary
// (1 black), samples scaled to 8 bits, alpha composited on `bg` (grey on its luma).
std::vector<unsigned char> expectedPixels(const Samples &s, const TiffKind &kind,
                                          const unsigned char *bg)
{
    const bool grey = kind.photometric == PHOTOMETRIC_MINISBLACK ||
                      kind.photometric == PHOTOMETRIC_MINISWHITE;
    const bool white = kind.photometric == PHOTOMETRIC_MINISWHITE;
    // Palette and grey images have one colour sample and separated (CMYK) images have four. Any
    // extra alpha sample follows at index colours.
    const int colours = grey || kind.photometric == PHOTOMETRIC_PALETTE ? 1
                        : kind.photometric == PHOTOMETRIC_SEPARATED ? 4 : 3;
    // The background's luma uses the usual 299/587/114 weights; the test's {30, 200, 90} gives
    // 136630 / 1000, rounded to 137.
    const double luma =
        bg == nullptr ? 0 : std::lround((299.0 * bg[0] + 587.0 * bg[1] + 114.0 * bg[2]) / 1000);
    std::vector<unsigned char> out;
    for (int y = 0; y < s.height; y++)
        for (int x = 0; x < s.width; x++) {
            if (grey && kind.bits == 1 && kind.channels == 1) {
                // A 1-bit single-sample grey pixel reads as binary, and it is 1 (drawn) exactly
                // when the sample is black: 1 under MINISWHITE, 0 under MINISBLACK.
                out.push_back(s.at(x, y, 0) == (white ? 1u : 0u));
                continue;
            }
            double c[3];
            if (grey) {
                // MINISWHITE samples are inverted before scaling, so an 8-bit 0 becomes 255.
                c[0] = to8(white ? (1u << kind.bits) - 1 - s.at(x, y, 0) : s.at(x, y, 0), kind.bits);
            } else if (kind.photometric == PHOTOMETRIC_PALETTE) {
                for (int k = 0; k < 3; k++) c[k] = pictures::paletteEntry(s.at(x, y, 0), k);
            } else if (colours == 4) {
                // Each channel is (255 - C) x (255 - K) / 255, rounded; for example, C = 0 with K
                // = 255 gives 0, and C = K = 0 gives 255.
                for (int k = 0; k < 3; k++)
                    c[k] = std::lround((255.0 - to8(s.at(x, y, k), kind.bits)) *
                                       (255.0 - to8(s.at(x, y, 3), kind.bits)) / 255);
            } else {
                for (int k = 0; k < 3; k++) c[k] = to8(s.at(x, y, k), kind.bits);
            }
            // Without a background, alpha is taken as opaque, so the colour is used as stored and
            // the alpha sample is dropped.
            const double a =
                kind.extra != 0 && bg != nullptr ? to8(s.at(x, y, colours), kind.bits) : 255;
            for (int k = 0; k < (grey ? 1 : 3); k++) {
                const double under = bg == nullptr ? 0 : grey ? luma : bg[k];
                // Associated alpha is already multiplied into the colour, so only the background's
                // share is added, capped at 255. Unassociated alpha blends; for example, a = 128,
                // c = 200 on 0 gives round(25600 / 255) = 100.
                const double v = kind.extra == EXTRASAMPLE_ASSOCALPHA
                                     ? std::min(255.0, c[k] + std::lround((255 - a) * under / 255))
                                     : std::lround((a * c[k] + (255 - a) * under) / 255);
                out.push_back(static_cast<unsigned char>(v));
            }
        }
    return out;
}

// Lossless kinds read as the model says, on a background and with alpha dropped; JPEG in
// TIFF reads as Pillow reads it. Odd sizes give short last strips and partial tiles.
TEST(TiffReader, EveryKindReadsAsTheModelOrPillowSays) {
    const unsigned char background[3] = {30, 200, 90};
    for (const TiffKind &kind : pictures::tiffKinds()) {
        const Samples s = pictures::pattern(37, 21, kind.channels, kind.bits);
        const std::string bytes = pictures::tiffBytes(s, kind);
        const bool grey = kind.photometric == PHOTOMETRIC_MINISBLACK ||
                          kind.photometric == PHOTOMETRIC_MINISWHITE;
        // Each kind is read twice: once without a background and once composited on one.
        for (const unsigned char *bg : {static_cast<const unsigned char *>(nullptr), background}) {
            Image *im = readTiff(bytes, bg);
            ASSERT_NE(im, nullptr) << kind.name << ": " << imReadError();
            const ImageHeader *h = im->header;
            EXPECT_EQ(h->type, grey ? (kind.bits == 1 && kind.channels == 1 ? IMAGE_BINARY : IMAGE_GRAY)
                                    : IMAGE_COLOR) << kind.name;
            EXPECT_EQ(h->width, 37);
            EXPECT_EQ(h->height, 21);
            // The orientation tag is reported apart from the pixels; the model and the comparisons
            // below use the samples in stored order.
            EXPECT_EQ(imReadOrientation(), kind.orientation) << kind.name;
            if (kind.description == nullptr) {
                EXPECT_EQ(h->comment, nullptr) << kind.name;
            } else {
                EXPECT_STREQ(strGet(h->comment), kind.description) << kind.name;
            }
            if (kind.compression != COMPRESSION_JPEG) {
                EXPECT_EQ(samplesOf(im), expectedPixels(s, kind, bg))
                    << kind.name << (bg ? ", on a background" : ", alpha dropped");
            } else if (havePillow()) {
                // JPEG is lossy, so a difference of up to 1 per sample is allowed against Pillow,
                // and the check is skipped when Pillow is missing.
                EXPECT_LE(largestDifference(samplesOf(im), pillowPixels(bytes, grey)), 1) << kind.name;
            }
            release(im);
        }
    }
}

// A two-page file: the first page is read.
TEST(TiffReader, OnlyTheFirstPageIsRead) {
    char path[] = "/tmp/pointkit-tiff-pages-XXXXXX";
    // mkstemp replaces the XXXXXX in place, so path names the file it created.
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    TIFF *tif = TIFFFdOpen(fd, path, "w");
    for (uint32_t page = 0; page < 2; page++) {
        // Page 0 is 4 pixels wide, filled with 10, and page 1 is 5 wide, filled with 11; the
        // 5-byte row covers both widths.
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4 + page);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 3u);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        unsigned char row[5];
        std::memset(row, static_cast<int>(10 + page), sizeof row);
        for (uint32_t y = 0; y < 3; y++) TIFFWriteScanline(tif, row, y, 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    Image *im = imRead(path, 0, nullptr);
    std::remove(path);
    ASSERT_NE(im, nullptr) << imReadError();
    EXPECT_EQ(im->header->width, 4);
    // Twelve samples of 10 match only page 0, whose 4 x 3 pixels are all 10.
    EXPECT_EQ(samplesOf(im), std::vector<unsigned char>(12, 10));
    release(im);
}

// ---- the writer ----

Image *patterned(unsigned short type, const char *comment)
{
    Image *im = im_NewOrWrap_(type, 45, 30, 7, -2, 0, 0, 0, 0);
    const int channels = type == IMAGE_COLOR ? 3 : 1;
    for (int y = -2; y < 28; y++)
        for (int x = 7 * channels; x < 52 * channels; x++)
            im->rows[y][x] = type == IMAGE_BINARY ? (x * y + x) % 3 == 0
                                                  : static_cast<unsigned char>(37 * x + 91 * y);
    if (comment != nullptr) im->header->comment = strMake(comment);
    return im;
}

std::string tiffOf(const Image *im)
{
    char *buffer = nullptr;
    size_t size = 0;
    // After fclose the buffer and size hold all bytes written; they are copied out before the
    // buffer is freed.
    FILE *fp = open_memstream(&buffer, &size); // not seekable by libtiff: written from memory
    EXPECT_EQ(imWriteTiffF(im, fp), 0);
    std::fclose(fp);
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

// Lossless: what is written reads back the same, and Pillow reads the same pixels, one
// page, Deflate, 1-bit binary images with drawn pixels black.
TEST(TiffWriter, WhatItWritesReadsBackAndPillowAgrees) {
    struct Case {
        unsigned short type;
        const char *comment;
        // The pillow field is the expected first line of the script's output and description the
        // expected second line, a Python repr.
        const char *pillow, *description; // mode, pages and compression; the description
    } const cases[] = {
        {IMAGE_BINARY, "drawn\nblack", "1 1 tiff_adobe_deflate", "'drawn\\nblack'"},
        {IMAGE_GRAY, nullptr, "L 1 tiff_adobe_deflate", "''"},
        {IMAGE_COLOR, "colour", "RGB 1 tiff_adobe_deflate", "'colour'"},
    };
    for (auto const &c : cases) {
        Image *im = patterned(c.type, c.comment);
        const std::string bytes = tiffOf(im);
        Image *back = readTiff(bytes);
        ASSERT_NE(back, nullptr) << imReadError();
        EXPECT_EQ(back->header->type, c.type);
        EXPECT_EQ(samplesOf(back), samplesOf(im)) << "type " << c.type;
        // Two null strings compare equal here, so an image without a comment must read back
        // without one.
        EXPECT_STREQ(strGet(back->header->comment), strGet(im->header->comment));
        if (havePillow()) {
            const std::string script =
                "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                "print(im.mode, im.n_frames, im.info[\"compression\"]); "
                "print(repr(im.tag_v2.get(270, \"\"))); "
                "sys.stdout.flush(); sys.stdout.buffer.write(im.convert(\"L\").tobytes())";
            const std::string out = runOnFile(bytes, script);
            // The first two line feeds divide the output into the summary, the repr, and the raw
            // grey bytes that follow.
            const size_t line1 = out.find('\n'), line2 = out.find('\n', line1 + 1);
            ASSERT_NE(line2, std::string::npos) << out;
            EXPECT_EQ(out.substr(0, line1), c.pillow);
            EXPECT_EQ(out.substr(line1 + 1, line2 - line1 - 1), c.description);
            if (c.type != IMAGE_COLOR) {
                std::vector<unsigned char> expected = samplesOf(im);
                // Pillow converts 1-bit images to 0 for black and 255 for white, and the writer
                // stores drawn pixels as black.
                if (c.type == IMAGE_BINARY)
                    for (auto &v : expected) v = v ? 0 : 255;
                const std::string grey = out.substr(line2 + 1);
                EXPECT_EQ(std::vector<unsigned char>(grey.begin(), grey.end()), expected);
            }
        }
        release(back);
        release(im);
    }
}

// ---- broken and hostile files ----

// A little-endian TIFF of one strip or tile of `data` whose directory holds `entries`
// (tag, type, count, value), sorted by tag; the offset entry points at `data`.
std::string tinyTiff(const std::vector<std::vector<uint32_t>> &entries, const std::string &data)
{
    // Writes the low `bytes` bytes of v, least significant first.
    auto le = [](uint32_t v, int bytes) {
        std::string out;
        for (int k = 0; k < bytes; k++) out += static_cast<char>(v >> (8 * k));
        return out;
    };
    // The little-endian signature is followed by the directory's offset, 8, and then by its entry
    // count.
    std::string out = "II*" + std::string(1, '\0') + le(8, 4) + le(static_cast<uint32_t>(entries.size()), 2);
    // The data starts after the 8-byte header, the 2-byte count, 12 bytes per entry and the 4-byte
    // next-directory offset; greyTiff's 10 entries put it at 134.
    const uint32_t dataAt = 8 + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    for (const auto &e : entries) {
        const bool offset = e[0] == TIFFTAG_STRIPOFFSETS || e[0] == TIFFTAG_TILEOFFSETS;
        // Offset entries always point at the data, whatever value was passed for them.
        const uint32_t value = offset ? dataAt : e[3];
        // Type-3 values take two bytes padded with two zero bytes, filling the same four-byte
        // field as the other types.
        out += le(e[0], 2) + le(e[1], 2) + le(e[2], 4) + (e[1] == 3 ? le(value, 2) + le(0, 2) : le(value, 4));
    }
    // A next-directory offset of 0 ends the directory chain, and the data follows at dataAt.
    return out + le(0, 4) + data;
}

std::string greyTiff(uint32_t width, uint32_t height, const std::string &data,
                     uint32_t photometric = PHOTOMETRIC_MINISBLACK, uint32_t format = 1)
{
    // The file has one uncompressed 8-bit grey strip holding every row, whose byte count is width
    // x height.
    return tinyTiff({{256, 4, 1, width}, {257, 4, 1, height}, {258, 3, 1, 8}, {259, 3, 1, 1},
                     {262, 3, 1, photometric}, {273, 4, 1, 0}, {277, 3, 1, 1},
                     {278, 4, 1, height}, {279, 4, 1, static_cast<uint32_t>(width * height)},
                     {339, 3, 1, format}},
                    data);
}

TEST(TiffReader, BrokenFilesAreRefusedWithAReasonAndNothingPrinted) {
    const std::string good = greyTiff(4, 3, std::string(12, '\x40'));
    // The intact file must read, so each broken variant below fails only because of its own
    // defect.
    Image *check = readTiff(good);
    ASSERT_NE(check, nullptr) << imReadError();
    release(check);
    const std::string lzw = pictures::tiffBytes(pictures::pattern(37, 21, 3, 8),
                                                TiffKind{"rgb8-lzw", PHOTOMETRIC_RGB, 8, 3, 0, COMPRESSION_LZW});
    struct Case { const char *what; std::string bytes; const char *reason; } const cases[] = {
        {"empty", "", "not a TIFF picture"},
        {"not a TIFF", "GIF89a", "not a TIFF picture"},
        {"half a signature", "MM", "cannot read TIFF: file ends early"},
        {"no directory", good.substr(0, 9), "cannot read TIFF"},
        {"pixel data ends early", good.substr(0, good.size() - 3), "cannot read TIFF"},
        {"compressed data ends early", lzw.substr(0, lzw.size() / 2), "cannot read TIFF"},
        {"over the pixel limit, no pixel data", greyTiff(100000, 100000, ""),
         "picture of 100000 x 100000 pixels is over the limit of 268435456"},
        {"over 2^31 pixels", greyTiff(70000, 70000, ""), "picture of 70000 x 70000 pixels is over"},
        {"zero width", greyTiff(0, 3, "xyz"), "cannot read TIFF"},
        {"unsupported photometric", greyTiff(4, 3, std::string(12, 'a'), PHOTOMETRIC_CIELAB),
         "cannot read TIFF: unsupported photometric interpretation 8"},
        {"floating-point samples", greyTiff(4, 3, std::string(12, 'a'), 1, SAMPLEFORMAT_IEEEFP),
         "cannot read TIFF: unsupported sample format 3"},
        // Memory is taken for every sample and every tile pixel: both are bounded.
        {"nine samples per pixel", tinyTiff({{256, 4, 1, 2}, {257, 4, 1, 2}, {258, 3, 1, 8},
                                             {262, 3, 1, 1}, {273, 4, 1, 0}, {277, 3, 1, 9},
                                             {279, 4, 1, 36}}, std::string(36, 'a')),
         "cannot read TIFF: 9 samples per pixel are more than 8"},
        {"a tile far larger than the picture",
         tinyTiff({{256, 4, 1, 2}, {257, 4, 1, 2}, {258, 3, 1, 8}, {262, 3, 1, 1},
                   {322, 4, 1, 4096}, {323, 4, 1, 4096}, {324, 4, 1, 0}, {325, 4, 1, 4}},
                  std::string(4, 'a')),
         "cannot read TIFF: tiles of 4096 x 4096 pixels for a picture of 2 x 2"},
    };
    // All reads run with stderr captured, and the captured output must stay empty.
    testing::internal::CaptureStderr();
    for (auto const &c : cases) {
        Image *im = readTiff(c.bytes);
        EXPECT_EQ(im, nullptr) << c.what;
        release(im);
        // The reason is matched as a substring, so each case gives only the part of the message it
        // depends on.
        EXPECT_NE(std::strstr(imReadError(), c.reason), nullptr)
            << c.what << ": the reason is \"" << imReadError() << "\"";
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TiffReader, TheCallerSetsThePixelLimit) {
    // 30 x 20 is 600 pixels, so a limit of 600 still reads and 599 refuses; 0 reads under the
    // reader's own limit.
    const std::string bytes = greyTiff(30, 20, std::string(600, '\x01'));
    struct Case { size_t limit; bool reads; } const cases[] = {{0, true}, {600, true}, {599, false}};
    for (auto const &c : cases) {
        Image *im = readTiff(bytes, nullptr, c.limit);
        EXPECT_EQ(im != nullptr, c.reads) << c.limit << ": " << imReadError();
        if (!c.reads) {
            EXPECT_STREQ(imReadError(), "picture of 30 x 20 pixels is over the limit of 599");
        }
        release(im);
    }
}

} // namespace
