/* Images: a row table and a header. Rows and pixels are indexed by absolute coordinates:
 * rows[y] is valid for ybase <= y < ybase + height and rows[y][x] (or rows[y][3x..3x+2]
 * for colour) for xbase <= x < xbase + width, so callers never subtract the origin.
 * An image owns its pixels, its row table, its header and the String in the header's
 * `comment`; im_Free_ releases all of them. One thread at a time per image. */
#ifndef POINTKIT_PLATFORM_IMAGE_H
#define POINTKIT_PLATFORM_IMAGE_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "strings/textbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMAGE_GRAY 1    /* one byte per pixel */
#define IMAGE_COLOR 4   /* three bytes per pixel: red, green, blue */
#define IMAGE_BINARY 16 /* one byte per pixel: 0 background, 1 drawn */

typedef struct ImageHeader {
    int32_t width;
    int32_t height;
    int32_t xbase;
    int32_t ybase;
    uint16_t type;
    String comment; /* owned by the image, or NULL */
    /* more fields may follow */
} ImageHeader;

typedef struct Image {
    unsigned char **rows;
    ImageHeader *header;
} Image;

/* A new image of `type` (IMAGE_GRAY, IMAGE_COLOR or IMAGE_BINARY), `width` x `height`
 * pixels (both > 0) with its origin at (`xbase`, `ybase`), every pixel 0 and no comment.
 * `a` to `d` must be 0. NULL for a bad type or size, coordinates that overflow 32 bits,
 * a byte count that overflows, or when memory runs out. */
Image *im_NewOrWrap_(unsigned short type, int width, int height, int xbase, int ybase,
                     int a, int b, int c, int d);

/* Sets every pixel of `im` (whose header is `header`) to the pixel at `value`: three
 * bytes for IMAGE_COLOR, one otherwise. 0, or -1 when an argument is NULL or `header` is
 * not the image's own. */
int im_Init_(Image *im, ImageHeader *header, const void *value);

/* Releases `im`, its pixels and the String in its header's comment; `type` is the image's
 * own type. NULL is ignored. 0, or -1 when `type` is not the image's. */
int im_Free_(Image *im, unsigned short type);

/* ---- writing images for people to look at ----
 * IMAGE_BINARY is written with drawn (nonzero) pixels black and the others white (as
 * 1-bit pixels where the format has them, else as grey), IMAGE_GRAY as 8-bit grey and
 * IMAGE_COLOR as 8-bit RGB. The header's comment goes into a PNG "Comment" text chunk,
 * "# " lines of a PNM header (one per comment line), JPEG COM segments or the TIFF
 * ImageDescription. A file written at a path is removed again when writing fails. */

/* Writes `im` as PNG to `fp`, with zlib's default level and each row's filter chosen as
 * PNG writers usually choose it (none for binary images); the same bytes as
 * imWritePngThreadsF(im, fp, 1). 0, or -1 for a bad image or stream, a side over a million
 * pixels, no memory, or a failed write (what was written stays in the stream). */
int imWritePngF(const Image *im, FILE *fp);

/* As imWritePngF, compressing with up to `threads` threads (values < 1 mean 1) that the
 * call starts and ends; the bytes written never depend on `threads`. Memory beyond the
 * image is a few MiB per thread. */
int imWritePngThreadsF(const Image *im, FILE *fp, int threads);

/* As imWritePngF, with zlib's fastest level and no row filters: the same pixels in a
 * larger file, written several times faster, for pictures looked at once (previews). */
int imWritePngFastF(const Image *im, FILE *fp);

/* Writes `im` as a PNG file at `path`; 0, or -1 as imWritePngF or when the file cannot be
 * opened or closed. A failed write removes the file. */
int imWritePng(const Image *im, const char *path);

/* Writes `im` as binary PNM to `fp`: PBM (P4) for IMAGE_BINARY, PGM (P5) for IMAGE_GRAY,
 * PPM (P6) for IMAGE_COLOR. 0, or -1 for a bad image or stream or a failed write. */
int imWritePnmF(const Image *im, FILE *fp);

/* Writes `im` as a PNM file at `path`; 0, or -1 as imWritePnmF or when the file cannot be
 * opened or closed. A failed write removes the file. */
int imWritePnm(const Image *im, const char *path);

/* Writes `im` as JPEG (JFIF) to `fp` at `quality` 1 to 100 (libjpeg's scale; 90 is a
 * good default): colour as YCbCr with one chroma sample to 2 x 2 pixels, grey and binary
 * images as grey. The comment goes into COM segments of at most 65533 bytes each. 0, or -1
 * for a bad image, stream or quality, a side over 65500 pixels, or a failed write. */
int imWriteJpegF(const Image *im, FILE *fp, int quality);

/* Writes `im` as a JPEG file at `path`; 0, or -1 as imWriteJpegF or when the file cannot
 * be opened or closed. */
int imWriteJpeg(const Image *im, const char *path, int quality);

/* Writes `im` as TIFF to `fp`, one page, Deflate-compressed (lossless): IMAGE_BINARY as
 * 1-bit min-is-white (drawn pixels are 1, black), IMAGE_GRAY as 8-bit grey, IMAGE_COLOR
 * as 8-bit RGB. The file is made in memory and then written, so `fp` need not be
 * seekable. 0, or -1 for a bad image or stream, no memory, or a failed write. */
int imWriteTiffF(const Image *im, FILE *fp);

/* Writes `im` as a TIFF file at `path`; 0, or -1 as imWriteTiffF or when the file cannot
 * be opened or closed. */
int imWriteTiff(const Image *im, const char *path);

/* ---- reading pictures ----
 * The readers make a new image at origin (0, 0) that the caller releases with im_Free_,
 * together with the String in its header's comment. A picture holding more than
 * `maxPixels` pixels (0 means IMAGE_DEFAULT_MAX_PIXELS) is refused before its pixels are
 * allocated, so a small hostile file cannot claim a huge image; raise the limit to read
 * larger pictures. On failure the result is NULL and imReadError() says why. A failed
 * read releases all it took; the stream is left wherever reading stopped. */

/* Largest picture the readers accept unless told otherwise: 2^28 pixels. */
#define IMAGE_DEFAULT_MAX_PIXELS ((size_t)1 << 28)

/* Reads a PNG from `fp` (not NULL) into a new image at origin (0, 0): grey and grey+alpha
 * become IMAGE_GRAY, palette, RGB and RGBA become IMAGE_COLOR (a palette of grey entries
 * too), 16-bit samples are reduced to 8 (rounded), interlaced pictures are read whole, and
 * samples are taken as stored (no gamma correction). Alpha, and a tRNS transparent colour,
 * is composited on `background` (red, green, blue): out = (a * sample + (255 - a) * bg)
 * / 255, rounded; a grey picture stays grey and is composited on the background's luma
 * (299 red + 587 green + 114 blue) / 1000, rounded. A NULL `background` drops alpha. The
 * first "Comment" text chunk (tEXt, zTXt or iTXt) becomes the header's comment. NULL on a
 * bad or truncated file, a picture of more than `maxPixels` pixels (0: the default), or no
 * memory, with the reason in imReadError(). */
Image *imReadPngF(FILE *fp, size_t maxPixels, const unsigned char *background);

/* Reads a PNM (P1 to P6, maxval 1 to 65535, comments wherever the format allows) from `fp`
 * into a new image at (0, 0): P1/P4 become IMAGE_BINARY (1 = black, as the writer writes
 * drawn pixels), P2/P5 IMAGE_GRAY, P3/P6 IMAGE_COLOR, samples scaled to 0..255 as
 * (sample * 255 + maxval / 2) / maxval; "#" comment lines of the header become the
 * header's comment (one line each, without the "#" and one space after it). A sample over
 * the maxval, a header number out of range or raster data that ends early is refused. NULL
 * as imReadPngF. */
Image *imReadPnmF(FILE *fp, size_t maxPixels);

/* Reads a JPEG (baseline, extended or progressive; grey, YCbCr, RGB, CMYK or
 * YCCK; with or without restart markers) from `fp` into a new image at (0, 0): grey
 * pictures become IMAGE_GRAY, the others IMAGE_COLOR. CMYK is taken as Adobe's programs
 * store it (inverted) and becomes red = C * K / 255 and so on, rounded. Pixels are as
 * stored: an Exif orientation is not applied, but imReadOrientation() gives it. The COM
 * segments, joined in order, become the header's comment. A damaged scan reads as libjpeg
 * makes it (grey where data is missing), but a file that ends before its end marker, or
 * holds more than 1000 scans, is refused. NULL as imReadPngF. */
Image *imReadJpegF(FILE *fp, size_t maxPixels);

/* Reads the first page of a TIFF (strips or tiles; uncompressed, LZW, Deflate, PackBits,
 * JPEG and whatever else libtiff decodes; contiguous or planar samples) from `fp` into a
 * new image at (0, 0): 1-bit grey becomes IMAGE_BINARY (1 = black), other grey
 * (2, 4, 8 or 16 bits) IMAGE_GRAY, RGB (8 or 16 bits), palette and CMYK (8 or 16 bits)
 * IMAGE_COLOR; samples are scaled to 8 bits as (sample * 255 + top / 2) / top, top being
 * the largest sample. An alpha sample is composited on `background` as imReadPngF does
 * (premultiplied alpha as such); NULL drops it. Pixels are as stored: the Orientation tag
 * is not applied, but imReadOrientation() gives it. The ImageDescription becomes the
 * header's comment. The whole stream is read into memory first. NULL as imReadPngF, or
 * for a kind of samples not listed here. */
Image *imReadTiffF(FILE *fp, size_t maxPixels, const unsigned char *background);

/* Reads the picture at `path` (the standard input for NULL), PNG, PNM, JPEG or TIFF by
 * its first bytes. NULL as above, or when the file cannot be opened or is of none of
 * these formats. */
Image *imRead(const char *path, size_t maxPixels, const unsigned char *background);

/* The orientation that the last picture this thread read records for its pixels (1 to 8,
 * numbered as Exif and TIFF number them: 1 is as stored, 6 wants a quarter turn
 * clockwise, ...), or 0 when it records none or the read failed. The readers never turn
 * the pixels themselves. */
int imReadOrientation(void);

/* The reason the last failed read of this thread failed, e.g. "not a PNG, PNM, JPEG or
 * TIFF picture", "picture of 100000 x 100000 pixels is over the limit of 268435456", "out
 * of memory"; "" when none. Valid until the next read in the same thread. */
const char *imReadError(void);

#ifdef __cplusplus
}
#endif

#endif
