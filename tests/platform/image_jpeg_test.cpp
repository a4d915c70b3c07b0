/*
 * Checks the JPEG reader and writer of platform/image.h against pictures made with libjpeg and,
 * where Pillow is installed, against Pillow's decoding. Each reader takes a FILE stream and an
 * optional pixel limit and returns an Image or null. It leaves a reason in imReadError and an Exif
 * orientation in imReadOrientation, and the cases read both right after the call they describe.
 * Broken and hostile inputs are built from a good file by splicing in APP1 or COM segments, or by
 * rewriting frame-header bytes at fixed offsets from the SOF0 marker, so each case differs from a
 * valid file in one known place.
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

using pictures::JpegKind;
using pictures::Samples;

// Reads a JPEG held in memory. The stream is closed here after the reader returns, so the reader
// must leave it open. A maxPixels of 0 selects the reader's default limit, as
// TheCallerSetsThePixelLimit shows.
Image *readJpeg(const std::string &bytes, size_t maxPixels = 0)
{
    FILE *fp = streamOf(bytes);
    Image *im = imReadJpegF(fp, maxPixels);
    std::fclose(fp);
    return im;
}

void release(Image *im) { releaseImage(im); }

int channelsOf(J_COLOR_SPACE input)
{
    // Grey has one channel and RGB three; every other input space used here (CMYK, YCCK) has four.
    return input == JCS_GRAYSCALE ? 1 : input == JCS_RGB ? 3 : 4;
}

// Every kind (grey, YCbCr, RGB, CMYK, YCCK; baseline, progressive, arithmetic; restart
// markers) decodes to the pixels Pillow decodes, with its comment and orientation.
TEST(JpegReader, EveryKindReadsAsPillowReadsIt) {
    if (!havePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    for (const JpegKind &kind : pictures::jpegKinds()) {
        // Odd sizes: partial blocks and chroma samples at the right and bottom edges.
        const Samples s = pictures::pattern(37, 21, channelsOf(kind.input), 8);
        const std::string bytes = pictures::jpegBytes(s, kind);
        Image *im = readJpeg(bytes);
        ASSERT_NE(im, nullptr) << kind.name << ": " << imReadError();
        const bool grey = kind.input == JCS_GRAYSCALE;
        EXPECT_EQ(im->header->type, grey ? IMAGE_GRAY : IMAGE_COLOR) << kind.name;
        EXPECT_EQ(im->header->width, 37);
        EXPECT_EQ(im->header->height, 21);
        // The orientation comes from a separate call that describes the last read, so it must be
        // checked before the next readJpeg.
        EXPECT_EQ(imReadOrientation(), kind.orientation) << kind.name;
        if (kind.comment == nullptr) {
            EXPECT_EQ(im->header->comment, nullptr) << kind.name;
        } else {
            EXPECT_STREQ(strGet(im->header->comment), kind.comment) << kind.name;
        }
        // Decoders may round the colour conversion and chroma upsampling differently, so each
        // sample may differ from Pillow's by 1.
        EXPECT_LE(largestDifference(samplesOf(im), pillowPixels(bytes, grey)), 1) << kind.name;
        release(im);
    }
}

// A JPEG with an APP1 segment of `payload` spliced in after its signature.
std::string withApp1(const std::string &jpeg, const std::string &payload)
{
    // A JPEG segment length counts its own two length bytes, hence the +2. It is stored big-endian
    // in two bytes, so the payload must stay under 65534 bytes.
    const size_t n = payload.size() + 2;
    std::string segment = "\xff\xe1";
    segment += static_cast<char>(n >> 8);
    segment += static_cast<char>(n & 0xff);
    // The first two bytes are the SOI marker, so the new segment becomes the first one after it.
    // When calls are nested, the outer payload ends up ahead of the inner one.
    return jpeg.substr(0, 2) + segment + payload + jpeg.substr(2);
}

TEST(JpegReader, TheOrientationComesFromTheFirstExifBlockThatGivesOne) {
    const std::string plain =
        pictures::jpegBytes(pictures::pattern(8, 8, 1, 8), JpegKind{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE});
    // The explicit length of 44 is needed because the literal holds zero bytes, which would
    // otherwise end the std::string early.
    std::string bigEndian("Exif\0\0MM\0*\0\0\0\x08\0\x02"
                          "\x01\x0f\0\x02\0\0\0\x04XYZ\0" // Make, before the orientation
                          "\x01\x12\0\x03\0\0\0\x01\0\x08\0\0"
                          "\0\0\0\0", // no next directory
                          44);
    std::string farDirectory = pictures::exifWithOrientation(3);
    // The expected orientation of 0 for this case shows that a directory offset outside the
    // segment makes the block count for nothing; it is not read past the segment.
    farDirectory[10] = 0x40; // the directory past the segment's end
    // An orientation outside 1 to 8 reads as 0, as the case with 9 shows. A non-Exif APP1 is
    // skipped. Of two Exif blocks, only the one nearest the signature counts; that is the outer
    // withApp1 payload, 7 here.
    struct Case { const char *what; std::string bytes; int orientation; } const cases[] = {
        {"none", plain, 0},
        {"little-endian", withApp1(plain, pictures::exifWithOrientation(6)), 6},
        {"big-endian, second entry", withApp1(plain, bigEndian), 8},
        {"out of range", withApp1(plain, pictures::exifWithOrientation(9)), 0},
        {"directory beyond the segment", withApp1(plain, farDirectory), 0},
        {"not Exif, then Exif", withApp1(withApp1(plain, pictures::exifWithOrientation(2)),
                                         "http://ns.adobe.com/xap/1.0/"), 2},
        {"the first block counts", withApp1(withApp1(plain, pictures::exifWithOrientation(5)),
                                            pictures::exifWithOrientation(7)), 7},
    };
    for (auto const &c : cases) {
        Image *im = readJpeg(c.bytes);
        ASSERT_NE(im, nullptr) << c.what << ": " << imReadError();
        EXPECT_EQ(imReadOrientation(), c.orientation) << c.what;
        release(im);
    }
    // A failed read records none.
    EXPECT_EQ(readJpeg(withApp1(plain, pictures::exifWithOrientation(6)).substr(0, 60)), nullptr);
    // The 60-byte prefix fails to read. The orientation reported afterwards must be 0, not a value
    // kept from this read or from the previous case.
    EXPECT_EQ(imReadOrientation(), 0);
}

// ---- the writer ----

Image *patterned(unsigned short type, int width, int height, const char *comment)
{
    // The fill loops address rows from 5 and columns from -3 pixels, so this picture's coordinates
    // do not start at 0, and the writer is exercised on such a picture.
    Image *im = im_NewOrWrap_(type, width, height, -3, 5, 0, 0, 0, 0);
    const int channels = type == IMAGE_COLOR ? 3 : 1;
    // Binary samples are 0 or 1 in 4-by-4 checks. The others are 40 + x + 2y, where x counts
    // bytes, cast to a byte so that larger pictures wrap.
    for (int y = 5; y < 5 + height; y++)
        for (int x = -3 * channels; x < (width - 3) * channels; x++)
            im->rows[y][x] = type == IMAGE_BINARY ? (x / 4 + y / 4) % 2
                                                  : static_cast<unsigned char>(40 + x + 2 * y);
    if (comment != nullptr) im->header->comment = strMake(comment);
    return im;
}

std::string jpegOf(const Image *im, int quality)
{
    char *buffer = nullptr;
    size_t size = 0;
    // open_memstream grows the buffer as bytes arrive. buffer and size are final only after
    // fclose, and the caller must free the buffer.
    FILE *fp = open_memstream(&buffer, &size);
    EXPECT_EQ(imWriteJpegF(im, fp, quality), 0);
    std::fclose(fp);
    std::string bytes(buffer, size);
    std::free(buffer);
    return bytes;
}

// The sampling factors of the frame header's components, e.g. "22 11 11".
std::string samplingOf(const std::string &jpeg)
{
    // Only a baseline SOF0 frame is searched for, so a file without one, such as a progressive
    // one, yields an empty string.
    const size_t sof = jpeg.find("\xff\xc0");
    if (sof == std::string::npos) return "";
    // After the marker come the length (2 bytes), precision (1), height (2) and width (2), so the
    // component count is at offset 9. Each 3-byte component entry (id, sampling, table) starts at
    // offset 10 + 3k, which puts its sampling byte at 11 + 3k; YCbCr 4:2:0 reads 22 for Y and 11
    // for each chroma component.
    const int components = static_cast<unsigned char>(jpeg[sof + 9]);
    std::string out;
    for (int k = 0; k < components; k++) {
        char text[4];
        std::snprintf(text, sizeof text, "%02x", static_cast<unsigned char>(jpeg[sof + 11 + 3 * k]));
        out += (k ? " " : "") + std::string(text);
    }
    return out;
}

TEST(JpegWriter, PillowReadsWhatItWritesWithinTheUsualJpegError) {
    if (!havePillow()) GTEST_SKIP() << "Pillow (python3-pil) is not installed";
    struct Case { unsigned short type; const char *sampling; } const cases[] = {
        {IMAGE_COLOR, "22 11 11"}, // YCbCr, 4:2:0
        {IMAGE_GRAY, "11"},
        {IMAGE_BINARY, "11"}, // grey, drawn pixels black
    };
    for (auto const &c : cases) {
        Image *im = patterned(c.type, 45, 30, "written\nby the library");
        const std::string bytes = jpegOf(im, 90);
        EXPECT_EQ(samplingOf(bytes), c.sampling) << "type " << c.type;
        std::vector<unsigned char> expected = samplesOf(im);
        // The writer stores drawn binary pixels as black, so 1 becomes 0 and 0 becomes 255 before
        // the comparison.
        if (c.type == IMAGE_BINARY)
            for (auto &v : expected) v = v ? 0 : 255;
        const std::vector<unsigned char> got = pillowPixels(bytes, c.type != IMAGE_COLOR);
        ASSERT_EQ(got.size(), expected.size()) << "type " << c.type;
        double total = 0;
        for (size_t i = 0; i < got.size(); i++) total += std::abs(got[i] - expected[i]);
        // This is the mean absolute error per sample. Binary pictures are allowed 6 because their
        // hard 4-pixel checks suffer more from JPEG quantisation than the smooth ramp of the other
        // types.
        EXPECT_LT(total / got.size(), c.type == IMAGE_BINARY ? 6.0 : 2.0) << "type " << c.type;
        Image *back = readJpeg(bytes);
        ASSERT_NE(back, nullptr) << imReadError();
        EXPECT_STREQ(strGet(back->header->comment), "written\nby the library");
        release(back);
        release(im);
    }
}

TEST(JpegWriter, QualityTradesSizeAndLongCommentsComeBackWhole) {
    Image *im = patterned(IMAGE_COLOR, 64, 48, nullptr);
    // For the same picture, a lower quality must give a smaller file.
    EXPECT_LT(jpegOf(im, 30).size(), jpegOf(im, 90).size());
    FILE *fp = std::tmpfile();
    // Qualities 0, 101 and -5 are refused with -1; the temporary file is only a target for the
    // calls.
    for (int bad : {0, 101, -5}) EXPECT_EQ(imWriteJpegF(im, fp, bad), -1) << bad;
    std::fclose(fp);
    // Three COM segments of at most 65533 bytes, joined again on reading.
    std::string comment(150000, 'c');
    // 150000 bytes need three COM segments (2 x 65533 = 131066 is too few). The newline at 70000
    // falls in the second segment, so joining the segments must keep it in place.
    comment[70000] = '\n';
    im->header->comment = strMake(comment.c_str());
    const std::string bytes = jpegOf(im, 75);
    Image *back = readJpeg(bytes);
    ASSERT_NE(back, nullptr) << imReadError();
    EXPECT_EQ(strGet(back->header->comment), comment);
    release(back);
    release(im);
}

// ---- broken and hostile files ----

// `jpeg` with the frame header's height and width replaced.
std::string withSize(std::string jpeg, unsigned width, unsigned height)
{
    // Height sits at offsets 5 and 6 after the SOF0 marker and width at 7 and 8, both big-endian,
    // so only the low 16 bits of each argument are kept.
    const size_t sof = jpeg.find("\xff\xc0");
    jpeg[sof + 5] = static_cast<char>(height >> 8);
    jpeg[sof + 6] = static_cast<char>(height);
    jpeg[sof + 7] = static_cast<char>(width >> 8);
    jpeg[sof + 8] = static_cast<char>(width);
    return jpeg;
}

TEST(JpegReader, BrokenFilesAreRefusedWithAReasonAndNothingPrinted) {
    const JpegKind progressive{"progressive", JCS_RGB, JCS_YCbCr, true};
    const std::string good = pictures::jpegBytes(pictures::pattern(40, 24, 3, 8),
                                                 JpegKind{"ycbcr", JCS_RGB, JCS_YCbCr});
    // A progressive file holds several SOS markers, which makes its last scan easy to locate and
    // copy.
    const std::string many = pictures::jpegBytes(pictures::pattern(16, 16, 3, 8), progressive);
    // The last scan of a progressive picture, repeated: more scans than any encoder writes.
    const size_t lastScan = many.rfind("\xff\xda");
    // Dropping the last two bytes removes the EOI marker. The copied scan runs from its SOS marker
    // to just before EOI, and EOI is appended again after the 1000 copies.
    const std::string scan = many.substr(lastScan, many.size() - 2 - lastScan);
    std::string tooMany = many.substr(0, many.size() - 2);
    for (int k = 0; k < 1000; k++) tooMany += scan;
    tooMany += "\xff\xd9";
    const size_t sof = good.find("\xff\xc0");
    // Each reason is matched as a substring. The pixel-limit file ends right after the width, so
    // the limit (default 268435456, which 65500 x 65500 = 4290250000 exceeds) must be checked
    // before the rest of the frame header is read. In "two frames", the 19 bytes copied are one
    // whole SOF0 segment for three components (2 marker + 8 + 3 x 3 bytes), so the frame header
    // appears twice.
    struct Case { const char *what; std::string bytes; const char *reason; } const cases[] = {
        {"empty", "", "not a JPEG picture"},
        {"not a JPEG", "GIF89a", "not a JPEG picture"},
        {"half a signature", "\xff\xd8", "cannot read JPEG: file ends early"},
        {"ends in a segment", good.substr(0, sof + 4), "cannot read JPEG: file ends early"},
        {"ends in the scan", good.substr(0, good.size() / 2), "cannot read JPEG: file ends early"},
        {"no end marker", good.substr(0, good.size() - 2), "cannot read JPEG: file ends early"},
        {"over the pixel limit, nothing after the size", withSize(good, 65500, 65500).substr(0, sof + 9),
         "picture of 65500 x 65500 pixels is over the limit of 268435456"},
        {"zero height", withSize(good, 40, 0), "picture of 40 x 0 pixels is empty"},
        {"bad marker", good.substr(0, sof) + "\xff\x02\x00\x04" + good.substr(sof),
         "cannot read JPEG: Unsupported marker type 0x02"},
        {"two frames", good.substr(0, sof) + good.substr(sof, 19) + good.substr(sof),
         "cannot read JPEG"},
        {"more than 1000 scans", tooMany, "cannot read JPEG: more than 1000 scans"},
    };
    // stderr is captured over all the cases and the damaged read below. Any message libjpeg
    // prints, rather than storing it as the reason, makes the final check fail.
    testing::internal::CaptureStderr();
    for (auto const &c : cases) {
        Image *im = readJpeg(c.bytes);
        EXPECT_EQ(im, nullptr) << c.what;
        release(im);
        EXPECT_NE(std::strstr(imReadError(), c.reason), nullptr)
            << c.what << ": the reason is \"" << imReadError() << "\"";
    }
    // Damaged entropy data reads as libjpeg makes it, quietly.
    std::string damaged = good;
    // Every seventh byte, from 20 past the last SOS to 40 before the end, toggles between 0 and 1.
    // Those values can never begin a 0xff marker, so only the entropy-coded data changes, and the
    // decoder still returns a picture.
    for (size_t k = good.rfind("\xff\xda") + 20; k < good.size() - 40; k += 7)
        damaged[k] = static_cast<char>(damaged[k] == 0 ? 1 : 0);
    Image *im = readJpeg(damaged);
    EXPECT_NE(im, nullptr) << imReadError();
    release(im);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// COM segments of `total` bytes of 'c' in all, spliced in after the signature.
std::string withComment(const std::string &jpeg, size_t total)
{
    std::string segments;
    while (total > 0) {
        // A COM segment's two length bytes count themselves, so at most 65535 - 2 = 65533 payload
        // bytes fit in one segment; longer totals are split over several.
        const size_t n = std::min<size_t>(total, 65533);
        segments += "\xff\xfe";
        segments += static_cast<char>((n + 2) >> 8);
        segments += static_cast<char>((n + 2) & 0xff);
        segments += std::string(n, 'c');
        total -= n;
    }
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

// The comment may fill its limit of 8 MiB exactly (with room for its terminator), no more.
TEST(JpegReader, TheCommentIsKeptUpToItsLimit) {
    const std::string plain = pictures::jpegBytes(pictures::pattern(8, 8, 1, 8),
                                                  JpegKind{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE});
    // 8 MiB is 8388608 bytes, which withComment splits into 129 segments (128 x 65533 = 8388224,
    // leaving 384).
    const size_t limit = size_t{8} << 20;
    Image *im = readJpeg(withComment(plain, limit));
    ASSERT_NE(im, nullptr) << imReadError();
    EXPECT_EQ(std::strlen(strGet(im->header->comment)), limit);
    release(im);
    // One byte more than the limit is refused outright, not cut short.
    EXPECT_EQ(readJpeg(withComment(plain, limit + 1)), nullptr);
    EXPECT_STREQ(imReadError(), "cannot read JPEG: the comment is over 8388608 bytes");
}

TEST(JpegReader, TheCallerSetsThePixelLimit) {
    const std::string bytes = pictures::jpegBytes(pictures::pattern(30, 20, 1, 8),
                                                  JpegKind{"grey", JCS_GRAYSCALE, JCS_GRAYSCALE});
    // A limit of 0 means the default. The picture has 30 x 20 = 600 pixels, so a limit of 600 lets
    // it through and 599 is one short.
    struct Case { size_t limit; bool reads; } const cases[] = {{0, true}, {600, true}, {599, false}};
    for (auto const &c : cases) {
        Image *im = readJpeg(bytes, c.limit);
        EXPECT_EQ(im != nullptr, c.reads) << c.limit;
        if (!c.reads) {
            EXPECT_STREQ(imReadError(), "picture of 30 x 20 pixels is over the limit of 599");
        }
        release(im);
    }
}

} // namespace
