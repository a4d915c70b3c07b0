// Reading PNM pictures (PBM, PGM and PPM, plain and raw) into new images.
#include "platform/image.h"
#include "platform/image_read_private.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int END = EOF;  // the input ended
constexpr int FAILED = -2; // the reason is set

// The header's comment lines together may take at most this many bytes.
constexpr size_t COMMENT_BYTES_MAX = size_t{8} << 20;

constexpr unsigned MAXVAL_MAX = 65535;

struct PnmRead {
    FILE *fp;
    bool inHeader;  // comments of the header are kept, those of plain raster data skipped
    char *comment;  // the header's comment lines, joined by line feeds; not terminated
    size_t commentBytes, commentCapacity;
    int commentLines;
};

bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool add_comment_byte(PnmRead *rd, char c)
{
    if (rd->commentBytes == rd->commentCapacity) {
        if (rd->commentBytes >= COMMENT_BYTES_MAX) {
            read_fail("PNM header comment is over %zu bytes", COMMENT_BYTES_MAX);
            return false;
        }
        const size_t capacity = rd->commentCapacity == 0 ? 64 : 2 * rd->commentCapacity;
        auto *grown = static_cast<char *>(std::realloc(rd->comment, capacity));
        if (grown == nullptr) {
            read_fail("no memory for the PNM comment");
            return false;
        }
        rd->comment = grown;
        rd->commentCapacity = capacity;
    }
    rd->comment[rd->commentBytes++] = c;
    return true;
}

// Adds the comment that follows a "#" up to the end of its line, without one space
// after the "#" and without NUL bytes, which a comment text cannot hold. The line's end
// is left for the caller. False with the reason set.
bool keep_comment(PnmRead *rd)
{
    if (rd->commentLines++ > 0 && !add_comment_byte(rd, '\n')) return false;
    int c = std::getc(rd->fp);
    if (c == ' ') c = std::getc(rd->fp);
    for (; c != EOF && c != '\n' && c != '\r'; c = std::getc(rd->fp))
        if (c != '\0' && !add_comment_byte(rd, static_cast<char>(c))) return false;
    if (c != EOF) std::ungetc(c, rd->fp);
    return true;
}

// The comment lines as a String: NULL when there were none; false when memory runs out.
bool comment_string(PnmRead *rd, String *out)
{
    *out = nullptr;
    if (rd->commentLines == 0) return true;
    if (!add_comment_byte(rd, '\0')) return false;
    *out = strMake(rd->comment);
    if (*out == nullptr) read_fail("no memory for the PNM comment");
    return *out != nullptr;
}

// The next byte, a comment ("#" to the end of its line) reading as the line feed that
// ends it: a comment separates tokens like whitespace. END or FAILED.
int next_char(PnmRead *rd)
{
    const int c = std::getc(rd->fp);
    if (c != '#') return c;
    if (rd->inHeader) {
        if (!keep_comment(rd)) return FAILED;
    } else {
        int d;
        do d = std::getc(rd->fp);
        while (d != EOF && d != '\n' && d != '\r');
        if (d != EOF) std::ungetc(d, rd->fp);
    }
    const int end = std::getc(rd->fp);
    return end == EOF ? END : end;
}

// The first byte that is not whitespace, END or FAILED.
int skip_space(PnmRead *rd)
{
    int c;
    do c = next_char(rd);
    while (is_space(c));
    return c;
}

// Reads a decimal number of at most `max` and the byte that ends it, which must be
// whitespace (a comment counts) or the end of input. `what` names it in the reason.
bool read_number(PnmRead *rd, uint64_t max, const char *what, uint64_t *value)
{
    int c = skip_space(rd);
    if (c == FAILED) return false;
    if (c == END) {
        if (rd->inHeader)
            read_fail("PNM header ends before the %s", what);
        else
            read_fail("PNM data ends early");
        return false;
    }
    if (c < '0' || c > '9') {
        read_fail("PNM %s is not a number", what);
        return false;
    }
    uint64_t v = 0;
    for (; c >= '0' && c <= '9'; c = next_char(rd)) {
        v = 10 * v + static_cast<uint64_t>(c - '0');
        if (v > max) {
            read_fail("PNM %s is over %llu", what, static_cast<unsigned long long>(max));
            return false;
        }
    }
    if (c == FAILED) return false;
    if (c != END && !is_space(c)) {
        read_fail("PNM %s is not a number", what);
        return false;
    }
    *value = v;
    return true;
}

// A sample of 0..maxval scaled to 0..255, rounded.
unsigned char scaled(unsigned v, unsigned maxval)
{
    return static_cast<unsigned char>((v * 255u + maxval / 2) / maxval);
}

bool read_plain_bits(PnmRead *rd, Image *im)
{
    const ImageHeader *h = im->header;
    for (int32_t y = 0; y < h->height; y++)
        for (int32_t x = 0; x < h->width; x++) {
            const int c = skip_space(rd);
            if (c == FAILED) return false;
            if (c != '0' && c != '1') {
                read_fail(c == END ? "PNM data ends early" : "PNM pixel is neither 0 nor 1");
                return false;
            }
            im->rows[y][x] = c == '1';
        }
    return true;
}

bool read_plain_samples(PnmRead *rd, Image *im, unsigned maxval)
{
    const ImageHeader *h = im->header;
    const size_t samples = static_cast<size_t>(h->width) * (h->type == IMAGE_COLOR ? 3 : 1);
    for (int32_t y = 0; y < h->height; y++)
        for (size_t k = 0; k < samples; k++) {
            uint64_t v = 0;
            if (!read_number(rd, MAXVAL_MAX, "sample", &v)) return false;
            if (v > maxval) {
                read_fail("PNM sample %u is over the maxval %u", static_cast<unsigned>(v), maxval);
                return false;
            }
            im->rows[y][k] = scaled(static_cast<unsigned>(v), maxval);
        }
    return true;
}

// Reads `n` bytes into `buf`; false with the reason set when the input ends first.
bool read_raw(PnmRead *rd, unsigned char *buf, size_t n)
{
    if (std::fread(buf, 1, n, rd->fp) == n) return true;
    read_fail(std::ferror(rd->fp) ? "cannot read PNM data" : "PNM data ends early");
    return false;
}

bool read_raw_bits(PnmRead *rd, Image *im, unsigned char *row)
{
    const ImageHeader *h = im->header;
    const size_t rowBytes = (static_cast<size_t>(h->width) + 7) / 8;
    for (int32_t y = 0; y < h->height; y++) {
        if (!read_raw(rd, row, rowBytes)) return false;
        for (int32_t x = 0; x < h->width; x++) im->rows[y][x] = (row[x / 8] >> (7 - x % 8)) & 1;
    }
    return true;
}

// Raw samples: one byte each below maxval 256, else two, most significant first.
bool read_raw_samples(PnmRead *rd, Image *im, unsigned maxval, unsigned char *row)
{
    const ImageHeader *h = im->header;
    const size_t samples = static_cast<size_t>(h->width) * (h->type == IMAGE_COLOR ? 3 : 1);
    const size_t sampleBytes = maxval < 256 ? 1 : 2;
    for (int32_t y = 0; y < h->height; y++) {
        if (!read_raw(rd, row, samples * sampleBytes)) return false;
        unsigned char *out = im->rows[y];
        for (size_t k = 0; k < samples; k++) {
            const unsigned v = sampleBytes == 1 ? row[k] : unsigned{row[2 * k]} << 8 | row[2 * k + 1];
            if (v > maxval) {
                read_fail("PNM sample %u is over the maxval %u", v, maxval);
                return false;
            }
            out[k] = scaled(v, maxval);
        }
    }
    return true;
}

// The header after the magic number: size, maxval and the byte that ends the header.
// The image is made here; the raster is read by the caller.
bool read_header(PnmRead *rd, int kind, size_t limit, unsigned *maxval, Image **im)
{
    // Dimensions are read up to 2^32 so that an oversized picture is named by its size.
    const uint64_t numberMax = uint64_t{1} << 32;
    uint64_t width = 0, height = 0, mv = 1;
    if (!read_number(rd, numberMax, "width", &width)) return false;
    if (!read_number(rd, numberMax, "height", &height)) return false;
    const bool bits = kind == 1 || kind == 4;
    if (!bits && !read_number(rd, numberMax, "maxval", &mv)) return false;
    if (mv < 1 || mv > MAXVAL_MAX) {
        read_fail("PNM maxval %llu is not in 1 to %u", static_cast<unsigned long long>(mv),
                  MAXVAL_MAX);
        return false;
    }
    *maxval = static_cast<unsigned>(mv);
    if (!size_acceptable(width, height, limit)) return false;
    const unsigned short type = bits ? IMAGE_BINARY : kind == 2 || kind == 5 ? IMAGE_GRAY
                                                                            : IMAGE_COLOR;
    *im = im_NewOrWrap_(type, static_cast<int>(width), static_cast<int>(height), 0, 0, 0, 0, 0, 0);
    if (*im == nullptr) {
        read_fail("no memory for a picture of %llu x %llu pixels",
                  static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
        return false;
    }
    return true;
}

bool read_raster(PnmRead *rd, int kind, unsigned maxval, Image *im)
{
    if (kind == 1) return read_plain_bits(rd, im);
    if (kind <= 3) return read_plain_samples(rd, im, maxval);
    const ImageHeader *h = im->header;
    const size_t width = static_cast<size_t>(h->width);
    const size_t rowBytes = kind == 4 ? (width + 7) / 8 : width * (kind == 6 ? 3 : 1) * (maxval < 256 ? 1 : 2);
    auto *row = static_cast<unsigned char *>(std::malloc(rowBytes));
    if (row == nullptr) {
        read_fail("no memory for a PNM row");
        return false;
    }
    const bool ok = kind == 4 ? read_raw_bits(rd, im, row) : read_raw_samples(rd, im, maxval, row);
    std::free(row);
    return ok;
}

} // namespace

Image *imReadPnmF(FILE *fp, size_t maxPixels)
{
    if (!read_clear()) return nullptr;
    if (fp == nullptr) {
        read_fail("no stream to read");
        return nullptr;
    }
    const int p = std::getc(fp);
    const int digit = p == 'P' ? std::getc(fp) : EOF;
    if (digit < '1' || digit > '6') {
        read_fail("not a PNM picture");
        return nullptr;
    }
    const int kind = digit - '0';
    PnmRead rd{fp, true, nullptr, 0, 0, 0};
    const int after = next_char(&rd);
    Image *im = nullptr;
    unsigned maxval = 1;
    bool ok = after != FAILED;
    if (ok && !is_space(after)) {
        read_fail(after == END ? "PNM header ends before the width" : "not a PNM picture");
        ok = false;
    }
    // The header ends with the one whitespace byte after its last number (read_number
    // took it); a comment there reads as its line feed.
    ok = ok && read_header(&rd, kind, pixel_limit(maxPixels), &maxval, &im);
    rd.inHeader = false;
    ok = ok && read_raster(&rd, kind, maxval, im);
    String comment = nullptr;
    ok = ok && comment_string(&rd, &comment);
    std::free(rd.comment);
    if (!ok) {
        if (im != nullptr) im_Free_(im, im->header->type);
        return nullptr;
    }
    im->header->comment = comment;
    return im;
}
