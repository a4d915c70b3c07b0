// `pointkit render`: reads the header itself, checks the size of the image to come, then
// draws the element lines as they are read, so memory follows the image size, not the
// number of elements: into a new image (as mrkLoadAndRender would), or onto a picture read
// with --over (mrkRenderStreamOnto). The image goes to a temporary file beside the output
// that is renamed over it only once it is complete: a failed run leaves no file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli_input.h"
#include "commands.h"
#include "list_reader.h"
#include "platform/image.h"
#include "pointlist/mrk.h"

namespace cli {
namespace {

// Pnm: the PNM type that matches the image (standard output).
enum class Format { Png, Pbm, Pgm, Ppm, Pnm, Jpeg, Tiff, Unknown };

Format formatOf(const std::string &path)
{
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos)
        return Format::Unknown;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "png") return Format::Png;
    if (ext == "pbm") return Format::Pbm;
    if (ext == "pgm") return Format::Pgm;
    if (ext == "ppm") return Format::Ppm;
    if (ext == "jpg" || ext == "jpeg") return Format::Jpeg;
    if (ext == "tif" || ext == "tiff") return Format::Tiff;
    return Format::Unknown;
}

// INPUT's name with its extension replaced by ".png".
std::string defaultOutput(const std::string &input)
{
    const size_t slash = input.find_last_of('/');
    const size_t dot = input.find_last_of('.');
    const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    return (hasExt ? input.substr(0, dot) : input) + ".png";
}

// A new image of `type` holding `im` (binary or colour) for a format that stores only
// that type: drawn binary pixels are black on white, colours turn grey by their luma.
Image *converted(const Image *im, unsigned short type)
{
    const ImageHeader *h = im->header;
    Image *out = im_NewOrWrap_(type, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
    if (out == nullptr) return nullptr;
    const int channels = type == IMAGE_COLOR ? 3 : 1;
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        for (int x = h->xbase; x < h->xbase + h->width; x++) {
            unsigned char grey;
            if (h->type == IMAGE_BINARY) {
                grey = im->rows[y][x] ? 0 : 255;
            } else {
                const unsigned char *p = &im->rows[y][3 * x];
                grey = static_cast<unsigned char>((299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000);
            }
            for (int c = 0; c < channels; c++) out->rows[y][channels * x + c] = grey;
        }
    }
    out->header->comment = strNewCopy(h->comment);
    return out;
}

// Writes `im` in `format` (JPEG at `quality`, PNG compressed by `threads` threads, the
// same bytes for any count); a PGM, or a PPM of a binary image, goes through a conversion.
int writeImage(const Image *im, Format format, int quality, int threads, FILE *fp)
{
    if (format == Format::Png) return imWritePngThreadsF(im, fp, threads);
    if (format == Format::Jpeg) return imWriteJpegF(im, fp, quality);
    if (format == Format::Tiff) return imWriteTiffF(im, fp);
    unsigned short type = im->header->type;
    if (format == Format::Pgm) type = IMAGE_GRAY;
    if (format == Format::Ppm) type = IMAGE_COLOR;
    if (type == im->header->type) return imWritePnmF(im, fp);
    Image *copy = converted(im, type);
    const int result = copy == nullptr ? -1 : imWritePnmF(copy, fp);
    if (copy != nullptr) im_Free_(copy, type);
    return result;
}

// Writes `im` to `path` through a temporary file renamed into place. The file gets the
// mode of the file it replaces, or `mode` when there is none (the temporary file's own
// mode is 0600).
int writeFile(Image *im, Format format, int quality, int threads, const std::string &path,
              unsigned mode)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return fail(kBadInput, "cannot write " + path + ": " + errorText(errno));
    struct stat old;
    if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;
    if (fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        const int error = errno;
        close(fd);
        std::remove(temp.c_str());
        return fail(kBadInput, "cannot write " + path + ": " + errorText(error));
    }
    FILE *fp = fdopen(fd, "wb");
    bool ok = fp != nullptr && writeImage(im, format, quality, threads, fp) == 0;
    if (fp != nullptr) ok = (std::fclose(fp) == 0) && ok;
    else close(fd);
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return kOk;
    const int error = errno;
    std::remove(temp.c_str());
    return fail(kBadInput, "cannot write " + path + (error ? std::string(": ") + errorText(error) : ""));
}

// `v` rounded half away from zero, as the renderer rounds an image's origin; false when
// it has no 32-bit value.
bool roundedPixel(float v, int32_t &out)
{
    const double d = static_cast<double>(v);
    const double r = std::trunc(d >= 0 ? d + 0.5 : d - 0.5);
    if (!(r >= INT32_MIN && r <= INT32_MAX)) return false;
    out = static_cast<int32_t>(r);
    return true;
}

std::string sizeText(double width, double height)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f x %.0f pixels", width, height);
    return text;
}

// The size of the image the list asks for, as the renderer works it out (products in
// single precision, rounded up); false after reporting that there is nothing to draw or
// that it is over the limit (the header's comment is then freed).
bool imageSizeFits(const ListStream &in, ListHeader &header, const RenderOptions &o,
                   double *width, double *height)
{
    *width = std::ceil(static_cast<double>(header.width * o.sx));
    *height = std::ceil(static_cast<double>(header.height * o.sy));
    const std::string size = sizeText(*width, *height);
    if (!(*width >= 1 && *height >= 1)) {
        strFree(header.comment);
        header.comment = nullptr;
        fail(kBadInput, in.name() + ": the image would be " + size + " at this scale: nothing to draw");
        return false;
    }
    if (*width * *height > static_cast<double>(o.maxPixels)) {
        strFree(header.comment);
        header.comment = nullptr;
        fail(kBadInput, in.name() + ": the image would be " + size + ", over the limit of " +
                            std::to_string(o.maxPixels) + " pixels (--max-pixels raises it)");
        return false;
    }
    return true;
}

// The image the list asks for, made as mrkRender makes it (origin, size, background,
// comment); NULL after reporting why not.
Image *newImage(const ListStream &in, ListHeader &header, unsigned short type,
                const RenderOptions &o, signed char &outside)
{
    double width, height;
    if (!imageSizeFits(in, header, o, &width, &height)) return nullptr;
    const std::string size = sizeText(width, height);
    PointList empty = mrkNew(header.isColor, header.xbase, header.ybase, header.width,
                             header.height, header.comment);
    if (empty == nullptr) strFree(header.comment);
    header.comment = nullptr;
    Image *im = empty == nullptr ? nullptr
                                 : mrkRender(empty, type, o.sx, o.sy, o.background, &outside);
    mrkFree(empty);
    if (im == nullptr)
        fail(kBadInput, in.name() + ": cannot make an image of " + size +
                            " (too little memory, or coordinates beyond 32 bits)");
    return im;
}

// Draws the element lines of `in` into `im`, made by newImage; false after reporting a
// refused line.
bool drawElements(const ListStream &in, bool isColor, Image *im, const RenderOptions &o,
                  signed char &outside)
{
    PointListElemRec elem{};
    unsigned char error = 0;
    while (mrkGetElem(&elem, isColor ? 1 : 0, in.stream(), &error) != nullptr)
        if (mrk_RenderElem_(&elem, im, im->header, o.sx, o.sy) != 0) outside = 1;
    if (error == 0) return true;
    fail(kBadInput, elementRefusal(in, isColor));
    return false;
}

// Whether the drawing needs every element before it starts (smooth or translucent marks);
// other drawings take the lines as they come, by one thread or several.
bool needsList(const RenderOptions &o)
{
    return o.smooth > 1 || o.opacity != 1;
}

MrkOptions optionsOf(const RenderOptions &o)
{
    MrkOptions options = MRK_OPTIONS_DEFAULT;
    options.threads = o.threads;
    options.smooth = o.smooth;
    options.opacity = o.opacity;
    options.maxPixels = o.maxPixels;
    return options;
}

// Draws the element lines of `in` onto `im` by o.threads threads, reading the next lines
// while the threads draw those before; false after reporting why not (`what` names the
// image in a message on memory).
bool drawStream(const ListStream &in, bool isColor, Image *im, const RenderOptions &o,
                const std::string &what, signed char &outside)
{
    const MrkOptions options = optionsOf(o);
    const int result = mrkRenderStreamOntoWith(in.stream(), static_cast<signed char>(isColor), im,
                                               o.sx, o.sy, o.ink, &options, &outside);
    if (result == 0) return true;
    // Nothing was read when the drawing could not start: the reader stands in the header.
    const std::string &line = in.lastLine();
    const size_t word = line.find_first_not_of(" \t");
    if (word != std::string::npos && (line.compare(word, 3, "MRK") == 0 || line.compare(word, 4, "CMRK") == 0))
        return fail(kBadInput, "out of memory drawing " + what) == kOk;
    return fail(kBadInput, elementRefusal(in, isColor)) == kOk;
}

// Reads the element lines of `in` into a new list of `header`'s values (taking its
// comment); NULL after reporting why not. *fillLine is the line of the first fill, or 0.
PointList readList(const ListStream &in, ListHeader &header, size_t *fillLine)
{
    long fill = 0;
    std::string message;
    PointList mrk = readListElements(in, header, &fill, message);
    if (mrk == nullptr) fail(kBadInput, message);
    *fillLine = size_t(fill);
    return mrk;
}

// A smooth drawing of a plain list with a fill takes the whole fine grid: false after
// reporting that it is over the limit.
bool fineGridFits(const ListStream &in, size_t fillLine, const RenderOptions &o, double width,
                  double height)
{
    const double fine = double(o.smooth) * o.smooth * width * height;
    if (o.smooth == 1 || fillLine == 0 || fine <= static_cast<double>(o.maxPixels)) return true;
    char pixels[64];
    std::snprintf(pixels, sizeof pixels, "%.0f", fine);
    fail(kBadInput, in.name() + ":" + std::to_string(fillLine) +
                        ": a fill may flood anywhere, so a smooth drawing of this list needs "
                        "its whole fine grid at once: " + pixels + " pixels, over the limit "
                        "of " + std::to_string(o.maxPixels) + " (--max-pixels raises it)");
    return false;
}

// The picture of --over, grey ones turned into colour; NULL after reporting why not.
Image *readOver(const RenderOptions &o)
{
    Image *pic = imRead(o.over.c_str(), o.maxPixels, o.background);
    if (pic == nullptr) {
        std::string why = imReadError();
        if (why.find("over the limit") != std::string::npos) why += " (--max-pixels raises it)";
        fail(kBadInput, "cannot read the picture " + o.over + ": " + why);
        return nullptr;
    }
    if (pic->header->type != IMAGE_GRAY) return pic;
    const ImageHeader *h = pic->header;
    Image *colour = im_NewOrWrap_(IMAGE_COLOR, h->width, h->height, h->xbase, h->ybase, 0, 0, 0, 0);
    if (colour != nullptr) {
        for (int y = h->ybase; y < h->ybase + h->height; y++)
            for (int x = h->xbase; x < h->xbase + h->width; x++)
                std::memset(&colour->rows[y][3 * x], pic->rows[y][x], 3);
        colour->header->comment = pic->header->comment;
        pic->header->comment = nullptr;
    } else {
        fail(kBadInput, "out of memory turning the picture " + o.over + " into colour");
    }
    im_Free_(pic, IMAGE_GRAY);
    return colour;
}

// `base` moved by `count` units of `size` bytes, possibly outside its block, without
// pointer arithmetic beyond it.
template <typename T>
T *shifted(T *base, int64_t count, size_t size)
{
    return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(base) +
                                 static_cast<uintptr_t>(count) * static_cast<uintptr_t>(size));
}

// The pixels of a picture seen with another origin: absolute pixel (xbase + i, ybase + j)
// of the view is pixel (i, j) of the picture. The picture must outlive the view.
struct View {
    Image image{};
    ImageHeader header{};
    std::vector<unsigned char *> rows;

    bool make(Image *pic, int32_t xbase, int32_t ybase)
    {
        header = *pic->header;
        header.comment = nullptr;
        if (int64_t{xbase} + header.width - 1 > INT32_MAX ||
            int64_t{ybase} + header.height - 1 > INT32_MAX)
            return false;
        header.xbase = xbase;
        header.ybase = ybase;
        const size_t bpp = header.type == IMAGE_COLOR ? 3 : 1;
        const ImageHeader *h = pic->header;
        rows.resize(static_cast<size_t>(header.height));
        for (int32_t j = 0; j < header.height; j++)
            rows[static_cast<size_t>(j)] = shifted(pic->rows[h->ybase + j], int64_t{h->xbase} - xbase, bpp);
        image.rows = shifted(rows.data(), -int64_t{ybase}, sizeof(unsigned char *));
        image.header = &header;
        return true;
    }
};

// Draws the element lines of `in` onto the picture `pic`, the list point of the offset
// on its top-left pixel; false after reporting why not.
bool drawOnto(const ListStream &in, const ListHeader &header, Image *pic, const RenderOptions &o,
              signed char &outside)
{
    const float ox = o.hasOffset ? o.offsetX : header.xbase;
    const float oy = o.hasOffset ? o.offsetY : header.ybase;
    int32_t xbase, ybase;
    View view;
    bool made = false;
    try {
        made = roundedPixel(ox * o.sx, xbase) && roundedPixel(oy * o.sy, ybase) &&
               view.make(pic, xbase, ybase);
    } catch (const std::bad_alloc &) {
        return fail(kBadInput, "out of memory drawing onto " + o.over) == kOk;
    }
    if (!made)
        return fail(kBadInput, in.name() + ": the offset puts the picture beyond 32-bit "
                               "coordinates at this scale") == kOk;
    if (needsList(o)) { // read whole, then drawn smoothly or translucently
        if ((o.smooth > 1 || o.opacity != 1) && pic->header->type == IMAGE_BINARY)
            return fail(kBadInput, o.over + " is a binary picture, which cannot hold smooth "
                                   "marks or an opacity: draw onto a colour picture") == kOk;
        ListHeader copy = header;
        copy.comment = nullptr;
        size_t fillLine = 0;
        PointList mrk = readList(in, copy, &fillLine);
        if (mrk == nullptr) return false;
        const ImageHeader *h = pic->header;
        if (header.isColor == 0 && !fineGridFits(in, fillLine, o, h->width, h->height)) {
            mrkFree(mrk);
            return false;
        }
        const MrkOptions options = optionsOf(o);
        const int result = mrkRenderOntoWith(mrk, &view.image, o.sx, o.sy, o.ink, &options, &outside);
        mrkFree(mrk);
        return result == 0 || fail(kBadInput, "out of memory drawing onto " + o.over) == kOk;
    }
    return drawStream(in, header.isColor != 0, &view.image, o, "onto " + o.over, outside);
}

// The list of `in` read whole and rendered into a new image with the options that need it
// (smooth, or threads drawing a list into an image of the other kind); NULL after
// reporting why not.
Image *renderList(const ListStream &in, ListHeader &header, unsigned short type,
                  const RenderOptions &o, signed char &outside)
{
    double width, height;
    if (!imageSizeFits(in, header, o, &width, &height)) return nullptr;
    const std::string size = sizeText(width, height);
    size_t fillLine = 0;
    PointList mrk = readList(in, header, &fillLine);
    if (mrk == nullptr) return nullptr;
    if (type == IMAGE_BINARY && !fineGridFits(in, fillLine, o, width, height)) {
        mrkFree(mrk);
        return nullptr;
    }
    const MrkOptions options = optionsOf(o);
    Image *im = mrkRenderWith(mrk, type, o.sx, o.sy, o.background, &options, &outside);
    mrkFree(mrk);
    if (im == nullptr)
        fail(kBadInput, in.name() + ": cannot make an image of " + size +
                            " (too little memory, or coordinates beyond 32 bits)");
    return im;
}

// Reads and draws the list of `input`; the image, or NULL after reporting why not.
Image *render(const Input &input, const RenderOptions &o, Format format, signed char &outside)
{
    ListStream in(input.stream(), input.name(), o.progress);
    ListHeader header;
    std::string message;
    if (!readListHeader(in, header, message)) {
        in.endProgress();
        fail(kBadInput, message);
        return nullptr;
    }
    Image *im;
    bool drawn;
    if (o.over.empty()) {
        unsigned short type = header.isColor && format != Format::Pbm ? IMAGE_COLOR : IMAGE_BINARY;
        if (o.kind == ImageKind::Binary) type = IMAGE_BINARY;
        if (o.kind == ImageKind::Color) type = IMAGE_COLOR;
        if (o.smooth > 1 && type == IMAGE_BINARY && format == Format::Pbm) {
            strFree(header.comment);
            in.endProgress();
            fail(kBadInput, "a .pbm file holds binary images, and smooth plain marks are grey: "
                            "use .png or .pgm");
            return nullptr;
        }
        // Several threads draw the lines as they come into an image of the list's own
        // kind, which a drawing onto it fills as the rendering would; other kinds are
        // rendered from the whole list.
        const bool ownKind = (type == IMAGE_COLOR) == (header.isColor != 0);
        if (needsList(o) || (o.threads > 1 && !ownKind)) {
            im = renderList(in, header, type, o, outside);
            drawn = im != nullptr;
        } else {
            im = newImage(in, header, type, o, outside);
            drawn = im != nullptr &&
                    (o.threads > 1 ? drawStream(in, header.isColor != 0, im, o, "the image", outside)
                                   : drawElements(in, header.isColor != 0, im, o, outside));
        }
    } else {
        strFree(header.comment); // the picture keeps its own
        header.comment = nullptr;
        im = readOver(o);
        if (im != nullptr && format == Format::Pbm && im->header->type != IMAGE_BINARY) {
            fail(kBadInput, "a .pbm file holds binary images, and " + o.over +
                                " is in colour: use .png or .ppm");
            drawn = false;
        } else {
            drawn = im != nullptr && drawOnto(in, header, im, o, outside);
        }
    }
    in.endProgress();
    if (drawn) return im;
    if (im != nullptr) im_Free_(im, im->header->type);
    return nullptr;
}

} // namespace

namespace {

int renderOne(const RenderOptions &options)
{
    std::string output = options.output;
    if (output.empty()) {
        if (options.input == "-")
            return fail(kUsage, "reading standard input needs -o OUTPUT (or -o - for PNM)");
        output = defaultOutput(options.input);
    }
    const Format format = output == "-" ? Format::Pnm : formatOf(output);
    if (format == Format::Unknown)
        return fail(kUsage, "cannot tell the image format of " + output +
                                ": use .png, .pbm, .pgm, .ppm, .jpg or .tif");
    if (options.quality != 0 && format != Format::Jpeg)
        return fail(kUsage, "--quality is for JPEG output (.jpg or .jpeg), not " + output);
    const int quality = options.quality != 0 ? options.quality : kJpegQuality;
    if (format == Format::Pbm && options.kind == ImageKind::Color)
        return fail(kUsage, "a .pbm file holds binary images: drop --color or use .png or .ppm");

    Input input(options.input);
    if (!openOrReport(input)) return kBadInput;
    signed char outside = 0;
    Image *im = render(input, options, format, outside);
    if (im == nullptr) return kBadInput;

    int status;
    if (output == "-") {
        status = writeImage(im, format, quality, options.threads, stdout) == 0 &&
                         std::fflush(stdout) == 0
                     ? kOk
                     : fail(kBadInput, "cannot write the image to standard output");
    } else {
        status = writeFile(im, format, quality, options.threads, output, options.fileMode);
    }
    im_Free_(im, im->header->type);
    if (status == kOk && outside)
        warn("some elements of " + input.name() + " fell outside the image");
    return status;
}

} // namespace

int runRender(const RenderOptions &options)
{
    try {
        return renderOne(options);
    } catch (const std::bad_alloc &) {
        return fail(kBadInput, options.input + ": out of memory");
    }
}

int runRenderAll(const RenderOptions &options, const std::vector<std::string> &inputs, int jobs)
{
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t k = next++; k < inputs.size(); k = next++) {
            RenderOptions mine = options;
            mine.input = inputs[k];
            mine.threads = 1; // the inputs share the threads: each is drawn and written by one
            if (runRender(mine) != kOk) failed = true;
        }
    };
    std::vector<std::thread> helpers;
    for (int j = 1; j < jobs && static_cast<size_t>(j) < inputs.size(); j++) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception &) {
            break; // fewer helpers; this thread takes the rest
        }
    }
    work();
    for (auto &t : helpers) t.join();
    return failed ? kBadInput : kOk;
}

} // namespace cli
