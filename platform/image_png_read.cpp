// Reading PNG pictures with libpng into new grey or colour images.
#include "platform/image.h"
#include "platform/image_read_private.h"

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Chunks other than IDAT are read whole into memory: at most this many bytes each (libpng
// allocates a chunk's declared length before reading it), and at most this many kept.
constexpr png_alloc_size_t CHUNK_BYTES_MAX = 8u << 20;
constexpr png_uint_32 CHUNKS_KEPT_MAX = 128;

// The signature and the start of IHDR: its length, its name, the width and the height.
constexpr size_t SIGNATURE_BYTES = 8;
constexpr size_t IHDR_HEAD_BYTES = 16;

// Everything one read changes. libpng leaves a failing call by longjmp, so the frame that
// calls setjmp keeps its state here, outside itself, and the caller releases what is in it.
struct PngRead {
    FILE *fp;
    size_t limit;
    const unsigned char *background;
    unsigned char head[IHDR_HEAD_BYTES]; // read before libpng starts, handed to it first
    size_t headUsed;
    uint64_t chunkLeft;        // bytes of the current chunk's data and CRC not yet read
    unsigned char chunkHead[8]; // the next chunk's length and name, as they come
    size_t chunkHeadFill;
    Image *im;
    unsigned char *buffer; // decoded rows that cannot go straight into the image
    bool noMemory;         // libpng passed over something it had no memory for
};

uint32_t big_endian32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Follows the chunks in the bytes handed to libpng and refuses a chunk whose length would
// make libpng allocate more than CHUNK_BYTES_MAX; IDAT is read in pieces and may be longer.
void watch_chunks(png_structp png, PngRead *rd, const unsigned char *data, size_t length)
{
    while (length > 0) {
        if (rd->chunkLeft > 0) {
            const size_t n = rd->chunkLeft < length ? static_cast<size_t>(rd->chunkLeft) : length;
            rd->chunkLeft -= n;
            data += n;
            length -= n;
            continue;
        }
        rd->chunkHead[rd->chunkHeadFill++] = *data++;
        length--;
        if (rd->chunkHeadFill < sizeof rd->chunkHead) continue;
        rd->chunkHeadFill = 0;
        const uint32_t bytes = big_endian32(rd->chunkHead);
        if (bytes > CHUNK_BYTES_MAX && std::memcmp(rd->chunkHead + 4, "IDAT", 4) != 0) {
            read_fail("cannot read PNG: a chunk of %u bytes is over the limit of %zu",
                      static_cast<unsigned>(bytes), static_cast<size_t>(CHUNK_BYTES_MAX));
            png_longjmp(png, 1);
        }
        rd->chunkLeft = uint64_t{bytes} + 4; // data and CRC
    }
}

void read_bytes(png_structp png, png_bytep data, size_t length)
{
    auto *rd = static_cast<PngRead *>(png_get_io_ptr(png));
    png_bytep start = data;
    const size_t total = length;
    while (length > 0 && rd->headUsed < IHDR_HEAD_BYTES) {
        *data++ = rd->head[rd->headUsed++];
        length--;
    }
    if (length > 0 && std::fread(data, 1, length, rd->fp) != length)
        png_error(png, std::ferror(rd->fp) ? "read error" : "file ends early");
    watch_chunks(png, rd, start, total);
}

[[noreturn]] void fail(png_structp png, png_const_charp message)
{
    read_fail("cannot read PNG: %s", message);
    png_longjmp(png, 1);
}

// Warnings are not shown, but libpng goes on without an ancillary chunk (the comment) it
// had no memory for: the read then fails as out of memory rather than lose it unsaid.
void quiet(png_structp png, png_const_charp message)
{
    if (message != nullptr && (std::strstr(message, "memory") != nullptr ||
                               std::strstr(message, "Memory") != nullptr))
        static_cast<PngRead *>(png_get_error_ptr(png))->noMemory = true;
}

// Reads the signature and the size IHDR declares, so that an oversized picture is refused
// with its size before libpng sees it. False, with the reason set, when it cannot go on.
bool read_head(PngRead *rd)
{
    unsigned char sig[SIGNATURE_BYTES];
    const size_t got = std::fread(sig, 1, sizeof sig, rd->fp);
    if (got < sizeof sig && std::ferror(rd->fp)) {
        read_fail("cannot read PNG: read error");
        return false;
    }
    if (got < sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0) {
        read_fail(got == sizeof sig || png_sig_cmp(sig, 0, got) != 0
                      ? "not a PNG picture"
                      : "cannot read PNG: file ends early");
        return false;
    }
    rd->headUsed = IHDR_HEAD_BYTES - std::fread(rd->head, 1, IHDR_HEAD_BYTES, rd->fp);
    if (rd->headUsed != 0) {
        // Short: hand libpng what there is, at the start of the buffer, and let it refuse.
        std::memmove(rd->head + rd->headUsed, rd->head, IHDR_HEAD_BYTES - rd->headUsed);
        return true;
    }
    if (std::memcmp(rd->head + 4, "IHDR", 4) != 0) return true; // libpng names the fault
    return size_acceptable(big_endian32(rd->head + 8), big_endian32(rd->head + 12), rd->limit);
}

// Rounded (a * value + (255 - a) * under) / 255.
unsigned char over(unsigned value, unsigned a, unsigned under)
{
    return static_cast<unsigned char>((a * value + (255 - a) * under + 127) / 255);
}

// One decoded row of `channels` samples per pixel (grey, grey+alpha, RGB or RGBA) into an
// image row of one or three. Alpha goes on the background, or is dropped without one.
void convert_row(unsigned char *out, const unsigned char *in, size_t width, int channels,
                 const unsigned char *background)
{
    const bool alpha = channels == 2 || channels == 4;
    const int colour = alpha ? channels - 1 : channels;
    const unsigned char luma =
        background == nullptr
            ? 0
            : static_cast<unsigned char>(
                  (299u * background[0] + 587u * background[1] + 114u * background[2] + 500) /
                  1000);
    for (size_t x = 0; x < width; x++, in += channels, out += colour) {
        const unsigned a = alpha && background != nullptr ? in[colour] : 255;
        for (int k = 0; k < colour; k++)
            out[k] = over(in[k], a, colour == 1 ? luma : background == nullptr ? 0 : background[k]);
    }
}

// The libpng calls of one picture, after read_head. 0 with the image in rd->im, or -1.
int decode(png_structp png, png_infop info, PngRead *rd)
{
    if (setjmp(png_jmpbuf(png))) return -1;
    png_set_read_fn(png, rd, read_bytes);
    png_set_sig_bytes(png, static_cast<int>(SIGNATURE_BYTES));
    const png_uint_32 side = rd->limit < PNG_UINT_31_MAX ? static_cast<png_uint_32>(rd->limit)
                                                         : PNG_UINT_31_MAX;
    png_set_user_limits(png, side, side);
    png_set_chunk_cache_max(png, CHUNKS_KEPT_MAX);
    png_set_chunk_malloc_max(png, CHUNK_BYTES_MAX);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    if (!size_acceptable(width, height, rd->limit)) return -1;
    const int colorType = png_get_color_type(png, info);
    const bool grey = (colorType & PNG_COLOR_MASK_COLOR) == 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (grey && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_bit_depth(png, info) == 16) png_set_scale_16(png);
    if (rd->background == nullptr) {
        png_set_strip_alpha(png);
    } else if (png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(png);
    }
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const int channels = png_get_channels(png, info);
    const int imageChannels = grey ? 1 : 3;
    const size_t rowBytes = png_get_rowbytes(png, info);
    if (png_get_bit_depth(png, info) != 8 || channels < imageChannels ||
        channels > imageChannels + 1 || rowBytes != size_t{width} * channels)
        png_error(png, "unexpected sample layout");

    rd->im = im_NewOrWrap_(grey ? IMAGE_GRAY : IMAGE_COLOR, static_cast<int>(width),
                           static_cast<int>(height), 0, 0, 0, 0, 0, 0);
    if (rd->im == nullptr) png_error(png, "no memory for the picture");
    // Rows with alpha are decoded into a buffer first: one row, or the whole picture when
    // interlacing revisits each row.
    const bool direct = channels == imageChannels;
    const bool interlaced = passes > 1;
    if (!direct) {
        const size_t rows = interlaced ? height : 1;
        if (rows > SIZE_MAX / rowBytes) png_error(png, "no memory for the picture");
        rd->buffer = static_cast<unsigned char *>(std::calloc(rows, rowBytes));
        if (rd->buffer == nullptr) png_error(png, "no memory for the picture");
    }
    unsigned char **rows = rd->im->rows;
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < height; y++) {
            unsigned char *dest = direct        ? rows[y]
                                  : interlaced ? rd->buffer + y * rowBytes
                                                : rd->buffer;
            png_read_row(png, dest, nullptr);
            if (!direct && !interlaced)
                convert_row(rows[y], dest, width, channels, rd->background);
        }
    if (!direct && interlaced)
        for (png_uint_32 y = 0; y < height; y++)
            convert_row(rows[y], rd->buffer + y * rowBytes, width, channels, rd->background);

    png_read_end(png, info); // text chunks may follow the pixels
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int k = 0; k < count; k++)
        if (std::strcmp(text[k].key, "Comment") == 0) {
            rd->im->header->comment = strMake(text[k].text != nullptr ? text[k].text : "");
            if (rd->im->header->comment == nullptr) png_error(png, "no memory for the comment");
            break;
        }
    return 0;
}

} // namespace

// libpng takes its memory through the library's own heap calls, like the rest of the
// library (a failed allocation ends the read through `fail`).
static png_voidp png_heap_alloc(png_structp, png_alloc_size_t size)
{
    return std::malloc(size);
}

static void png_heap_free(png_structp, png_voidp block)
{
    std::free(block);
}

Image *imReadPngF(FILE *fp, size_t maxPixels, const unsigned char *background)
{
    if (!read_clear()) return nullptr;
    if (fp == nullptr) {
        read_fail("no stream to read");
        return nullptr;
    }
    PngRead rd{};
    rd.fp = fp;
    rd.limit = pixel_limit(maxPixels);
    rd.background = background;
    if (!read_head(&rd)) return nullptr;

    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &rd, fail, quiet,
                                               nullptr, png_heap_alloc, png_heap_free);
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    int rc = -1;
    if (info == nullptr) {
        read_fail("cannot read PNG: no memory");
    } else {
        rc = decode(png, info, &rd);
        if (rc == 0 && rd.noMemory) {
            read_fail("cannot read PNG: no memory");
            rc = -1;
        }
    }
    png_destroy_read_struct(&png, info == nullptr ? nullptr : &info, nullptr);
    std::free(rd.buffer);
    if (rc != 0) {
        if (rd.im != nullptr) im_Free_(rd.im, rd.im->header->type);
        return nullptr;
    }
    return rd.im;
}
