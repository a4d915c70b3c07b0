#include "platform/image.h"
#include "platform/image_write_private.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One allocation holds the record, its header and what im_Free_ needs to find the two
// blocks again: the row table and the pixels as they were allocated. `image` comes first,
// so an Image* handed out is also the address of its block.
struct ImageBlock {
    Image image;
    ImageHeader header;
    unsigned char **table;
    unsigned char *pixels;
    size_t bytes;
};

ImageBlock *block_of(const Image *im)
{
    return reinterpret_cast<ImageBlock *>(const_cast<Image *>(im));
}

// Bytes of one pixel, or 0 for a type the module does not know.
size_t pixel_bytes(unsigned type)
{
    switch (type) {
    case IMAGE_GRAY: return 1;
    case IMAGE_COLOR: return 3;
    case IMAGE_BINARY: return 1;
    default: return 0;
    }
}

// `base` moved by `count` elements of `size` bytes, possibly before the block: rows and
// pixels are indexed by absolute coordinates. Address arithmetic is done on integers so
// that no out-of-block pointer is formed by pointer arithmetic.
template <typename T>
T *shifted(T *base, int64_t count, size_t size)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(base) +
                         static_cast<uintptr_t>(count) * static_cast<uintptr_t>(size);
    return reinterpret_cast<T *>(at);
}

// The last coordinate of a span that starts at `base`, when it fits in 32 bits.
bool span_fits(int32_t base, int32_t length)
{
    return static_cast<int64_t>(base) + length - 1 <= INT32_MAX;
}

} // namespace

Image *im_NewOrWrap_(unsigned short type, int width, int height, int xbase, int ybase,
                     int a, int b, int c, int d)
{
    const size_t bpp = pixel_bytes(type);
    if (bpp == 0 || a != 0 || b != 0 || c != 0 || d != 0) return nullptr;
    if (width <= 0 || height <= 0) return nullptr;
    if (!span_fits(xbase, width) || !span_fits(ybase, height)) return nullptr;
    // No object may exceed PTRDIFF_MAX bytes (the heap refuses such sizes, and checkers
    // report them as corrupt arguments): larger images are refused before any allocation.
    const size_t limit = PTRDIFF_MAX;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    if (w > limit / bpp) return nullptr;
    const size_t rowBytes = w * bpp;
    if (h > limit / rowBytes || h > limit / sizeof(unsigned char *)) return nullptr;

    auto *blk = static_cast<ImageBlock *>(std::malloc(sizeof(ImageBlock)));
    if (blk == nullptr) return nullptr;
    blk->bytes = rowBytes * h;
    blk->pixels = static_cast<unsigned char *>(std::calloc(blk->bytes, 1));
    blk->table = blk->pixels == nullptr
                     ? nullptr
                     : static_cast<unsigned char **>(std::malloc(h * sizeof(unsigned char *)));
    if (blk->pixels == nullptr || blk->table == nullptr) {
        std::free(blk->pixels);
        std::free(blk->table);
        std::free(blk);
        return nullptr;
    }
    for (size_t k = 0; k < h; k++)
        blk->table[k] = shifted(blk->pixels + k * rowBytes, -static_cast<int64_t>(xbase), bpp);

    blk->header.width = width;
    blk->header.height = height;
    blk->header.xbase = xbase;
    blk->header.ybase = ybase;
    blk->header.type = type;
    blk->header.comment = nullptr;
    blk->image.rows = shifted(blk->table, -static_cast<int64_t>(ybase), sizeof(unsigned char *));
    blk->image.header = &blk->header;
    return &blk->image;
}

int im_Init_(Image *im, ImageHeader *header, const void *value)
{
    if (im == nullptr || header == nullptr || value == nullptr) return -1;
    if (header != im->header) return -1;
    ImageBlock *blk = block_of(im);
    const auto *pixel = static_cast<const unsigned char *>(value);
    if (pixel_bytes(header->type) == 1) {
        std::memset(blk->pixels, pixel[0], blk->bytes);
        return 0;
    }
    for (size_t k = 0; k < blk->bytes; k += 3) std::memcpy(blk->pixels + k, pixel, 3);
    return 0;
}

int im_Free_(Image *im, unsigned short type)
{
    if (im == nullptr) return 0;
    if (im->header == nullptr || im->header->type != type) return -1;
    ImageBlock *blk = block_of(im);
    strFree(blk->header.comment);
    std::free(blk->pixels);
    std::free(blk->table);
    std::free(blk);
    return 0;
}

// ---- writers ----

bool writable(const Image *im)
{
    return im != nullptr && im->header != nullptr && im->rows != nullptr &&
           pixel_bytes(im->header->type) != 0 && im->header->width > 0 &&
           im->header->height > 0;
}

const unsigned char *row_start(const Image *im, int64_t row)
{
    const ImageHeader *h = im->header;
    const auto bpp = static_cast<ptrdiff_t>(pixel_bytes(h->type));
    return im->rows[h->ybase + row] + static_cast<ptrdiff_t>(h->xbase) * bpp;
}

void pack_bits(unsigned char *out, const unsigned char *row, size_t width, int drawnBit)
{
    std::memset(out, 0, (width + 7) / 8);
    for (size_t x = 0; x < width; x++) {
        const int bit = row[x] != 0 ? drawnBit : !drawnBit;
        if (bit) out[x / 8] |= static_cast<unsigned char>(0x80u >> (x % 8));
    }
}

namespace {

[[noreturn]] void png_fail(png_structp png, png_const_charp)
{
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

// Splits `text` at CR, LF and CRLF and writes each line as a "# " comment line.
bool put_pnm_comment(FILE *fp, const char *text)
{
    if (text == nullptr || text[0] == '\0') return true;
    const char *p = text;
    for (;;) {
        const size_t n = std::strcspn(p, "\r\n");
        if (std::fprintf(fp, "# %.*s\n", static_cast<int>(n), p) < 0) return false;
        p += n;
        if (*p == '\0') return true;
        p += (p[0] == '\r' && p[1] == '\n') ? 2 : 1;
        if (*p == '\0') return true;
    }
}

} // namespace

namespace {

// The libpng calls of one fast PNG file. png_fail jumps back into this frame, so it holds
// nothing with a destructor and changes none of its variables after setjmp but the row.
int write_png(png_structp png, png_infop info, const Image *im, FILE *fp,
              unsigned char *packed)
{
    if (setjmp(png_jmpbuf(png))) return -1;
    const ImageHeader *h = im->header;
    const bool binary = h->type == IMAGE_BINARY;
    png_init_io(png, fp);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    const int colorType = h->type == IMAGE_COLOR ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
    png_set_IHDR(png, info, static_cast<png_uint_32>(h->width),
                 static_cast<png_uint_32>(h->height), binary ? 1 : 8, colorType,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    const char *comment = strGet(h->comment);
    if (comment[0] != '\0') {
        png_text text;
        std::memset(&text, 0, sizeof text);
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char *>("Comment");
        text.text = const_cast<char *>(comment);
        text.text_length = std::strlen(comment);
        png_set_text(png, info, &text, 1);
    }
    png_write_info(png, info);
    for (int64_t y = 0; y < h->height; y++) {
        if (binary) {
            pack_bits(packed, row_start(im, y), static_cast<size_t>(h->width), 0); // drawn: black
            png_write_row(png, packed);
        } else {
            png_write_row(png, row_start(im, y));
        }
    }
    png_write_end(png, info);
    return 0;
}

} // namespace

int imWritePngFastF(const Image *im, FILE *fp)
{
    if (fp == nullptr || !writable(im)) return -1;
    // Colour and grey rows are written straight from the image; binary rows are packed.
    unsigned char *packed = nullptr;
    if (im->header->type == IMAGE_BINARY) {
        packed = static_cast<unsigned char *>(
            std::malloc((static_cast<size_t>(im->header->width) + 7) / 8));
        if (packed == nullptr) return -1;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail,
                                              png_quiet);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    int rc = info == nullptr ? -1 : write_png(png, info, im, fp, packed);
    png_destroy_write_struct(&png, info == nullptr ? nullptr : &info);
    std::free(packed);
    if (rc == 0 && std::fflush(fp) != 0) rc = -1;
    return rc;
}

int imWritePngF(const Image *im, FILE *fp)
{
    return imWritePngThreadsF(im, fp, 1);
}

int imWritePng(const Image *im, const char *path)
{
    return write_file(im, path, [im](FILE *fp) { return imWritePngF(im, fp); });
}

int imWritePnmF(const Image *im, FILE *fp)
{
    if (fp == nullptr || !writable(im)) return -1;
    const ImageHeader *h = im->header;
    const size_t width = static_cast<size_t>(h->width);
    const char *magic = h->type == IMAGE_BINARY ? "P4" : h->type == IMAGE_GRAY ? "P5" : "P6";
    if (std::fprintf(fp, "%s\n", magic) < 0) return -1;
    if (!put_pnm_comment(fp, strGet(h->comment))) return -1;
    if (std::fprintf(fp, "%d %d\n", h->width, h->height) < 0) return -1;
    if (h->type != IMAGE_BINARY && std::fprintf(fp, "255\n") < 0) return -1;

    if (h->type != IMAGE_BINARY) {
        const size_t rowBytes = width * pixel_bytes(h->type);
        for (int64_t y = 0; y < h->height; y++)
            if (std::fwrite(row_start(im, y), 1, rowBytes, fp) != rowBytes) return -1;
        return std::fflush(fp) == 0 ? 0 : -1;
    }
    const size_t rowBytes = (width + 7) / 8;
    auto *packed = static_cast<unsigned char *>(std::malloc(rowBytes));
    if (packed == nullptr) return -1;
    int rc = 0;
    for (int64_t y = 0; y < h->height && rc == 0; y++) {
        pack_bits(packed, row_start(im, y), width, 1); // PBM: 1 is black
        if (std::fwrite(packed, 1, rowBytes, fp) != rowBytes) rc = -1;
    }
    std::free(packed);
    if (rc == 0 && std::fflush(fp) != 0) rc = -1;
    return rc;
}

int imWritePnm(const Image *im, const char *path)
{
    return write_file(im, path, [im](FILE *fp) { return imWritePnmF(im, fp); });
}
