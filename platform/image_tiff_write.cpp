// Writing images as TIFF with libtiff, Deflate-compressed: colour as 8-bit RGB, grey as
// 8-bit grey, binary images as 1 bit per pixel with drawn pixels black; the comment as
// the ImageDescription.
#include "platform/image.h"
#include "platform/image_tiff_private.h"
#include "platform/image_write_private.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <tiffio.h>

namespace {

int quiet(TIFF *, void *, const char *, const char *, va_list)
{
    return 1; // handled: nothing is printed
}

// The libtiff calls of one image into `tif`; 0 or -1. Each row goes through `scratch`
// (a row's bytes): the predictor works in the buffer it is handed.
int encode(TIFF *tif, const Image *im, unsigned char *scratch)
{
    const ImageHeader *h = im->header;
    const bool binary = h->type == IMAGE_BINARY, colour = h->type == IMAGE_COLOR;
    const uint16_t samples = colour ? 3 : 1;
    const bool ok =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(h->width)) &&
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(h->height)) &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, binary ? 1 : 8) &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                     binary ? PHOTOMETRIC_MINISWHITE : colour ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE) &&
        (binary || TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL)) &&
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (!ok) return -1;
    const char *comment = strGet(h->comment);
    if (comment[0] != '\0' && !TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, comment)) return -1;
    for (int64_t y = 0; y < h->height; y++) {
        const unsigned char *row = row_start(im, y);
        if (binary) {
            pack_bits(scratch, row, static_cast<size_t>(h->width), 1); // 1 is black
        } else {
            std::memcpy(scratch, row, static_cast<size_t>(h->width) * samples);
        }
        if (TIFFWriteScanline(tif, scratch, static_cast<uint32_t>(y), 0) != 1) return -1;
    }
    return TIFFWriteDirectory(tif) ? 0 : -1;
}

} // namespace

int imWriteTiffF(const Image *im, FILE *fp)
{
    if (fp == nullptr || !writable(im)) return -1;
    TiffMemory file{};
    const size_t width = static_cast<size_t>(im->header->width);
    auto *scratch = static_cast<unsigned char *>(std::malloc(
        im->header->type == IMAGE_BINARY ? (width + 7) / 8
                                         : width * (im->header->type == IMAGE_COLOR ? 3 : 1)));
    if (scratch == nullptr) return -1;
    int rc = -1;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options != nullptr) {
        TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
        // Files over 4 GiB need BigTIFF; libtiff tells only when it gets there.
        const uint64_t bytes = uint64_t(im->header->width) * uint64_t(im->header->height) *
                               (im->header->type == IMAGE_COLOR ? 3 : 1);
        TIFF *tif = tiff_open_memory(&file, bytes > (uint64_t{3} << 30) ? "w8" : "w", options);
        TIFFOpenOptionsFree(options);
        if (tif != nullptr) {
            rc = encode(tif, im, scratch);
            TIFFClose(tif); // writes nothing more after TIFFWriteDirectory
        }
    }
    std::free(scratch);
    if (rc == 0 && (std::fwrite(file.data, 1, file.size, fp) != file.size || std::fflush(fp) != 0))
        rc = -1;
    std::free(file.data);
    return rc;
}

int imWriteTiff(const Image *im, const char *path)
{
    return write_file(im, path, [im](FILE *fp) { return imWriteTiffF(im, fp); });
}
