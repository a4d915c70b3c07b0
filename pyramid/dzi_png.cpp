// RGBA tiles as PNG in memory, through libpng. libpng leaves a failing call by longjmp, so
// the functions that call setjmp own nothing with a destructor: their state lives in a
// plain record that the caller releases.
#include "pyramid/dzi_private.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace dzi {
namespace {

struct PngState {
    unsigned char *data; // written bytes (malloc'd), or the bytes being read
    size_t size, capacity;
    char message[200];
};

[[noreturn]] void on_error(png_structp png, png_const_charp message)
{
    auto *state = static_cast<PngState *>(png_get_error_ptr(png));
    std::snprintf(state->message, sizeof state->message, "%s", message);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep data, size_t length)
{
    auto *state = static_cast<PngState *>(png_get_io_ptr(png));
    if (length > state->capacity - state->size) {
        size_t capacity = state->capacity < 4096 ? 4096 : state->capacity;
        while (capacity - state->size < length) {
            if (capacity > SIZE_MAX / 2) png_error(png, "out of memory");
            capacity *= 2;
        }
        void *grown = std::realloc(state->data, capacity);
        if (grown == nullptr) png_error(png, "out of memory");
        state->data = static_cast<unsigned char *>(grown);
        state->capacity = capacity;
    }
    std::memcpy(state->data + state->size, data, length);
    state->size += length;
}

void flush_nothing(png_structp) {}

// Fast settings, as measured on tiles of small discs: deflate's fastest level on unfiltered
// rows. Marks are runs of few colours between runs of zeros, which the fastest level packs
// well as they are: the Sub filter took a third more time and made files half as large
// again, and the run-length strategy made smaller files but took a fifth more time.
bool encode(PngState *state, const unsigned char *rgba, int width, int height, size_t stride)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, on_error, on_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, state, write_bytes, flush_nothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_write_info(png, info);
    for (int y = 0; y < height; y++)
        png_write_row(png, const_cast<png_bytep>(rgba + size_t(y) * stride));
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

void read_bytes(png_structp png, png_bytep data, size_t length)
{
    auto *state = static_cast<PngState *>(png_get_io_ptr(png));
    if (length > state->capacity - state->size) png_error(png, "file ends early");
    std::memcpy(data, state->data + state->size, length);
    state->size += length;
}

bool decode(PngState *state, int width, int height, unsigned char *rgba)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, on_error, on_warning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, state, read_bytes);
#ifdef PNG_IGNORE_ADLER32
    // Tiles read back are this pyramid's own, and the chunk CRCs still guard them: zlib's
    // checksum of every decoded byte is a tenth of the time of a level.
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
#endif
    png_read_info(png, info);
    png_uint_32 w, h;
    int depth, colour, interlace;
    png_get_IHDR(png, info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    if (w != png_uint_32(width) || h != png_uint_32(height) || depth != 8 ||
        colour != PNG_COLOR_TYPE_RGB_ALPHA || interlace != PNG_INTERLACE_NONE) {
        std::snprintf(state->message, sizeof state->message,
                      "not an 8-bit RGBA tile of %d x %d pixels", width, height);
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (int y = 0; y < height; y++) png_read_row(png, rgba + size_t(y) * size_t(width) * 4, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

} // namespace

bool encodePng(const unsigned char *rgba, int width, int height, size_t stride, Bytes *out,
               std::string *why)
{
    PngState state{};
    std::snprintf(state.message, sizeof state.message, "out of memory");
    const bool ok = encode(&state, rgba, width, height, stride);
    if (ok) {
        try {
            out->assign(state.data, state.data + state.size);
        } catch (const std::bad_alloc &) {
            std::free(state.data);
            throw;
        }
    } else {
        *why = std::string("cannot encode a tile as PNG: ") + state.message;
    }
    std::free(state.data);
    return ok;
}

bool decodePng(const Bytes &png, int width, int height, unsigned char *rgba, std::string *why)
{
    PngState state{};
    std::snprintf(state.message, sizeof state.message, "out of memory");
    state.data = const_cast<unsigned char *>(png.data());
    state.capacity = png.size();
    if (decode(&state, width, height, rgba)) return true;
    *why = state.message;
    return false;
}

} // namespace dzi
