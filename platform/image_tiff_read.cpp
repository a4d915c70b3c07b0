// Reading TIFF pictures with libtiff into new binary, grey or colour images: the first
// page, from strips or tiles, samples as stored (no orientation applied).
#include "platform/image.h"
#include "platform/image_read_private.h"
#include "platform/image_tiff_private.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

namespace {

// Samples per pixel, extra samples included. Each is decoded, so their number multiplies
// the memory a row takes; the kinds read use at most five of them.
constexpr unsigned SAMPLES_MAX = 8;

// A tile may be larger than the picture (a small picture in one standard tile), but not
// beyond this many pixels or the picture's own count, whichever is larger.
constexpr uint64_t TILE_PIXELS_MIN_LIMIT = uint64_t{1} << 20;

// What a picture's samples mean, from its tags.
enum class Kind { Grey, Rgb, Palette, Cmyk };

struct Layout {
    uint32_t width, height;
    uint16_t bits;       // per sample
    uint16_t samples;    // per pixel, extra samples included
    bool planar;         // one plane per sample
    Kind kind;
    int colours;         // colour samples per pixel: 1, 3 or 4
    bool alpha;          // the sample after the colours is alpha
    bool associated;     // and the colours are premultiplied by it
    bool minIsWhite;
    unsigned char palette[256][3];
};

struct TiffRead {
    TiffMemory file;
    char message[256]; // libtiff's first error
    size_t limit;
    const unsigned char *background;
    Layout layout;
    Image *im;
    unsigned char *band;  // decoded rows: a strip, or a row of tiles, of every plane
    unsigned char *tile;
};

int keep_error(TIFF *, void *user, const char *, const char *format, va_list args)
{
    auto *rd = static_cast<TiffRead *>(user);
    if (rd->message[0] == '\0') std::vsnprintf(rd->message, sizeof rd->message, format, args);
    return 1; // handled: nothing is printed
}

int ignore_warning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

// Fails the read with the reason `what`, or libtiff's own where it gave one.
void fail(TiffRead *rd, const char *what)
{
    read_fail("cannot read TIFF: %s", rd->message[0] != '\0' ? rd->message : what);
}

// Reads the rest of `fp` into rd->file. False with the reason set.
bool slurp(FILE *fp, TiffMemory *file)
{
    for (;;) {
        if (file->size == file->capacity) {
            const size_t capacity = file->capacity == 0 ? 65536 : 2 * file->capacity;
            if (capacity < file->capacity) {
                read_fail("cannot read TIFF: the file is too large");
                return false;
            }
            auto *grown = static_cast<unsigned char *>(std::realloc(file->data, capacity));
            if (grown == nullptr) {
                read_fail("cannot read TIFF: no memory for the file");
                return false;
            }
            file->data = grown;
            file->capacity = capacity;
        }
        file->size += std::fread(file->data + file->size, 1, file->capacity - file->size, fp);
        if (file->size < file->capacity) break;
    }
    if (std::ferror(fp)) {
        read_fail("cannot read TIFF: read error");
        return false;
    }
    return true;
}

// The byte order and 42 (43 for BigTIFF): 1 when the file starts so, 0 when it starts as
// a part of it and ends, -1 otherwise.
int signature(const TiffMemory &file)
{
    static const char *const kinds[] = {"II*\0", "II+\0", "MM\0*", "MM\0+"};
    for (const char *kind : kinds) {
        const size_t n = file.size < 4 ? file.size : 4;
        if (n > 0 && std::memcmp(file.data, kind, n) == 0) return n == 4 ? 1 : 0;
    }
    return -1;
}

// Rounded v * 255 / top.
unsigned to8(unsigned v, unsigned top)
{
    return (v * 255 + top / 2) / top;
}

// The palette as 8-bit colours. Some writers store 8-bit values in the 16-bit colour map;
// a map whose entries are all below 256 is taken as one of those.
bool read_palette(TIFF *tif, Layout *l)
{
    uint16_t *maps[3];
    if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &maps[0], &maps[1], &maps[2])) return false;
    const unsigned entries = 1u << l->bits;
    bool eightBit = true;
    for (auto *map : maps)
        for (unsigned k = 0; k < entries; k++) eightBit = eightBit && map[k] < 256;
    for (unsigned k = 0; k < entries; k++)
        for (int c = 0; c < 3; c++)
            l->palette[k][c] = static_cast<unsigned char>(eightBit ? maps[c][k] : to8(maps[c][k], 65535));
    return true;
}

bool depth_fits(Kind kind, unsigned bits)
{
    switch (kind) {
    case Kind::Grey: return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 16;
    case Kind::Palette: return bits == 1 || bits == 2 || bits == 4 || bits == 8;
    case Kind::Rgb:
    case Kind::Cmyk: return bits == 8 || bits == 16;
    }
    return false;
}

// What the tags of the open picture say about its samples. False with the reason set.
bool read_layout(TIFF *tif, TiffRead *rd)
{
    Layout *l = &rd->layout;
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
    uint16_t compression = COMPRESSION_NONE, inks = INKSET_CMYK, extraCount = 0;
    uint16_t *extras = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l->bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l->samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inks);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extraCount, &extras);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) {
        read_fail("cannot read TIFF: no photometric interpretation");
        return false;
    }
    l->planar = planar == PLANARCONFIG_SEPARATE && l->samples > 1;
    if (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG) {
        // The JPEG codec hands out RGB itself.
        if (!TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) {
            fail(rd, "cannot decode its YCbCr");
            return false;
        }
        photometric = PHOTOMETRIC_RGB;
    }
    switch (photometric) {
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_MINISBLACK: l->kind = Kind::Grey; l->colours = 1; break;
    case PHOTOMETRIC_RGB: l->kind = Kind::Rgb; l->colours = 3; break;
    case PHOTOMETRIC_PALETTE: l->kind = Kind::Palette; l->colours = 1; break;
    case PHOTOMETRIC_SEPARATED:
        if (inks == INKSET_CMYK) {
            l->kind = Kind::Cmyk;
            l->colours = 4;
            break;
        }
        [[fallthrough]];
    default:
        read_fail("cannot read TIFF: unsupported photometric interpretation %u",
                  static_cast<unsigned>(photometric));
        return false;
    }
    l->minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) {
        read_fail("cannot read TIFF: unsupported sample format %u", static_cast<unsigned>(format));
        return false;
    }
    if (l->samples > SAMPLES_MAX) {
        read_fail("cannot read TIFF: %u samples per pixel are more than %u",
                  static_cast<unsigned>(l->samples), SAMPLES_MAX);
        return false;
    }
    if (!depth_fits(l->kind, l->bits) || l->samples < l->colours) {
        read_fail("cannot read TIFF: unsupported %u samples of %u bits for its photometric "
                  "interpretation %u", static_cast<unsigned>(l->samples),
                  static_cast<unsigned>(l->bits), static_cast<unsigned>(photometric));
        return false;
    }
    l->alpha = l->samples > l->colours && extraCount > 0 &&
               (extras[0] == EXTRASAMPLE_ASSOCALPHA || extras[0] == EXTRASAMPLE_UNASSALPHA);
    l->associated = l->alpha && extras[0] == EXTRASAMPLE_ASSOCALPHA;
    if (l->kind == Kind::Palette && !read_palette(tif, l)) {
        read_fail("cannot read TIFF: a palette picture without a colour map");
        return false;
    }
    return true;
}

// Sample `index` of a decoded row: packed bits, bytes or native 16-bit words.
unsigned sample_at(const unsigned char *row, size_t index, unsigned bits)
{
    if (bits == 8) return row[index];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return v;
    }
    const size_t bit = index * bits;
    return (row[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Rounded (a * value + (255 - a) * under) / 255; premultiplied colours have a * value already.
unsigned char over(unsigned value, unsigned a, unsigned under, bool associated)
{
    if (associated) {
        const unsigned v = value + ((255 - a) * under + 127) / 255;
        return static_cast<unsigned char>(v > 255 ? 255 : v);
    }
    return static_cast<unsigned char>((a * value + (255 - a) * under + 127) / 255);
}

// One row of the band (`planes[k]` is the row of plane k, or all of them at planes[0])
// into image row `out`.
void convert_row(const TiffRead *rd, const unsigned char *const *planes, unsigned char *out)
{
    const Layout &l = rd->layout;
    const unsigned top = (1u << l.bits) - 1;
    const unsigned char *bg = rd->background;
    const unsigned luma =
        bg == nullptr ? 0 : (299u * bg[0] + 587u * bg[1] + 114u * bg[2] + 500) / 1000;
    const bool binary = rd->im->header->type == IMAGE_BINARY;
    for (size_t x = 0; x < l.width; x++) {
        unsigned s[5]; // the colours and alpha, as stored
        const int used = l.colours + (l.alpha ? 1 : 0);
        for (int k = 0; k < used; k++)
            s[k] = l.planar ? sample_at(planes[k], x, l.bits)
                            : sample_at(planes[0], x * l.samples + k, l.bits);
        if (binary) { // 1 is black, as in PBM and as the writer writes drawn pixels
            out[x] = (s[0] != 0) == l.minIsWhite;
            continue;
        }
        unsigned c[3] = {0, 0, 0};
        switch (l.kind) {
        case Kind::Grey: c[0] = to8(l.minIsWhite ? top - s[0] : s[0], top); break;
        case Kind::Rgb:
            for (int k = 0; k < 3; k++) c[k] = to8(s[k], top);
            break;
        case Kind::Palette:
            for (int k = 0; k < 3; k++) c[k] = l.palette[s[0]][k];
            break;
        case Kind::Cmyk: {
            const unsigned white = 255 - to8(s[3], top);
            for (int k = 0; k < 3; k++) c[k] = ((255 - to8(s[k], top)) * white + 127) / 255;
            break;
        }
        }
        const unsigned a = l.alpha && bg != nullptr ? to8(s[l.colours], top) : 255;
        if (l.kind == Kind::Grey) {
            out[x] = over(c[0], a, luma, l.associated);
        } else {
            for (int k = 0; k < 3; k++)
                out[3 * x + k] = over(c[k], a, bg == nullptr ? 0 : bg[k], l.associated);
        }
    }
}

// Bytes of `rows` x `rowBytes` x `planes`, when they can be allocated at all.
bool band_bytes(uint64_t rows, uint64_t rowBytes, uint64_t planes, size_t *out)
{
    if (rowBytes == 0 || rows > PTRDIFF_MAX / rowBytes / planes) return false;
    *out = static_cast<size_t>(rows * rowBytes * planes);
    return true;
}

// The band of rows [y0, y0 + rows) converted into the image.
void convert_band(TiffRead *rd, uint32_t y0, uint32_t rows, size_t rowBytes, size_t planeBytes)
{
    const Layout &l = rd->layout;
    const int used = l.planar ? l.colours + (l.alpha ? 1 : 0) : 1;
    const unsigned char *planes[5];
    for (uint32_t r = 0; r < rows; r++) {
        for (int k = 0; k < used; k++) planes[k] = rd->band + k * planeBytes + r * rowBytes;
        convert_row(rd, planes, rd->im->rows[y0 + r]);
    }
}

// Decodes the strips into the image. False with the reason set.
bool read_strips(TIFF *tif, TiffRead *rd, uint64_t rowBytes)
{
    const Layout &l = rd->layout;
    uint32_t rowsPerStrip = l.height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0 || rowsPerStrip > l.height) rowsPerStrip = l.height;
    const int planes = l.planar ? l.samples : 1;
    const int used = l.planar ? l.colours + (l.alpha ? 1 : 0) : 1;
    size_t planeBytes = 0, bandBytes = 0;
    if (!band_bytes(rowsPerStrip, rowBytes, 1, &planeBytes) ||
        !band_bytes(rowsPerStrip, rowBytes, static_cast<uint64_t>(used), &bandBytes)) {
        read_fail("cannot read TIFF: strips too large");
        return false;
    }
    rd->band = static_cast<unsigned char *>(std::malloc(bandBytes));
    if (rd->band == nullptr) {
        read_fail("cannot read TIFF: no memory for a strip");
        return false;
    }
    const uint32_t stripsPerPlane = (l.height - 1) / rowsPerStrip + 1;
    if (TIFFNumberOfStrips(tif) < stripsPerPlane * static_cast<uint64_t>(planes)) {
        fail(rd, "too few strips");
        return false;
    }
    for (uint32_t s = 0; s < stripsPerPlane; s++) {
        const uint32_t y0 = s * rowsPerStrip;
        const uint32_t rows = l.height - y0 < rowsPerStrip ? l.height - y0 : rowsPerStrip;
        for (int k = 0; k < used; k++) {
            const tmsize_t want = static_cast<tmsize_t>(rows * rowBytes);
            const tmsize_t got = TIFFReadEncodedStrip(
                tif, static_cast<uint32_t>(k) * stripsPerPlane + s, rd->band + k * planeBytes, want);
            if (got != want) {
                fail(rd, "a strip is damaged or short");
                return false;
            }
        }
        convert_band(rd, y0, rows, static_cast<size_t>(rowBytes), planeBytes);
    }
    return true;
}

// Decodes the tiles into the image, one row of tiles at a time. False with the reason set.
bool read_tiles(TIFF *tif, TiffRead *rd, uint64_t rowBytes)
{
    const Layout &l = rd->layout;
    uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
    const uint64_t tilePixels = uint64_t{tileWidth} * tileLength;
    const uint64_t pictureLimit = uint64_t{l.width} * l.height > TILE_PIXELS_MIN_LIMIT
                                      ? uint64_t{l.width} * l.height
                                      : TILE_PIXELS_MIN_LIMIT;
    if (tilePixels == 0 || tilePixels > rd->limit || tilePixels > pictureLimit) {
        read_fail("cannot read TIFF: tiles of %u x %u pixels for a picture of %u x %u",
                  static_cast<unsigned>(tileWidth), static_cast<unsigned>(tileLength),
                  static_cast<unsigned>(l.width), static_cast<unsigned>(l.height));
        return false;
    }
    const uint64_t tileBytes = TIFFTileSize64(tif), tileRowBytes = TIFFTileRowSize64(tif);
    const uint32_t bandRows = tileLength < l.height ? tileLength : l.height;
    const int used = l.planar ? l.colours + (l.alpha ? 1 : 0) : 1;
    size_t bandBytes = 0, tileSize = 0;
    if (tileRowBytes == 0 || !band_bytes(bandRows, rowBytes, static_cast<uint64_t>(used), &bandBytes) ||
        !band_bytes(1, tileBytes, 1, &tileSize) || tileBytes < tileRowBytes * tileLength) {
        fail(rd, "tiles too large");
        return false;
    }
    const size_t planeBytes = bandBytes / static_cast<size_t>(used);
    rd->band = static_cast<unsigned char *>(std::malloc(bandBytes));
    rd->tile = rd->band == nullptr ? nullptr : static_cast<unsigned char *>(std::malloc(tileSize));
    if (rd->tile == nullptr) {
        read_fail("cannot read TIFF: no memory for a tile");
        return false;
    }
    // Tile widths should be multiples of 16; libtiff takes others, but a tile must start on
    // a byte of the row for the copy below.
    const uint64_t bitsPerPixel = uint64_t{l.bits} * (l.planar ? 1 : l.samples);
    if (tileWidth * bitsPerPixel % 8 != 0) {
        read_fail("cannot read TIFF: tiles of %u pixels across split bytes",
                  static_cast<unsigned>(tileWidth));
        return false;
    }
    for (uint32_t y0 = 0; y0 < l.height; y0 += tileLength) {
        const uint32_t rows = l.height - y0 < tileLength ? l.height - y0 : tileLength;
        for (int k = 0; k < used; k++)
            for (uint32_t x0 = 0; x0 < l.width; x0 += tileWidth) {
                const uint32_t columns = l.width - x0 < tileWidth ? l.width - x0 : tileWidth;
                const ttile_t tile = TIFFComputeTile(tif, x0, y0, 0, static_cast<uint16_t>(k));
                if (TIFFReadEncodedTile(tif, tile, rd->tile, static_cast<tmsize_t>(tileSize)) < 0) {
                    fail(rd, "a tile is damaged or short");
                    return false;
                }
                const size_t at = static_cast<size_t>(x0 * bitsPerPixel / 8);
                const size_t bytes = static_cast<size_t>((columns * bitsPerPixel + 7) / 8);
                for (uint32_t r = 0; r < rows; r++)
                    std::memcpy(rd->band + k * planeBytes + r * rowBytes + at,
                                rd->tile + r * tileRowBytes, bytes);
            }
        convert_band(rd, y0, rows, static_cast<size_t>(rowBytes), planeBytes);
        if (y0 + rows >= l.height) break;
    }
    return true;
}

// The libtiff calls of one picture, open in `tif`. 0 with the image in rd->im, or -1.
int decode(TIFF *tif, TiffRead *rd)
{
    Layout *l = &rd->layout;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l->width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l->height)) {
        fail(rd, "no picture size");
        return -1;
    }
    if (!size_acceptable(l->width, l->height, rd->limit) || !read_layout(tif, rd)) return -1;
    const uint64_t rowBytes = TIFFScanlineSize64(tif);
    const uint64_t needed = (uint64_t{l->width} * l->bits * (l->planar ? 1 : l->samples) + 7) / 8;
    if (rowBytes < needed) {
        fail(rd, "rows of an unexpected size");
        return -1;
    }
    const bool binary = l->kind == Kind::Grey && l->bits == 1 && l->samples == 1;
    const unsigned short type = binary ? IMAGE_BINARY : l->kind == Kind::Grey ? IMAGE_GRAY : IMAGE_COLOR;
    rd->im = im_NewOrWrap_(type, static_cast<int>(l->width), static_cast<int>(l->height), 0, 0,
                           0, 0, 0, 0);
    if (rd->im == nullptr) {
        read_fail("cannot read TIFF: no memory for the picture");
        return -1;
    }
    if (!(TIFFIsTiled(tif) ? read_tiles(tif, rd, rowBytes) : read_strips(tif, rd, rowBytes)))
        return -1;
    char *description = nullptr;
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) && description != nullptr) {
        rd->im->header->comment = strMake(description);
        if (rd->im->header->comment == nullptr) {
            read_fail("cannot read TIFF: no memory for the comment");
            return -1;
        }
    }
    return 0;
}

} // namespace

Image *imReadTiffF(FILE *fp, size_t maxPixels, const unsigned char *background)
{
    if (!read_clear()) return nullptr;
    if (fp == nullptr) {
        read_fail("no stream to read");
        return nullptr;
    }
    auto *rd = static_cast<TiffRead *>(std::calloc(1, sizeof(TiffRead)));
    if (rd == nullptr) {
        read_fail("cannot read TIFF: no memory");
        return nullptr;
    }
    rd->limit = pixel_limit(maxPixels);
    rd->background = background;
    TIFF *tif = nullptr;
    int rc = -1;
    if (slurp(fp, &rd->file)) {
        const int start = signature(rd->file);
        if (start != 1) {
            read_fail(start == 0 ? "cannot read TIFF: file ends early" : "not a TIFF picture");
        } else {
            TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
            if (options == nullptr) {
                read_fail("cannot read TIFF: no memory");
            } else {
                TIFFOpenOptionsSetErrorHandlerExtR(options, keep_error, rd);
                TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, rd);
                tif = tiff_open_memory(&rd->file, "r", options);
                TIFFOpenOptionsFree(options);
                if (tif == nullptr) {
                    fail(rd, "not a readable TIFF picture");
                } else {
                    rc = decode(tif, rd);
                }
            }
        }
    }
    uint16_t orientation = 0;
    if (rc == 0 && TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation) && orientation >= 1 &&
        orientation <= 8)
        read_orientation(orientation);
    if (tif != nullptr) TIFFClose(tif);
    std::free(rd->band);
    std::free(rd->tile);
    std::free(rd->file.data);
    Image *im = rd->im;
    if (rc != 0 && im != nullptr) {
        im_Free_(im, im->header->type);
        im = nullptr;
    }
    std::free(rd);
    return im;
}
