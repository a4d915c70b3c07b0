/*
 * Checks the PNG and PNM readers, the format detection in imRead, the caller's pixel limit and the
 * per-thread error reason of platform/image.h. PNG inputs are written with libpng from a
 * PngPicture description. expectedPixels then states independently what the reader must return:
 * samples scaled to 8 bits, with alpha either dropped or composited on the caller's background.
 * Other cases splice chunks into those files, build PNM text by hand, run netpbm's pnmtopng when
 * it is installed, or read a fixture from the test data directory. Every read is checked against
 * imReadError at once, because that reason belongs to the last read made on the calling thread.
 */
#include "platform/image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/pictures.h"
#include "support/streams.h"

namespace {

std::string tempPath(const char *suffix)
{
    // The process id and a running serial keep file names apart between test processes sharing
    // /tmp and between calls within one run.
    static int serial = 0;
    return "/tmp/image_read_test_" + std::to_string(getpid()) + "_" +
           std::to_string(serial++) + suffix;
}

std::string fileBytes(FILE *fp)
{
    std::string out;
    // Rewinds first because the caller has just written to fp, which leaves its position at the
    // end.
    std::rewind(fp);
    for (int c; (c = std::getc(fp)) != EOF;) out += static_cast<char>(c);
    return out;
}

Image *readPng(const std::string &bytes, const unsigned char *background = nullptr,
               size_t maxPixels = 0)
{
    // The stream is closed here after the reader returns. background and maxPixels pass straight
    // through: a null background means alpha is dropped, and 0 means the default limit.
    FILE *fp = streamOf(bytes);
    Image *im = imReadPngF(fp, maxPixels, background);
    std::fclose(fp);
    return im;
}

Image *readPnm(const std::string &bytes, size_t maxPixels = 0)
{
    FILE *fp = streamOf(bytes);
    Image *im = imReadPnmF(fp, maxPixels);
    std::fclose(fp);
    return im;
}

void release(Image *im)
{
    // Accepts null, so a failed read's result can be passed in without a check.
    if (im != nullptr) im_Free_(im, im->header->type);
}

int channelsOf(int type) { return type == IMAGE_COLOR ? 3 : 1; }

// The image's samples row by row, origin at (0, 0).
std::vector<unsigned char> samplesOf(const Image *im)
{
    const ImageHeader *h = im->header;
    std::vector<unsigned char> out;
    // Binary pictures hold one byte per pixel, like grey, so only colour triples the row length.
    for (int y = 0; y < h->height; y++)
        out.insert(out.end(), im->rows[y], im->rows[y] + h->width * channelsOf(h->type));
    return out;
}

// ---- PNG pictures written by libpng, every colour type and bit depth ----

// A PNG chunk with its length and CRC.
std::string pngChunk(const char *type, const std::string &data)
{
    std::string out;
    const uint32_t n = static_cast<uint32_t>(data.size());
    // The length is written big-endian. The CRC comes from zlib over the type and data but not the
    // length, as PNG defines it.
    for (int k = 3; k >= 0; k--) out += static_cast<char>(n >> (8 * k));
    const std::string body = type + data;
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const png_byte *>(body.data()), body.size()));
    out += body;
    for (int k = 3; k >= 0; k--) out += static_cast<char>(crc >> (8 * k));
    return out;
}

std::string be32(uint32_t v)
{
    std::string out;
    for (int k = 3; k >= 0; k--) out += static_cast<char>(v >> (8 * k));
    return out;
}

// A PNG signature and IHDR for an 8-bit grey picture of `width` x `height`.
std::string pngHead(uint32_t width, uint32_t height)
{
    // The 13 IHDR bytes are width, height, depth 8, colour type 0 (grey), then compression, filter
    // and interlace all 0. No IDAT follows, so callers append whatever chunks they need.
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           pngChunk("IHDR", be32(width) + be32(height) + std::string("\x08\0\0\0\0", 5));
}


// A picture as a PNG file holds it: samples of `depth` bits, `channels` per pixel
// (palette indices for a palette picture), with its palette and tRNS as libpng takes them.
struct PngPicture {
    int width = 11, height = 7; // odd sizes: partial bytes and every interlace pass
    int colorType = PNG_COLOR_TYPE_GRAY;
    int depth = 8;
    bool interlaced = false;
    // Holds the samples in row order, channel by channel. Each must be below 2^depth, because
    // packedRows ORs them into place without masking.
    std::vector<unsigned> samples;
    std::vector<png_color> palette;
    std::vector<png_byte> paletteAlpha; // tRNS of a palette picture, may be shorter
    bool hasTrns = false;
    png_color_16 trns{};                 // tRNS of a grey or RGB picture
    int textCompression = PNG_TEXT_COMPRESSION_NONE;
    // When true, the text chunk is set after png_write_info, so png_write_end writes it after the
    // IDAT data.
    bool textAfterPixels = false;
    std::string comment;
};

int pngChannels(int colorType)
{
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// The rows of `p` packed as a PNG stores them: bits most significant first, 16-bit samples
// big-endian.
std::vector<std::vector<png_byte>> packedRows(const PngPicture &p)
{
    // Gives the samples per row. At sub-byte depths the first sample goes in the top bits of a
    // byte.
    const int n = pngChannels(p.colorType) * p.width;
    std::vector<std::vector<png_byte>> rows;
    for (int y = 0; y < p.height; y++) {
        // Row bytes round up, so 11 one-bit samples take 2 bytes with the last 5 bits left zero.
        std::vector<png_byte> row((static_cast<size_t>(n) * p.depth + 7) / 8);
        for (int k = 0; k < n; k++) {
            const unsigned v = p.samples[static_cast<size_t>(y) * n + k];
            if (p.depth == 16) {
                row[2 * k] = static_cast<png_byte>(v >> 8);
                row[2 * k + 1] = static_cast<png_byte>(v);
            } else {
                const int bit = k * p.depth;
                // For depth 2, sample k = 5 starts at bit 10, so it lands in byte 1 shifted left
                // by 8 - 2 - 2 = 4.
                row[bit / 8] |= static_cast<png_byte>(v << (8 - p.depth - bit % 8));
            }
        }
        rows.push_back(row);
    }
    return rows;
}

bool writePngBody(png_structp png, png_infop info, const PngPicture &p, png_bytepp rows,
                  png_textp text, FILE *fp)
{
    // libpng reports errors by longjmp back to this point. The function then returns false, and
    // the caller still destroys the structures.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, fp);
    png_set_IHDR(png, info, p.width, p.height, p.depth, p.colorType,
                 p.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!p.palette.empty())
        png_set_PLTE(png, info, p.palette.data(), static_cast<int>(p.palette.size()));
    // A palette tRNS may list fewer entries than the palette has; libpng treats the entries it
    // leaves out as opaque.
    if (!p.paletteAlpha.empty())
        png_set_tRNS(png, info, p.paletteAlpha.data(), static_cast<int>(p.paletteAlpha.size()),
                     nullptr);
    if (p.hasTrns) png_set_tRNS(png, info, nullptr, 0, &p.trns);
    // Text set before png_write_info is written ahead of IDAT, while text set after it is written
    // by png_write_end. That is how both placements are produced.
    if (text != nullptr && !p.textAfterPixels) png_set_text(png, info, text, 1);
    png_write_info(png, info);
    if (text != nullptr && p.textAfterPixels) png_set_text(png, info, text, 1);
    // Without this call, png_write_image would write the rows once rather than in the seven passes
    // that an Adam7 IHDR promises.
    png_set_interlace_handling(png);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

// The bytes of `p` as a PNG file written by libpng.
std::string pngBytes(const PngPicture &p)
{
    std::vector<std::vector<png_byte>> rows = packedRows(p);
    std::vector<png_bytep> rowPointers;
    for (auto &row : rows) rowPointers.push_back(row.data());
    png_text text{};
    text.compression = p.textCompression;
    text.key = const_cast<char *>("Comment");
    text.text = const_cast<char *>(p.comment.c_str());
    text.text_length = p.comment.size();
    // An iTXt chunk carries a language tag, which is set to empty here.
    if (p.textCompression == PNG_ITXT_COMPRESSION_NONE) text.lang = const_cast<char *>("");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    FILE *fp = std::tmpfile();
    const bool ok = writePngBody(png, info, p, rowPointers.data(),
                                 p.comment.empty() ? nullptr : &text, fp);
    png_destroy_write_struct(&png, &info);
    std::string bytes = fileBytes(fp);
    std::fclose(fp);
    // Checked only after the structures and the file are released, so a libpng failure still frees
    // them.
    EXPECT_TRUE(ok);
    return bytes;
}

// The plain model of what the reader makes of `p`: each sample scaled to 8 bits (16-bit
// samples rounded), and with a background alpha composited on it, grey on its luma.
std::vector<unsigned char> expectedPixels(const PngPicture &p, const unsigned char *background)
{
    // top is the largest sample at this depth, e.g. 3 for depth 2, so a sample of 1 scales to
    // lround(85.0) = 85, and a 16-bit 32768 scales to lround(127.50) = 128.
    const unsigned top = (1u << p.depth) - 1;
    auto to8 = [&](unsigned v) {
        return static_cast<unsigned>(std::lround(v * 255.0 / top));
    };
    const bool grey = (p.colorType & PNG_COLOR_MASK_COLOR) == 0;
    const int in = pngChannels(p.colorType);
    std::vector<unsigned char> out;
    for (int i = 0; i < p.width * p.height; i++) {
        const unsigned *s = &p.samples[static_cast<size_t>(i) * in];
        unsigned colour[3], alpha = 255;
        if (p.colorType == PNG_COLOR_TYPE_PALETTE) {
            colour[0] = p.palette[s[0]].red;
            colour[1] = p.palette[s[0]].green;
            colour[2] = p.palette[s[0]].blue;
            // Palette colours are already 8-bit. An index past the end of the tRNS list stays
            // opaque.
            if (s[0] < p.paletteAlpha.size()) alpha = p.paletteAlpha[s[0]];
        } else {
            for (int k = 0; k < (grey ? 1 : 3); k++) colour[k] = to8(s[k]);
            if (p.colorType & PNG_COLOR_MASK_ALPHA) alpha = to8(s[in - 1]);
            // A sample equal to the tRNS colour, compared at full depth before scaling, becomes
            // fully transparent.
            if (p.hasTrns && (grey ? s[0] == p.trns.gray
                                   : s[0] == p.trns.red && s[1] == p.trns.green &&
                                         s[2] == p.trns.blue))
                alpha = 0;
        }
        // With no background the reader drops alpha, so every pixel keeps its own colour.
        if (background == nullptr) alpha = 255;
        // Grey pictures are composited over the background's Rec. 601 luma. For the background
        // (30, 200, 90) used below, that is lround(136630 / 1000) = 137.
        const unsigned luma = background == nullptr
                                  ? 0
                                  : static_cast<unsigned>(std::lround(
                                        (299.0 * background[0] + 587.0 * background[1] +
                                         114.0 * background[2]) / 1000));
        for (int k = 0; k < (grey ? 1 : 3); k++) {
            const unsigned under = background == nullptr ? 0 : grey ? luma : background[k];
            // Blends by alpha and rounds once at the end, so alpha 0 gives exactly the background
            // sample and alpha 255 the colour.
            out.push_back(static_cast<unsigned char>(
                std::lround((alpha * colour[k] + (255.0 - alpha) * under) / 255)));
        }
    }
    return out;
}

// A picture of `colorType` and `depth` with samples from a fixed seed.
PngPicture randomPicture(int colorType, int depth, bool trns, std::mt19937 &rng)
{
    PngPicture p;
    p.colorType = colorType;
    p.depth = depth;
    const unsigned top = (1u << depth) - 1;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // Depth 8 uses only 200 of its 256 entries, so the palette is not full; smaller depths use
        // every index.
        const unsigned entries = depth == 8 ? 200 : top + 1;
        for (unsigned k = 0; k < entries; k++)
            p.palette.push_back({static_cast<png_byte>(rng()), static_cast<png_byte>(rng()),
                                 static_cast<png_byte>(rng())});
        if (trns) // shorter than the palette: the other entries are opaque
            for (unsigned k = 0; k < (entries + 1) / 2; k++)
                p.paletteAlpha.push_back(static_cast<png_byte>(rng()));
        for (int i = 0; i < p.width * p.height; i++) p.samples.push_back(rng() % entries);
        return p;
    }
    const size_t n = static_cast<size_t>(pngChannels(colorType)) * p.width * p.height;
    for (size_t i = 0; i < n; i++) p.samples.push_back(rng() & top);
    if (trns) { // the first pixel's colour, repeated at a few places, is transparent
        p.hasTrns = true;
        const int in = pngChannels(colorType);
        // Pixels 5, 17 and 40 copy pixel 0, so at least four pixels match the tRNS colour; 40 lies
        // inside the 11 x 7 = 77 pixels.
        for (int i : {5, 17, 40})
            for (int k = 0; k < in; k++) p.samples[i * in + k] = p.samples[k];
        p.trns.gray = static_cast<png_uint_16>(p.samples[0]);
        if (colorType == PNG_COLOR_TYPE_RGB) {
            p.trns.red = static_cast<png_uint_16>(p.samples[0]);
            p.trns.green = static_cast<png_uint_16>(p.samples[1]);
            p.trns.blue = static_cast<png_uint_16>(p.samples[2]);
        }
    }
    return p;
}

TEST(PngReader, EveryColourTypeAndDepthReadsAsTheModelSays) {
    struct Case { int colorType, depth; bool trns; } const cases[] = {
        {PNG_COLOR_TYPE_GRAY, 1, false}, {PNG_COLOR_TYPE_GRAY, 2, false},
        {PNG_COLOR_TYPE_GRAY, 4, false}, {PNG_COLOR_TYPE_GRAY, 8, false},
        {PNG_COLOR_TYPE_GRAY, 16, false},
        {PNG_COLOR_TYPE_GRAY, 2, true}, {PNG_COLOR_TYPE_GRAY, 16, true},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false}, {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false},
        {PNG_COLOR_TYPE_PALETTE, 1, false}, {PNG_COLOR_TYPE_PALETTE, 2, false},
        {PNG_COLOR_TYPE_PALETTE, 4, true}, {PNG_COLOR_TYPE_PALETTE, 8, false},
        {PNG_COLOR_TYPE_PALETTE, 8, true},
        {PNG_COLOR_TYPE_RGB, 8, false}, {PNG_COLOR_TYPE_RGB, 16, false},
        {PNG_COLOR_TYPE_RGB, 8, true}, {PNG_COLOR_TYPE_RGB, 16, true},
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, false}, {PNG_COLOR_TYPE_RGB_ALPHA, 16, false},
    };
    // The comment travels in each kind of text chunk, before and after the pixels.
    const int compressions[] = {PNG_TEXT_COMPRESSION_NONE, PNG_TEXT_COMPRESSION_zTXt,
                                PNG_ITXT_COMPRESSION_NONE, PNG_ITXT_COMPRESSION_zTXt};
    const unsigned char background[3] = {30, 200, 90};
    // A fixed seed keeps the random pictures, and so any failure, the same from run to run.
    std::mt19937 rng(14);
    int serial = 0;
    for (auto const &c : cases)
        for (bool interlaced : {false, true}) {
            PngPicture p = randomPicture(c.colorType, c.depth, c.trns, rng);
            p.interlaced = interlaced;
            // The serial cycles through the four kinds of text chunk, puts the text after the
            // pixels for every third picture and leaves every fifth picture without a comment, so
            // these combinations vary across colour types.
            p.textCompression = compressions[serial % 4];
            p.textAfterPixels = serial % 3 == 0;
            p.comment = serial % 5 == 4 ? "" : "picture " + std::to_string(serial) + "\nline 2";
            serial++;
            const std::string what = "colour type " + std::to_string(c.colorType) + ", depth " +
                                     std::to_string(c.depth) + (c.trns ? ", tRNS" : "") +
                                     (interlaced ? ", interlaced" : "");
            const std::string bytes = pngBytes(p);
            const bool grey = (c.colorType & PNG_COLOR_MASK_COLOR) == 0;
            // Each file is read twice: once with no background, so alpha is dropped, and once
            // composited on background.
            for (const unsigned char *bg : {static_cast<const unsigned char *>(nullptr),
                                            background}) {
                Image *im = readPng(bytes, bg);
                ASSERT_NE(im, nullptr) << what << ": " << imReadError();
                const ImageHeader *h = im->header;
                EXPECT_EQ(h->type, grey ? IMAGE_GRAY : IMAGE_COLOR) << what; // palettes: colour
                EXPECT_EQ(h->width, p.width);
                EXPECT_EQ(h->height, p.height);
                EXPECT_EQ(h->xbase, 0);
                EXPECT_EQ(h->ybase, 0);
                EXPECT_EQ(samplesOf(im), expectedPixels(p, bg))
                    << what << (bg ? ", on a background" : ", alpha dropped");
                if (p.comment.empty()) {
                    EXPECT_EQ(h->comment, nullptr) << what;
                } else {
                    EXPECT_STREQ(strGet(h->comment), p.comment.c_str()) << what;
                }
                // A successful read leaves an empty reason.
                EXPECT_STREQ(imReadError(), "");
                release(im);
            }
        }
}

TEST(PngReader, TheFirstCommentChunkCountsAndOtherKeysAreIgnored) {
    PngPicture p;
    p.samples.assign(static_cast<size_t>(p.width) * p.height, 7);
    // The three chunks go in at offset 33, just past IHDR: 8 signature bytes, then the length (4),
    // type (4), 13 data bytes and CRC (4). Each tEXt body is a keyword, a zero byte and then the
    // text, hence the explicit lengths 14 and 16.
    std::string bytes = pngBytes(p);
    // Three text chunks spliced in after IHDR: a "Title" and two "Comment"s.
    bytes.insert(33, pngChunk("tEXt", std::string("Title\0not this", 14)) +
                         pngChunk("tEXt", std::string("Comment\0this one", 16)) +
                         pngChunk("tEXt", std::string("Comment\0nor this", 16)));
    Image *im = readPng(bytes);
    ASSERT_NE(im, nullptr) << imReadError();
    EXPECT_STREQ(strGet(im->header->comment), "this one");
    release(im);
}

// ---- pictures written by other programs ----

// The fixture was written by Pillow: a 6 x 4 RGBA picture whose pixel (x, y) is
// (40x, 60y, 255 - 40x, 255 - 50x) with the comment "made by Pillow".
TEST(PngReader, ReadsAPillowFixture) {
    // The test data directory comes from the environment; when it is unset the test fails rather
    // than being skipped.
    const char *dir = std::getenv("POINTKIT_TEST_DATA");
    ASSERT_NE(dir, nullptr);
    const std::string path = std::string(dir) + "/pillow-rgba.png";
    const unsigned char white[3] = {255, 255, 255};
    Image *im = imRead(path.c_str(), 0, white);
    ASSERT_NE(im, nullptr) << imReadError();
    ASSERT_EQ(im->header->type, IMAGE_COLOR);
    ASSERT_EQ(im->header->width, 6);
    ASSERT_EQ(im->header->height, 4);
    EXPECT_STREQ(strGet(im->header->comment), "made by Pillow");
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 6; x++) {
            // Compositing on white is checked with integer rounding, (a·c + (255 - a)·255 + 127) /
            // 255. For x = 5, a = 5, so red 200 comes out as (1000 + 63750 + 127) / 255 = 254.
            const unsigned colour[3] = {40u * x, 60u * y, 255u - 40 * x}, a = 255 - 50 * x;
            for (int k = 0; k < 3; k++)
                EXPECT_EQ(im->rows[y][3 * x + k], (a * colour[k] + (255 - a) * 255 + 127) / 255)
                    << x << "," << y << " sample " << k;
        }
    release(im);
}

// netpbm's pnmtopng picks the PNG layout itself (here a palette, then 16-bit RGB, then
// interlaced grey with alpha); what it writes must read as the PNM it was made from.
TEST(PngReader, ReadsWhatNetpbmWrites) {
    // command -v exits nonzero when pnmtopng is not on the path, and the test is then skipped.
    if (std::system("command -v pnmtopng > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "netpbm's pnmtopng is not installed";
    struct Case { const char *what, *pnm, *options; } const cases[] = {
        {"few colours", "P3 3 2 255\n255 0 0 0 255 0 0 0 255 255 0 0 9 9 9 0 0 255\n", ""},
        {"16-bit colour", "P3 2 2 65535\n65535 0 1 300 40000 65534 0 0 0 1 2 3\n", "-force"},
        {"grey with alpha, interlaced", "P2 3 2 255\n0 50 100 150 200 250\n",
         "-force -interlace -alpha ALPHA"},
    };
    for (auto const &c : cases) {
        const std::string pnm = tempPath(".pnm"), alpha = tempPath(".pgm"), png = tempPath(".png");
        FILE *fp = std::fopen(pnm.c_str(), "wb");
        std::fputs(c.pnm, fp);
        std::fclose(fp);
        fp = std::fopen(alpha.c_str(), "wb");
        // Only the grey case passes this file as -alpha, and its 3 x 2 size matches that picture.
        std::fputs("P2 3 2 255\n255 255 0 0 255 255\n", fp); // alpha only where it fits
        std::fclose(fp);
        std::string options = c.options;
        if (options.find("ALPHA") != std::string::npos)
            options.replace(options.find("ALPHA"), 5, alpha);
        const std::string command =
            "pnmtopng " + options + " " + pnm + " > " + png + " 2> /dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // Both files are read with no background, so the PNG's alpha is dropped. The samples must
        // then equal the PNM's, including 16-bit values that both readers must scale the same way.
        Image *fromPng = imRead(png.c_str(), 0, nullptr);
        Image *fromPnm = imRead(pnm.c_str(), 0, nullptr);
        ASSERT_NE(fromPng, nullptr) << c.what << ": " << imReadError();
        ASSERT_NE(fromPnm, nullptr) << c.what << ": " << imReadError();
        EXPECT_EQ(fromPng->header->type, fromPnm->header->type) << c.what;
        EXPECT_EQ(samplesOf(fromPng), samplesOf(fromPnm)) << c.what;
        release(fromPng);
        release(fromPnm);
        std::remove(pnm.c_str());
        std::remove(alpha.c_str());
        std::remove(png.c_str());
    }
}

// ---- round trips with the writers ----

Image *patterned(unsigned short type, const char *comment)
{
    Image *im = im_NewOrWrap_(type, 13, 5, 0, 0, 0, 0, 0, 0);
    // Binary samples are 1 where x·y + x is a multiple of 3 and 0 elsewhere. Other samples are 37x
    // + 91y wrapped to a byte.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 13 * channelsOf(type); x++)
            im->rows[y][x] = type == IMAGE_BINARY ? (x * y + x) % 3 == 0
                                                  : static_cast<unsigned char>(37 * x + 91 * y);
    if (comment != nullptr) im->header->comment = strMake(comment);
    return im;
}

TEST(ImageReader, WhatTheWritersWriteReadsBack) {
    // The PNM case with "\nblank first line" checks that a comment starting with an empty line
    // comes back whole.
    struct Case { unsigned short type; bool png; const char *comment; } const cases[] = {
        {IMAGE_GRAY, true, "grey\nin PNG"}, {IMAGE_COLOR, true, nullptr},
        {IMAGE_BINARY, false, "drawn"}, {IMAGE_GRAY, false, "\nblank first line"},
        {IMAGE_COLOR, false, nullptr},
    };
    for (auto const &c : cases) {
        Image *im = patterned(c.type, c.comment);
        FILE *fp = std::tmpfile();
        // The writers return 0 on success. The file is rewound so that the reader starts from the
        // first byte.
        ASSERT_EQ(c.png ? imWritePngF(im, fp) : imWritePnmF(im, fp), 0);
        std::rewind(fp);
        Image *back = c.png ? imReadPngF(fp, 0, nullptr) : imReadPnmF(fp, 0);
        std::fclose(fp);
        ASSERT_NE(back, nullptr) << imReadError();
        EXPECT_EQ(back->header->type, c.type);
        EXPECT_EQ(samplesOf(back), samplesOf(im)) << "type " << c.type;
        EXPECT_STREQ(strGet(back->header->comment), strGet(im->header->comment));
        release(back);
        release(im);
    }
    // PNG has no binary type: drawn pixels come back black and the others white, in grey.
    Image *im = patterned(IMAGE_BINARY, nullptr);
    FILE *fp = std::tmpfile();
    ASSERT_EQ(imWritePngF(im, fp), 0);
    std::rewind(fp);
    Image *back = imReadPngF(fp, 0, nullptr);
    std::fclose(fp);
    ASSERT_NE(back, nullptr) << imReadError();
    EXPECT_EQ(back->header->type, IMAGE_GRAY);
    // A binary picture written as PNG reads back as grey, with 1 becoming 0 and 0 becoming 255.
    std::vector<unsigned char> drawn = samplesOf(im);
    for (auto &v : drawn) v = v ? 0 : 255;
    EXPECT_EQ(samplesOf(back), drawn);
    release(back);
    release(im);
}

// ---- PNM ----

TEST(PnmReader, EveryTypeAndMaxvalWithCommentsWhereverAllowed) {
    // Each case gives the text, the expected type and size, the samples scaled to 8 bits, and the
    // comment lines joined by newlines. The cases show these rules: one space after # is dropped
    // ("#  c" gives " c"), a bare # gives an empty line, and a CR before LF is dropped. A comment
    // right after the last header number ends the header and is kept, while comments inside the
    // data are skipped. With maxval 65535, 32767 rounds to 127 and 32768 to 128.
    struct Case {
        const char *what;
        std::string text;
        unsigned short type;
        int width, height;
        std::vector<unsigned char> samples;
        const char *comment; // NULL: none
    } const cases[] = {
        // The header ends with the byte after its last number; later comments are data's.
        {"P1, comments between and ending tokens, digits run together",
         "P1\n# first\n3#ends the width\n 2#ends the header\n010 # data\n1#data\n01",
         IMAGE_BINARY, 3, 2, {0, 1, 0, 1, 0, 1}, "first\nends the width\nends the header"},
        {"P1 on one line", "P1 4 1 1 0 0 1", IMAGE_BINARY, 4, 1, {1, 0, 0, 1}, nullptr},
        {"P2 maxval 1", "P2 3 1 1\n0 1 1\n", IMAGE_GRAY, 3, 1, {0, 255, 255}, nullptr},
        {"P2 maxval 65535", "P2 4 1 65535 0 32767 32768 65535", IMAGE_GRAY, 4, 1,
         {0, 127, 128, 255}, nullptr},
        {"P3 with CRLF lines", "P3\r\n#crlf\r\n2 1\r\n255\r\n255 0 7 0 128 255\r\n", IMAGE_COLOR,
         2, 1, {255, 0, 7, 0, 128, 255}, "crlf"},
        {"P4, rows padded to bytes", std::string("P4\n10 2\n") + "\xb3\xc0\x55\x40",
         IMAGE_BINARY, 10, 2, {1, 0, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
         nullptr},
        {"P5 maxval 255, a comment as the byte before the raster",
         std::string("P5 2 1 255#last\n") + "\x07\xfe", IMAGE_GRAY, 2, 1, {7, 254}, "last"},
        {"P5 maxval 256: two bytes a sample", std::string("P5 3 1 256\n\0\0\0\x80\x01\x00", 17),
         IMAGE_GRAY, 3, 1, {0, 128, 255}, nullptr},
        {"P6 maxval 65535", std::string("P6\n#a\n#\n#  c\n1 1\n65535\n\xff\xff\x80\x00\x00\x01", 29),
         IMAGE_COLOR, 1, 1, {255, 128, 0}, "a\n\n c"},
        {"P6 maxval 1", std::string("P6 2 1 1\n\x01\x00\x01\x00\x00\x01", 15), IMAGE_COLOR, 2,
         1, {255, 0, 255, 0, 0, 255}, nullptr},
    };
    // P4 rows are padded to whole bytes, so a 10-pixel row takes 2 bytes. With maxval 256 a raw
    // sample takes two bytes, and 128 scales to lround(127.5) = 128.
    for (auto const &c : cases) {
        Image *im = readPnm(c.text);
        ASSERT_NE(im, nullptr) << c.what << ": " << imReadError();
        const ImageHeader *h = im->header;
        EXPECT_EQ(h->type, c.type) << c.what;
        EXPECT_EQ(h->width, c.width) << c.what;
        EXPECT_EQ(h->height, c.height) << c.what;
        EXPECT_EQ(samplesOf(im), c.samples) << c.what;
        if (c.comment == nullptr) {
            EXPECT_EQ(h->comment, nullptr) << c.what;
        } else {
            EXPECT_STREQ(strGet(h->comment), c.comment) << c.what;
        }
        release(im);
    }
}

// Every sample value of a few maxvals, plain and raw, against rounding in floating point.
TEST(PnmReader, SamplesScaleToBytesRounded) {
    for (unsigned maxval : {1u, 3u, 100u, 255u, 256u, 1000u, 65535u}) {
        // The width is maxval + 1, so every value from 0 to maxval appears once in a single row.
        std::string plain = "P2 " + std::to_string(maxval + 1) + " 1 " + std::to_string(maxval) + "\n";
        std::string raw = "P5 " + std::to_string(maxval + 1) + " 1 " + std::to_string(maxval) + "\n";
        std::vector<unsigned char> expected;
        for (unsigned v = 0; v <= maxval; v++) {
            plain += std::to_string(v) + " ";
            // Raw samples take two bytes, high byte first, once maxval is above 255.
            if (maxval > 255) raw += static_cast<char>(v >> 8);
            raw += static_cast<char>(v & 0xff);
            // Floating-point rounding gives the reference values: maxval 3 gives 0, 85, 170 and
            // 255, and maxval 1000 maps 2 to lround(0.51) = 1.
            expected.push_back(static_cast<unsigned char>(std::lround(v * 255.0 / maxval)));
        }
        for (const std::string *text : {&plain, &raw}) {
            Image *im = readPnm(*text);
            ASSERT_NE(im, nullptr) << "maxval " << maxval << ": " << imReadError();
            EXPECT_EQ(samplesOf(im), expected) << "maxval " << maxval;
            release(im);
        }
    }
}

// ---- broken and hostile files ----

struct Broken { const char *what; std::string bytes; const char *reason; };

void expectRefused(const Broken &b, Image *im)
{
    // A refused read must return null and leave a reason that contains the expected text.
    EXPECT_EQ(im, nullptr) << b.what;
    release(im);
    EXPECT_NE(std::strstr(imReadError(), b.reason), nullptr)
        << b.what << ": the reason is \"" << imReadError() << "\"";
}

TEST(PngReader, BrokenFilesAreRefusedWithAReason) {
    PngPicture p;
    p.samples.assign(static_cast<size_t>(p.width) * p.height, 99);
    p.comment = "text";
    const std::string good = pngBytes(p);
    const size_t idat = good.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::string badIdatCrc = good, badIhdrCrc = good;
    // The IDAT length is taken from the two low bytes of its big-endian length field, which is
    // enough for this small picture.
    const size_t idatBytes = static_cast<size_t>(static_cast<unsigned char>(good[idat - 2])) << 8 |
                             static_cast<unsigned char>(good[idat - 1]);
    // The CRC starts right after the 4-byte type and the data, and one bit of it is flipped here.
    badIdatCrc[idat + 4 + idatBytes] ^= 1;
    // 8 signature + 4 length + 4 type + 13 data bytes put IHDR's CRC at offset 29.
    badIhdrCrc[29] ^= 1;
    const std::string end = pngChunk("IEND", "");
    // In these cases the pixel limit applies to width x height before any pixel data is read.
    // 65536 x 65536 = 2^32 must not wrap to 0 in 32 bits, and a width of 2^31 is beyond what PNG
    // allows. The tEXt chunk of 0x7ffffff0 = 2147483632 bytes is refused from its length alone,
    // since no body follows its keyword.
    const Broken cases[] = {
        {"empty", "", "not a PNG picture"},
        {"half a signature", good.substr(0, 4), "file ends early"},
        {"not a PNG", "GIF89a and more bytes than a signature", "not a PNG picture"},
        {"ends in IHDR", good.substr(0, 20), "file ends early"},
        {"ends in IDAT", good.substr(0, idat + 10), "file ends early"},
        {"ends before IEND", good.substr(0, good.size() - 12), "file ends early"},
        {"bad IDAT CRC", badIdatCrc, "CRC error"},
        {"bad IHDR CRC", badIhdrCrc, "CRC error"},
        {"over the pixel limit", pngHead(100000, 100000) + end,
         "picture of 100000 x 100000 pixels is over the limit of 268435456"},
        {"over 2^31 pixels", pngHead(65536, 65536) + end,
         "picture of 65536 x 65536 pixels is over the limit"},
        {"wider than PNG allows", pngHead(0x80000000u, 1) + end, "over the limit"},
        {"zero width", pngHead(0, 5) + end, "picture of 0 x 5 pixels is empty"},
        {"no pixel data", pngHead(3, 3) + end, "cannot read PNG"},
        {"a text chunk of 2 GB", pngHead(3, 3) + be32(0x7ffffff0) + "tEXtComment",
         "a chunk of 2147483632 bytes is over the limit of 8388608"},
    };
    for (auto const &b : cases) expectRefused(b, readPng(b.bytes));
}

TEST(PnmReader, BrokenFilesAreRefusedWithAReason) {
    // The magic must stand alone, so "P51" is not read as P5 with width 1. A dimension above 2^32
    // is refused while it is being parsed. Missing raster bytes are counted per format: P4 needs 2
    // bytes per 9-pixel row, so 3 bytes are one short of 4. Raw 16-bit samples are big-endian, so
    // 0x03 0xe9 reads as 1001.
    const Broken cases[] = {
        {"empty", "", "not a PNM picture"},
        {"unknown magic", "P7\n1 1\n", "not a PNM picture"},
        {"garbage", "\x01\x02\x03", "not a PNM picture"},
        {"magic runs into the width", "P51 1 255\n\0", "not a PNM picture"},
        {"header ends", "P2 3", "PNM header ends before the height"},
        {"negative width", "P2 -3 1 255\n", "PNM width is not a number"},
        {"letter in the height", "P2 3 1x 255\n", "PNM height is not a number"},
        {"maxval 0", "P2 1 1 0\n0\n", "PNM maxval 0 is not in 1 to 65535"},
        {"maxval 65536", "P5 1 1 65536\n\0\0", "PNM maxval 65536 is not in 1 to 65535"},
        {"maxval of 30 digits", "P5 1 1 999999999999999999999999999999\n\0", "PNM maxval is over"},
        {"zero height", "P5 4 0 255\n", "picture of 4 x 0 pixels is empty"},
        {"over the pixel limit", "P5 100000 100000 255\n\0",
         "picture of 100000 x 100000 pixels is over the limit of 268435456"},
        {"over 2^31 pixels", "P4 65536 65536\n\0", "picture of 65536 x 65536 pixels is over"},
        {"dimension over 2^32", "P4 99999999999 1\n", "PNM width is over 4294967296"},
        {"raw data ends", std::string("P6 2 2 255\n") + std::string(11, 'x'), "PNM data ends early"},
        {"raw 16-bit data ends", std::string("P5 2 1 1000\n\x01\x02\x03", 15), "PNM data ends early"},
        {"P4 data ends", "P4 9 2\n\xff\xff\xff", "PNM data ends early"},
        {"plain data ends", "P3 1 2 255 1 2 3 4 5", "PNM data ends early"},
        {"P1 data ends", "P1 2 2 0 1 1", "PNM data ends early"},
        {"plain sample over maxval", "P2 2 1 10\n3 11\n", "PNM sample 11 is over the maxval 10"},
        {"raw sample over maxval", std::string("P5 1 1 1000\n\x03\xe9", 14),
         "PNM sample 1001 is over the maxval 1000"},
        {"P1 pixel not a bit", "P1 2 1 0 2", "PNM pixel is neither 0 nor 1"},
        {"plain sample not a number", "P2 2 1 10\n3 x\n", "PNM sample is not a number"},
    };
    for (auto const &b : cases) expectRefused(b, readPnm(b.bytes));
}

TEST(ImageReader, TheCallerSetsThePixelLimit) {
    // A limit of 0 selects the default. The picture's own 600 pixels are allowed and 599 is not,
    // while SIZE_MAX lets the picture through.
    struct Case { size_t limit; bool reads; } const cases[] = {
        {0, true},       // the default
        {600, true},     // exactly the picture's 30 x 20 pixels
        {599, false},    // one short
        {SIZE_MAX, true},
    };
    PngPicture p;
    p.width = 30;
    p.height = 20;
    p.samples.assign(600, 1);
    const std::string png = pngBytes(p);
    const std::string pnm = "P5 30 20 255\n" + std::string(600, '\x01');
    for (auto const &c : cases) {
        Image *fromPng = readPng(png, nullptr, c.limit);
        Image *fromPnm = readPnm(pnm, c.limit);
        EXPECT_EQ(fromPng != nullptr, c.reads) << "limit " << c.limit << ": " << imReadError();
        EXPECT_EQ(fromPnm != nullptr, c.reads) << "limit " << c.limit;
        if (!c.reads) {
            // Both readers use the same wording. This is the PNM reader's reason, because that
            // reader ran last.
            EXPECT_STREQ(imReadError(), "picture of 30 x 20 pixels is over the limit of 599");
        }
        release(fromPng);
        release(fromPnm);
    }
}

TEST(ImageReader, ImReadTellsTheFormatsApart) {
    PngPicture p;
    p.samples.assign(static_cast<size_t>(p.width) * p.height, 200);
    // imRead picks the reader from the file's leading bytes, as these cases show. P goes to the
    // PNM reader, M to the TIFF reader and 0xff to the JPEG reader, and each then gives its own
    // reason. Bytes that no format claims, and an empty file, get the general messages.
    struct Case { const char *what; std::string bytes; bool reads; const char *reason; } const cases[] = {
        {"PNG", pngBytes(p), true, ""},
        {"PNM", "P2 1 1 255 9", true, ""},
        {"JPEG", pictures::jpegBytes(pictures::pattern(5, 4, 1, 8),
                                     {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE}), true, ""},
        {"TIFF, little-endian", pictures::tiffBytes(pictures::pattern(5, 4, 1, 8),
                                                    {"grey", PHOTOMETRIC_MINISBLACK, 8, 1}), true, ""},
        {"TIFF, big-endian", pictures::tiffBytes(pictures::pattern(5, 4, 3, 8),
                                                 {"rgb", PHOTOMETRIC_RGB, 8, 3, 0, COMPRESSION_NONE,
                                                  false, false, nullptr, 0, true}), true, ""},
        {"none of them", "GIF89a", false, "not a PNG, PNM, JPEG or TIFF picture"},
        {"empty", "", false, "empty file, not a PNG, PNM, JPEG or TIFF picture"},
        {"P but not PNM", "Point list", false, "not a PNM picture"},
        {"M but not TIFF", "MRK 0 0 10 10", false, "not a TIFF picture"},
        {"0xff but not JPEG", "\xff\xfe", false, "not a JPEG picture"},
    };
    for (auto const &c : cases) {
        const std::string path = tempPath(".pic");
        FILE *fp = std::fopen(path.c_str(), "wb");
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), fp);
        std::fclose(fp);
        Image *im = imRead(path.c_str(), 0, nullptr);
        EXPECT_EQ(im != nullptr, c.reads) << c.what << ": " << imReadError();
        EXPECT_STREQ(imReadError(), c.reason) << c.what;
        release(im);
        std::remove(path.c_str());
    }
    // A path that cannot be opened is reported with the system's message, and each F reader
    // returns null for a null stream.
    EXPECT_EQ(imRead("/nonexistent-dir/x.png", 0, nullptr), nullptr);
    EXPECT_STREQ(imReadError(), "cannot open /nonexistent-dir/x.png: No such file or directory");
    EXPECT_EQ(imReadPngF(nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(imReadPnmF(nullptr, 0), nullptr);
    EXPECT_EQ(imReadJpegF(nullptr, 0), nullptr);
    EXPECT_EQ(imReadTiffF(nullptr, 0, nullptr), nullptr);
}

TEST(ImageReader, EachThreadKeepsItsOwnReason) {
    // The reason is kept per thread: this failure must still be the main thread's reason after the
    // other thread has succeeded and then failed on its own.
    EXPECT_EQ(readPnm("P5 1 1 0\n"), nullptr);
    std::string other;
    std::thread reader([&other] {
        Image *im = readPnm("P2 1 1 255 9");
        // Copied before the next read on this thread overwrites it.
        other = imReadError();
        release(im);
        EXPECT_EQ(readPnm("P9"), nullptr);
    });
    reader.join();
    EXPECT_EQ(other, "");
    EXPECT_STREQ(imReadError(), "PNM maxval 0 is not in 1 to 65535");
}

} // namespace
