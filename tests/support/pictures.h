// JPEG and TIFF files of every kind the readers take, written with libjpeg and libtiff
// directly from known samples: for the reader tests and for the fuzz targets' seeds.
#ifndef POINTKIT_TESTS_SUPPORT_PICTURES_H
#define POINTKIT_TESTS_SUPPORT_PICTURES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include <jpeglib.h>
#include <tiffio.h>

namespace pictures {

// Samples of a picture, row by row, each pixel's samples together (palette pictures hold
// indices), at the depth of the file to be.
struct Samples {
    // Bits is the depth of each sample, and values holds every sample in one flat array, ordered
    // row, then pixel, then channel.
    int width = 0, height = 0, channels = 1, bits = 8;
    std::vector<unsigned> values;
    // The index is (y * width + x) * channels + k, computed in size_t to avoid int overflow; with
    // width 4 and 3 channels, (1, 2, 0) reads entry (2*4+1)*3 = 27.
    unsigned at(int x, int y, int k) const
    {
        return values[(static_cast<size_t>(y) * width + x) * channels + k];
    }
};

// Smooth gradients with a few sharp edges, so that JPEG keeps them close; values fit `bits`.
inline Samples pattern(int width, int height, int channels, int bits)
{
    Samples s;
    s.width = width;
    s.height = height;
    s.channels = channels;
    s.bits = bits;
    // Top is the largest value the depth can hold: 1 for 1 bit, 255 for 8 bits, 65535 for 16 bits.
    const unsigned top = (1u << bits) - 1;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            for (int k = 0; k < channels; k++) {
                // The ramp can exceed 1 for a fourth channel, where k % 3 is 0 and x is weighted
                // by 4; with a 16 x 16 picture, k 3 and x = y = 15, it is 105/96, and 1.09 * 255 +
                // 0.5 gives 279, which the modulo wraps to 23.
                const double ramp = (x * (k + 1) + y * (3 - k % 3)) /
                                    static_cast<double>((width + height) * 3);
                unsigned v = static_cast<unsigned>(ramp * top + 0.5) % (top + 1);
                // Inverting the last channel (alpha, where a kind has it) in one 8 x 8 block out
                // of every four diagonals gives the sharp edges.
                if (k == channels - 1 && (x / 8 + y / 8) % 4 == 0) v = top - v;
                s.values.push_back(v);
            }
    return s;
}

// ---- JPEG ----

struct JpegKind {
    // Fields are filled positionally in jpegKinds, so their order matters; a restartRows of 0
    // writes no restart markers.
    const char *name;
    J_COLOR_SPACE input;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
    J_COLOR_SPACE stored; // the file's colour space
    bool progressive = false;
    int restartRows = 0;
    int orientation = 0; // an Exif block with it, when not 0
    const char *comment = nullptr;
    bool arithmetic = false;
};

inline std::string exifWithOrientation(int orientation)
{
    // A fixed 24-byte prefix, built with an explicit length so that its embedded NUL bytes are
    // kept.
    std::string e("Exif\0\0II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24);
    // The orientation is stored as a single byte, so only values 0 to 255 come through unchanged.
    e += static_cast<char>(orientation);
    e += std::string(7, '\0'); // the value's other bytes, no next directory
    return e;
}

// The JPEG of `s` (8-bit samples: 1 grey, 3 RGB or 4 CMYK as Adobe stores it) as `kind` says.
inline std::string jpegBytes(const Samples &s, const JpegKind &kind, int quality = 95)
{
    // The error manager is set before jpeg_create_compress, and jpeg_set_defaults must follow
    // in_color_space because it reads it; the stored colour space, quality, progression, restart
    // rows and arithmetic flag are set after the defaults, which would otherwise reset them.
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char *out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(s.width);
    cinfo.image_height = static_cast<JDIMENSION>(s.height);
    cinfo.input_components = s.channels;
    cinfo.in_color_space = kind.input;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, kind.stored);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (kind.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = kind.restartRows;
    cinfo.arith_code = kind.arithmetic ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    // Markers may be written only between jpeg_start_compress and the first scanline, so the Exif
    // block and the comment go here.
    if (kind.orientation != 0) {
        const std::string exif = exifWithOrientation(kind.orientation);
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(exif.data()),
                          static_cast<unsigned>(exif.size()));
    }
    if (kind.comment != nullptr)
        jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(kind.comment),
                          static_cast<unsigned>(std::strlen(kind.comment)));
    // Samples are narrowed to unsigned char, so only 8-bit Samples produce a correct JPEG.
    std::vector<unsigned char> row(static_cast<size_t>(s.width) * s.channels);
    for (int y = 0; y < s.height; y++) {
        for (size_t i = 0; i < row.size(); i++)
            row[i] = static_cast<unsigned char>(s.values[static_cast<size_t>(y) * row.size() + i]);
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // The bytes are copied out before the buffer that jpeg_mem_dest grew is freed.
    std::string bytes(reinterpret_cast<char *>(out), size);
    std::free(out);
    return bytes;
}

// Every kind of JPEG the reader takes.
inline std::vector<JpegKind> jpegKinds()
{
    // Fields are given in order: name, input space, stored space, progressive, restart rows,
    // orientation, comment, arithmetic; the remaining fields keep their defaults.
    return {
        {"grey", JCS_GRAYSCALE, JCS_GRAYSCALE},
        {"ycbcr", JCS_RGB, JCS_YCbCr, false, 0, 0, "a baseline picture\nof two lines"},
        {"rgb", JCS_RGB, JCS_RGB},
        {"cmyk", JCS_CMYK, JCS_CMYK},
        {"ycck", JCS_CMYK, JCS_YCCK},
        {"progressive-ycbcr", JCS_RGB, JCS_YCbCr, true},
        {"progressive-grey", JCS_GRAYSCALE, JCS_GRAYSCALE, true, 0, 0, "progressive"},
        {"restart-ycbcr", JCS_RGB, JCS_YCbCr, false, 1},
        {"restart-progressive-cmyk", JCS_CMYK, JCS_CMYK, true, 2},
        {"exif-orientation-6", JCS_RGB, JCS_YCbCr, false, 0, 6, "turned"},
        {"arithmetic", JCS_RGB, JCS_YCbCr, false, 0, 0, nullptr, true},
    };
}

// ---- TIFF ----

struct TiffKind {
    // Fields are filled positionally in tiffKinds, so the order of this struct's fields determines
    // the meaning of each table entry.
    const char *name;
    uint16_t photometric;
    int bits;
    int channels;          // samples per pixel, alpha included
    uint16_t extra = 0;    // EXTRASAMPLE_ASSOCALPHA or _UNASSALPHA for the last sample
    uint16_t compression = COMPRESSION_NONE;
    bool tiled = false;
    bool planar = false;
    const char *description = nullptr;
    int orientation = 0;
    bool bigEndian = false;
};

// Palette entries: index k is (k * 37, 255 - k * 11, k * 73) in 8 bits, stored in 16.
inline unsigned char paletteEntry(unsigned index, int c)
{
    // The cast keeps the low byte: index 10 gives (370, 145, 730), stored as (114, 145, 218); from
    // index 24 upward the middle value wraps below zero before the cast.
    const unsigned v[3] = {index * 37u, 255u - index * 11u, index * 73u};
    return static_cast<unsigned char>(v[c]);
}

// Packs row `y` of plane `plane` (every sample when -1) at the file's depth; 16-bit
// samples in the machine's order, as libtiff takes them.
inline std::vector<unsigned char> packedRow(const Samples &s, int y, int plane)
{
    // Plane -1 packs every channel of each pixel together, for contiguous files; any other value
    // packs only that channel, for planar files.
    const int first = plane < 0 ? 0 : plane, count = plane < 0 ? s.channels : 1;
    const size_t n = static_cast<size_t>(s.width) * count;
    // The byte count is rounded up and the vector starts zeroed, so sub-byte samples can be ORed
    // in; 5 samples at 4 bits take 20 bits, which is 3 bytes.
    std::vector<unsigned char> row((n * s.bits + 7) / 8);
    size_t i = 0;
    for (int x = 0; x < s.width; x++)
        for (int k = first; k < first + count; k++, i++) {
            const unsigned v = s.at(x, y, k);
            if (s.bits == 16) {
                const uint16_t w = static_cast<uint16_t>(v);
                std::memcpy(&row[2 * i], &w, 2);
            } else if (s.bits == 8) {
                row[i] = static_cast<unsigned char>(v);
            } else {
                // Sub-byte samples fill each byte from its most significant bit: at 4 bits, sample
                // 0 shifts by 4 into the high nibble and sample 1 shifts by 0 into the low nibble;
                // this assumes a depth that divides 8.
                const size_t bit = i * s.bits;
                row[bit / 8] |= static_cast<unsigned char>(v << (8 - s.bits - bit % 8));
            }
        }
    return row;
}

// The TIFF of `s` as `kind` says, written by libtiff into a temporary file.
inline std::string tiffBytes(const Samples &s, const TiffKind &kind)
{
    char path[] = "/tmp/pointkit-picture-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "";
    // "wb" writes a big-endian file and "wl" a little-endian one.
    TIFF *tif = TIFFFdOpen(fd, path, kind.bigEndian ? "wb" : "wl");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(s.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(s.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, kind.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, kind.channels);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, kind.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, kind.compression);
    const bool ycbcr = kind.photometric == PHOTOMETRIC_YCBCR;
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kind.photometric);
    // With the RGB colour mode, libtiff accepts RGB rows and converts them to YCbCr itself, so the
    // RGB samples can be handed over unchanged.
    if (kind.compression == COMPRESSION_JPEG) {
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 95);
        if (ycbcr) TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (kind.extra != 0) {
        const uint16_t extra = kind.extra;
        // The extra-samples tag takes a count followed by a pointer to the array.
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if (kind.photometric == PHOTOMETRIC_PALETTE) {
        std::vector<uint16_t> map[3];
        // A palette has 2^bits entries per colour; multiplying by 257 spreads 8 bits over 16,
        // mapping 255 to 65535.
        for (int c = 0; c < 3; c++)
            for (unsigned k = 0; k < (1u << kind.bits); k++)
                map[c].push_back(static_cast<uint16_t>(paletteEntry(k, c) * 257));
        TIFFSetField(tif, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
    }
    if (kind.description != nullptr) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, kind.description);
    if (kind.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, kind.orientation);
    const int planes = kind.planar ? s.channels : 1;
    if (kind.tiled) {
        const uint32_t side = 16;
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
        // The tile size can be read only once the tile width and height have been set; each tile
        // row holds rowBytes bytes.
        const size_t tileBytes = static_cast<size_t>(TIFFTileSize(tif));
        const int perPixel = kind.planar ? 1 : s.channels;
        for (int p = 0; p < planes; p++)
            for (uint32_t y0 = 0; y0 < static_cast<uint32_t>(s.height); y0 += side)
                for (uint32_t x0 = 0; x0 < static_cast<uint32_t>(s.width); x0 += side) {
                    std::vector<unsigned char> tile(tileBytes);
                    const size_t rowBytes = tileBytes / side;
                    // In edge tiles, rows below the picture stay zero, and the copy is cut to the
                    // columns that remain: 20 grey 8-bit columns give 4 bytes at x0 = 16.
                    for (uint32_t r = 0; r < side && y0 + r < static_cast<uint32_t>(s.height); r++) {
                        const std::vector<unsigned char> row =
                            packedRow(s, static_cast<int>(y0 + r), kind.planar ? p : -1);
                        // Because x0 is a multiple of 16, the offset lands on a whole byte even at
                        // 1 bit: 16 * 1 * 1 / 8 = 2.
                        const size_t at = x0 * perPixel * s.bits / 8;
                        const size_t n = std::min(rowBytes, row.size() - at);
                        std::memcpy(&tile[r * rowBytes], &row[at], n);
                    }
                    TIFFWriteTile(tif, tile.data(), x0, y0, 0, static_cast<uint16_t>(p));
                }
    } else {
        // Several strips, the last one short; JPEG strips hold whole rows of 2 x 2 blocks.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kind.compression == COMPRESSION_JPEG ? 16u : 5u);
        // Planar files are written one whole plane after another, with the rows of each plane in
        // order.
        for (int p = 0; p < planes; p++)
            for (int y = 0; y < s.height; y++) {
                std::vector<unsigned char> row = packedRow(s, y, kind.planar ? p : -1);
                TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(p));
            }
    }
    // Closing writes out the directory; only then is the temporary file read back whole and
    // removed.
    TIFFClose(tif);
    std::string bytes;
    if (FILE *fp = std::fopen(path, "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, fp)) > 0;) bytes.append(buffer, n);
        std::fclose(fp);
    }
    std::remove(path);
    return bytes;
}

// Every kind of TIFF the reader takes.
inline std::vector<TiffKind> tiffKinds()
{
    // Fields are given in order: name, photometric, bits, channels, extra, compression, tiled,
    // planar, description, orientation, big-endian; a trailing true, as in "grey16-deflate",
    // selects big-endian.
    const uint16_t none = COMPRESSION_NONE, lzw = COMPRESSION_LZW,
                   deflate = COMPRESSION_ADOBE_DEFLATE, packbits = COMPRESSION_PACKBITS,
                   jpeg = COMPRESSION_JPEG;
    const uint16_t grey = PHOTOMETRIC_MINISBLACK, white = PHOTOMETRIC_MINISWHITE,
                   rgb = PHOTOMETRIC_RGB, palette = PHOTOMETRIC_PALETTE;
    return {
        {"grey1-miniswhite", white, 1, 1, 0, packbits},
        {"grey1-minisblack-tiled", grey, 1, 1, 0, none, true},
        {"grey8", grey, 8, 1, 0, none, false, false, "grey\nin two lines"},
        {"grey8-lzw-tiled", grey, 8, 1, 0, lzw, true},
        {"grey16-deflate", grey, 16, 1, 0, deflate, false, false, nullptr, 0, true},
        {"grey4-miniswhite", white, 4, 1},
        {"grey8-alpha", grey, 8, 2, EXTRASAMPLE_UNASSALPHA, deflate},
        {"rgb8-lzw", rgb, 8, 3, 0, lzw, false, false, "LZW", 5},
        {"rgb8-planar-packbits", rgb, 8, 3, 0, packbits, false, true},
        {"rgb16", rgb, 16, 3, 0, none, false, false, nullptr, 0, true},
        {"rgb16-tiled-deflate", rgb, 16, 3, 0, deflate, true},
        {"rgba8-deflate", rgb, 8, 4, EXTRASAMPLE_UNASSALPHA, deflate},
        {"rgba8-associated-tiled", rgb, 8, 4, EXTRASAMPLE_ASSOCALPHA, lzw, true},
        {"rgba16-planar", rgb, 16, 4, EXTRASAMPLE_UNASSALPHA, none, false, true},
        {"palette8", palette, 8, 1, 0, lzw},
        {"palette4-tiled", palette, 4, 1, 0, packbits, true},
        {"palette1", palette, 1, 1},
        {"jpeg-ycbcr", PHOTOMETRIC_YCBCR, 8, 3, 0, jpeg, false, false, "JPEG in TIFF"},
        {"jpeg-ycbcr-tiled", PHOTOMETRIC_YCBCR, 8, 3, 0, jpeg, true},
        {"jpeg-grey", grey, 8, 1, 0, jpeg},
        {"cmyk8", PHOTOMETRIC_SEPARATED, 8, 4, 0, lzw},
    };
}

} // namespace pictures

#endif
