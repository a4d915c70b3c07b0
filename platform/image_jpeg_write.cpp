// Writing images as JPEG with libjpeg: colour as YCbCr with 4:2:0 chroma, grey and binary
// images as grey (drawn binary pixels black on white); the comment in COM segments.
#include "platform/image.h"
#include "platform/image_write_private.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

// A COM segment holds at most this many bytes: its length field counts itself too.
constexpr size_t COMMENT_SEGMENT_BYTES = 65533;

// libjpeg leaves a failing call by longjmp; the frame that calls setjmp keeps its state
// here, and the caller releases what is in it.
struct JpegWrite {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    std::jmp_buf jump;
    unsigned char *row; // a binary row as grey bytes
};

[[noreturn]] void fail(j_common_ptr cinfo)
{
    std::longjmp(static_cast<JpegWrite *>(cinfo->client_data)->jump, 1);
}

void quiet(j_common_ptr, int) {}

void silent(j_common_ptr) {}

int encode(JpegWrite *wr, const Image *im, FILE *fp, int quality)
{
    if (setjmp(wr->jump)) return -1;
    jpeg_compress_struct *cinfo = &wr->cinfo;
    cinfo->client_data = wr;
    cinfo->err = jpeg_std_error(&wr->err);
    wr->err.error_exit = fail;
    wr->err.emit_message = quiet;
    wr->err.output_message = silent;
    jpeg_create_compress(cinfo);
    jpeg_stdio_dest(cinfo, fp);
    const ImageHeader *h = im->header;
    cinfo->image_width = static_cast<JDIMENSION>(h->width);
    cinfo->image_height = static_cast<JDIMENSION>(h->height);
    const bool colour = h->type == IMAGE_COLOR;
    cinfo->input_components = colour ? 3 : 1;
    cinfo->in_color_space = colour ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(cinfo); // YCbCr colour has 2 x 2 luma samples to each chroma sample
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const char *comment = strGet(h->comment);
    for (size_t left = std::strlen(comment); left > 0;) {
        const size_t n = left < COMMENT_SEGMENT_BYTES ? left : COMMENT_SEGMENT_BYTES;
        jpeg_write_marker(cinfo, JPEG_COM, reinterpret_cast<const JOCTET *>(comment),
                          static_cast<unsigned>(n));
        comment += n;
        left -= n;
    }
    const size_t width = static_cast<size_t>(h->width);
    for (int64_t y = 0; y < h->height; y++) {
        JSAMPROW row = const_cast<JSAMPROW>(row_start(im, y));
        if (h->type == IMAGE_BINARY) {
            for (size_t x = 0; x < width; x++) wr->row[x] = row[x] != 0 ? 0 : 255;
            row = wr->row;
        }
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return 0;
}

} // namespace

int imWriteJpegF(const Image *im, FILE *fp, int quality)
{
    if (fp == nullptr || !writable(im) || quality < 1 || quality > 100) return -1;
    if (im->header->width > JPEG_MAX_DIMENSION || im->header->height > JPEG_MAX_DIMENSION)
        return -1;
    auto *wr = static_cast<JpegWrite *>(std::calloc(1, sizeof(JpegWrite)));
    if (wr == nullptr) return -1;
    int rc = -1;
    if (im->header->type != IMAGE_BINARY ||
        (wr->row = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(im->header->width)))) != nullptr)
        rc = encode(wr, im, fp, quality);
    jpeg_destroy_compress(&wr->cinfo);
    std::free(wr->row);
    std::free(wr);
    if (rc == 0 && std::fflush(fp) != 0) rc = -1;
    return rc;
}

int imWriteJpeg(const Image *im, const char *path, int quality)
{
    if (quality < 1 || quality > 100) return -1;
    return write_file(im, path, [im, quality](FILE *fp) { return imWriteJpegF(im, fp, quality); });
}
