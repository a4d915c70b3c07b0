// Reading JPEG pictures with libjpeg into new grey or colour images.
#include "platform/image.h"
#include "platform/image_read_private.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// The comment segments together may take at most this many bytes.
constexpr size_t COMMENT_BYTES_MAX = size_t{8} << 20;

// Every scan of a progressive picture passes over all of its coefficients: a small file of
// many tiny scans over a large picture would keep the decoder busy for a very long time.
// Encoders write about ten.
constexpr int SCANS_MAX = 1000;

constexpr size_t INPUT_BUFFER_BYTES = 4096;

// Everything one read changes. libjpeg leaves a failing call by longjmp (through
// error_exit), so the frame that calls setjmp keeps its state here, outside itself, and
// the caller releases what is in it.
struct JpegRead {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    FILE *fp;
    size_t limit;
    unsigned char input[INPUT_BUFFER_BYTES];
    // Where the bytes handed to libjpeg stand in the markers before the frame header, so
    // that the size it declares is checked before libjpeg reads on.
    int watchState;       // WATCH_*
    unsigned segmentLeft; // bytes of the current segment still to come
    unsigned segmentAt;   // and those that came
    bool inFrame;         // the current segment is the frame header (SOFn)
    unsigned char frame[5]; // its precision, height and width
    Image *im;
    unsigned char *row;   // a decoded CMYK row, turned into RGB in the image
    char *comment;        // the comment segments joined; not terminated
    size_t commentBytes, commentCapacity;
    bool hasComment;
    int orientation;      // of the first Exif segment that has one, else 0
};

enum { WATCH_MARK, WATCH_CODE, WATCH_LENGTH1, WATCH_LENGTH2, WATCH_SEGMENT, WATCH_DONE };

JpegRead *read_of(j_common_ptr cinfo)
{
    return static_cast<JpegRead *>(cinfo->client_data);
}

// Ends the read with the reason `text`, from anywhere inside libjpeg's calls.
[[noreturn]] void give_up(JpegRead *rd, const char *text)
{
    read_fail("cannot read JPEG: %s", text);
    std::longjmp(rd->jump, 1);
}

[[noreturn]] void fail(j_common_ptr cinfo)
{
    JpegRead *rd = read_of(cinfo);
    if (cinfo->err->msg_code == JERR_INPUT_EOF) give_up(rd, "file ends early");
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    give_up(rd, message);
}

// libjpeg goes on after a warning (damaged data reads as grey): nothing is printed.
void quiet(j_common_ptr, int) {}

void no_op(j_decompress_ptr) {}

// True for the codes of the frame headers SOF0 to SOF15 (DHT, JPG and DAC share the range).
bool is_frame(unsigned code)
{
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

// Follows the segments up to the frame header in the bytes handed to libjpeg and refuses a
// picture over the limit there, whatever follows. libjpeg names every other fault itself.
void watch_frame(JpegRead *rd, const unsigned char *data, size_t length)
{
    for (size_t k = 0; k < length && rd->watchState != WATCH_DONE; k++) {
        const unsigned b = data[k];
        switch (rd->watchState) {
        case WATCH_MARK: rd->watchState = b == 0xFF ? WATCH_CODE : WATCH_DONE; break;
        case WATCH_CODE:
            if (b == 0xFF) break; // fill bytes
            // SOI, and the markers without a length, stand alone; a scan means no frame.
            if (b == 0xD8 || (b >= 0xD0 && b <= 0xD7) || b == 0x01) rd->watchState = WATCH_MARK;
            else if (b == 0xDA || b == 0xD9) rd->watchState = WATCH_DONE;
            else rd->watchState = WATCH_LENGTH1;
            rd->inFrame = is_frame(b);
            break;
        case WATCH_LENGTH1: rd->segmentLeft = b << 8; rd->watchState = WATCH_LENGTH2; break;
        case WATCH_LENGTH2:
            rd->segmentLeft |= b;
            if (rd->segmentLeft < 2) {
                rd->watchState = WATCH_DONE; // libjpeg refuses it
                break;
            }
            rd->segmentLeft -= 2;
            rd->segmentAt = 0;
            rd->watchState = rd->segmentLeft == 0 ? WATCH_MARK : WATCH_SEGMENT;
            break;
        case WATCH_SEGMENT:
            if (rd->inFrame && rd->segmentAt < sizeof rd->frame)
                rd->frame[rd->segmentAt] = static_cast<unsigned char>(b);
            rd->segmentAt++;
            rd->segmentLeft--;
            if (rd->inFrame && rd->segmentAt == sizeof rd->frame) {
                rd->watchState = WATCH_DONE;
                const unsigned height = rd->frame[1] << 8 | rd->frame[2];
                const unsigned width = rd->frame[3] << 8 | rd->frame[4];
                if (!size_acceptable(width, height, rd->limit)) std::longjmp(rd->jump, 1);
            } else if (rd->segmentLeft == 0) {
                rd->watchState = WATCH_MARK;
            }
            break;
        }
    }
}

// The source never suspends: the next bytes of the stream, or the read ends.
boolean fill_input(j_decompress_ptr cinfo)
{
    JpegRead *rd = read_of(reinterpret_cast<j_common_ptr>(cinfo));
    const size_t got = std::fread(rd->input, 1, sizeof rd->input, rd->fp);
    if (got == 0) give_up(rd, std::ferror(rd->fp) ? "read error" : "file ends early");
    watch_frame(rd, rd->input, got);
    rd->src.next_input_byte = rd->input;
    rd->src.bytes_in_buffer = got;
    return TRUE;
}

void skip_input(j_decompress_ptr cinfo, long count)
{
    jpeg_source_mgr *src = cinfo->src;
    while (count > 0) {
        if (src->bytes_in_buffer == 0) fill_input(cinfo);
        const size_t n = static_cast<unsigned long>(count) < src->bytes_in_buffer
                             ? static_cast<size_t>(count)
                             : src->bytes_in_buffer;
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        count -= static_cast<long>(n);
    }
}

unsigned next_byte(j_decompress_ptr cinfo)
{
    jpeg_source_mgr *src = cinfo->src;
    if (src->bytes_in_buffer == 0) fill_input(cinfo);
    src->bytes_in_buffer--;
    return *src->next_input_byte++;
}

// The bytes of a marker segment after its length field.
long segment_bytes(j_decompress_ptr cinfo)
{
    const unsigned high = next_byte(cinfo);
    const long length = static_cast<long>(high << 8 | next_byte(cinfo));
    if (length < 2) give_up(read_of(reinterpret_cast<j_common_ptr>(cinfo)), "bad marker length");
    return length - 2;
}

void add_comment_byte(JpegRead *rd, char c)
{
    if (rd->commentBytes == rd->commentCapacity) {
        const size_t capacity = rd->commentCapacity == 0 ? 256 : 2 * rd->commentCapacity;
        auto *grown = static_cast<char *>(std::realloc(rd->comment, capacity));
        if (grown == nullptr) give_up(rd, "no memory for the comment");
        rd->comment = grown;
        rd->commentCapacity = capacity;
    }
    rd->comment[rd->commentBytes++] = c;
}

// COM: the comment segments are joined in order (a writer splits a long comment into
// segments of at most 65533 bytes). NUL bytes, which a comment text cannot hold, are left out.
boolean read_comment(j_decompress_ptr cinfo)
{
    JpegRead *rd = read_of(reinterpret_cast<j_common_ptr>(cinfo));
    rd->hasComment = true;
    for (long left = segment_bytes(cinfo); left > 0; left--) {
        const char c = static_cast<char>(next_byte(cinfo));
        if (c == '\0') continue;
        if (rd->commentBytes == COMMENT_BYTES_MAX) {
            read_fail("cannot read JPEG: the comment is over %zu bytes", COMMENT_BYTES_MAX);
            std::longjmp(rd->jump, 1);
        }
        add_comment_byte(rd, c);
    }
    return TRUE;
}

// Reads the Exif block of an APP1 segment as far as the orientation entry of its first
// directory, byte by byte: entries are only ever looked for ahead of where reading stands.
// 0 when there is none; `left` counts down the segment's bytes.
int exif_orientation(j_decompress_ptr cinfo, long &left)
{
    unsigned char head[14]; // "Exif\0\0", then the byte order, 42 and the directory's offset
    if (left < static_cast<long>(sizeof head)) return 0;
    for (auto &b : head) b = static_cast<unsigned char>(next_byte(cinfo));
    left -= sizeof head;
    if (std::memcmp(head, "Exif\0\0", 6) != 0) return 0;
    const bool big = head[6] == 'M' && head[7] == 'M';
    if (!big && !(head[6] == 'I' && head[7] == 'I')) return 0;
    auto number = [big](const unsigned char *p, int bytes) {
        uint32_t v = 0;
        for (int k = 0; k < bytes; k++) v |= uint32_t{p[big ? k : bytes - 1 - k]} << (8 * (bytes - 1 - k));
        return v;
    };
    if (number(head + 8, 2) != 42) return 0;
    const uint32_t directory = number(head + 10, 4); // from the byte-order mark
    if (directory < 8 || directory - 8 > static_cast<uint32_t>(left)) return 0;
    left -= static_cast<long>(directory - 8);
    skip_input(cinfo, static_cast<long>(directory - 8));
    if (left < 2) return 0;
    unsigned char count[2] = {static_cast<unsigned char>(next_byte(cinfo)),
                              static_cast<unsigned char>(next_byte(cinfo))};
    left -= 2;
    for (uint32_t n = number(count, 2); n > 0 && left >= 12; n--) {
        unsigned char entry[12]; // tag, type, count, value
        for (auto &b : entry) b = static_cast<unsigned char>(next_byte(cinfo));
        left -= 12;
        if (number(entry, 2) != 0x0112) continue;
        const uint32_t value = number(entry + 8, 2);
        const bool shortOfOne = number(entry + 2, 2) == 3 && number(entry + 4, 4) == 1;
        return shortOfOne && value >= 1 && value <= 8 ? static_cast<int>(value) : 0;
    }
    return 0;
}

// APP1: the orientation of the first Exif block that gives one; the rest is passed over.
boolean read_app1(j_decompress_ptr cinfo)
{
    JpegRead *rd = read_of(reinterpret_cast<j_common_ptr>(cinfo));
    long left = segment_bytes(cinfo);
    if (rd->orientation == 0) rd->orientation = exif_orientation(cinfo, left);
    skip_input(cinfo, left);
    return TRUE;
}

void count_scans(j_common_ptr cinfo)
{
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > SCANS_MAX) {
        read_fail("cannot read JPEG: more than %d scans", SCANS_MAX);
        std::longjmp(read_of(cinfo)->jump, 1);
    }
}

// Rounded a * b / 255.
unsigned char times(unsigned a, unsigned b)
{
    return static_cast<unsigned char>((a * b + 127) / 255);
}

// CMYK as Adobe's programs store it, inverted (255 is no ink): red = C * K / 255 and so on.
void cmyk_row(unsigned char *out, const unsigned char *in, size_t width)
{
    for (size_t x = 0; x < width; x++, in += 4, out += 3)
        for (int k = 0; k < 3; k++) out[k] = times(in[k], in[3]);
}

// The libjpeg calls of one picture. 0 with the image in rd->im, or -1 with the reason set.
int decode(JpegRead *rd)
{
    if (setjmp(rd->jump)) return -1;
    jpeg_decompress_struct *cinfo = &rd->cinfo;
    cinfo->client_data = rd; // kept by jpeg_create_decompress, which may fail already
    cinfo->err = jpeg_std_error(&rd->err);
    rd->err.error_exit = fail;
    rd->err.emit_message = quiet;
    rd->err.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(cinfo);
    rd->src.init_source = no_op;
    rd->src.fill_input_buffer = fill_input;
    rd->src.skip_input_data = skip_input;
    rd->src.resync_to_restart = jpeg_resync_to_restart;
    rd->src.term_source = no_op;
    cinfo->src = &rd->src;
    rd->progress.progress_monitor = count_scans;
    cinfo->progress = &rd->progress;
    jpeg_set_marker_processor(cinfo, JPEG_COM, read_comment);
    jpeg_set_marker_processor(cinfo, JPEG_APP0 + 1, read_app1);
    watch_frame(rd, rd->input, rd->src.bytes_in_buffer); // the signature, read already

    jpeg_read_header(cinfo, TRUE);
    if (!size_acceptable(cinfo->image_width, cinfo->image_height, rd->limit)) return -1;
    unsigned short type = IMAGE_COLOR;
    switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; type = IMAGE_GRAY; break;
    case JCS_YCbCr:
    case JCS_RGB: cinfo->out_color_space = JCS_RGB; break;
    case JCS_CMYK:
    case JCS_YCCK: cinfo->out_color_space = JCS_CMYK; break;
    default: give_up(rd, "unsupported colour space");
    }
    jpeg_start_decompress(cinfo);
    const size_t width = cinfo->output_width;
    if (cinfo->output_width != cinfo->image_width || cinfo->output_height != cinfo->image_height)
        give_up(rd, "unexpected output size");
    rd->im = im_NewOrWrap_(type, static_cast<int>(width), static_cast<int>(cinfo->output_height),
                           0, 0, 0, 0, 0, 0);
    if (rd->im == nullptr) give_up(rd, "no memory for the picture");
    const bool cmyk = cinfo->out_color_space == JCS_CMYK;
    if (cmyk) {
        rd->row = static_cast<unsigned char *>(std::malloc(width * 4));
        if (rd->row == nullptr) give_up(rd, "no memory for the picture");
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        unsigned char *dest = rd->im->rows[cinfo->output_scanline];
        JSAMPROW row = cmyk ? rd->row : dest;
        if (jpeg_read_scanlines(cinfo, &row, 1) != 1) give_up(rd, "file ends early");
        if (cmyk) cmyk_row(dest, rd->row, width);
    }
    jpeg_finish_decompress(cinfo); // comments may follow the pixels
    if (rd->hasComment) {
        add_comment_byte(rd, '\0');
        rd->im->header->comment = strMake(rd->comment);
        if (rd->im->header->comment == nullptr) give_up(rd, "no memory for the comment");
    }
    return 0;
}

} // namespace

Image *imReadJpegF(FILE *fp, size_t maxPixels)
{
    if (!read_clear()) return nullptr;
    if (fp == nullptr) {
        read_fail("no stream to read");
        return nullptr;
    }
    // The signature is checked here, so that another kind of file is named as such.
    unsigned char sig[3];
    const size_t got = std::fread(sig, 1, sizeof sig, fp);
    if (got < sizeof sig && std::ferror(fp)) {
        read_fail("cannot read JPEG: read error");
        return nullptr;
    }
    static const unsigned char signature[3] = {0xFF, 0xD8, 0xFF};
    if (std::memcmp(sig, signature, got) != 0 || got == 0) {
        read_fail("not a JPEG picture");
        return nullptr;
    }
    if (got < sizeof sig) {
        read_fail("cannot read JPEG: file ends early");
        return nullptr;
    }
    auto *rd = static_cast<JpegRead *>(std::calloc(1, sizeof(JpegRead)));
    if (rd == nullptr) {
        read_fail("cannot read JPEG: no memory");
        return nullptr;
    }
    rd->fp = fp;
    rd->limit = pixel_limit(maxPixels);
    std::memcpy(rd->input, sig, sizeof sig);
    rd->src.next_input_byte = rd->input;
    rd->src.bytes_in_buffer = sizeof sig;
    const int rc = decode(rd);
    jpeg_destroy_decompress(&rd->cinfo);
    std::free(rd->row);
    std::free(rd->comment);
    Image *im = rd->im;
    if (rc != 0 && im != nullptr) {
        im_Free_(im, im->header->type);
        im = nullptr;
    }
    if (im != nullptr) read_orientation(rd->orientation);
    std::free(rd);
    return im;
}
