// `pointkit render`: reads the magic word itself and hands the stream to the library's
// streaming renderer, so memory follows the image size, not the number of elements. The
// image goes to a temporary file beside the output that is renamed over it only once it
// is complete: a failed run leaves no file behind.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli_input.h"
#include "commands.h"
#include "platform/image.h"
#include "pointlist/mrk.h"

namespace cli {
namespace {

// Pnm: the PNM type that matches the image (standard output).
enum class Format { Png, Pbm, Pgm, Ppm, Pnm, Unknown };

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

// Writes `im` in `format`; a PGM, or a PPM of a binary image, goes through a conversion.
int writeImage(const Image *im, Format format, FILE *fp)
{
    if (format == Format::Png) return imWritePngF(im, fp);
    unsigned short type = im->header->type;
    if (format == Format::Pgm) type = IMAGE_GRAY;
    if (format == Format::Ppm) type = IMAGE_COLOR;
    if (type == im->header->type) return imWritePnmF(im, fp);
    Image *copy = converted(im, type);
    const int result = copy == nullptr ? -1 : imWritePnmF(copy, fp);
    if (copy != nullptr) im_Free_(copy, type);
    return result;
}

// Writes `im` to `path` through a temporary file renamed into place.
int writeFile(Image *im, Format format, const std::string &path)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return fail(kBadInput, "cannot write " + path + ": " + std::strerror(errno));
    FILE *fp = fdopen(fd, "wb");
    bool ok = fp != nullptr && writeImage(im, format, fp) == 0;
    if (fp != nullptr) ok = (std::fclose(fp) == 0) && ok;
    else close(fd);
    if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return kOk;
    const int error = errno;
    std::remove(temp.c_str());
    return fail(kBadInput, "cannot write " + path + (error ? std::string(": ") + std::strerror(error) : ""));
}

// Reads the magic word; false (after reporting) when the input is no point list.
bool readMagic(const Input &input, signed char &isColor)
{
    std::string word;
    if (readMagicWord(input.stream(), word)) {
        isColor = word == "CMRK";
        return true;
    }
    fail(kBadInput, input.name() + ": not a point list (it must start with MRK or CMRK)");
    return false;
}

} // namespace

int runRender(const RenderOptions &options)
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
                                ": use .png, .pbm, .pgm or .ppm");
    if (format == Format::Pbm && options.kind == ImageKind::Color)
        return fail(kUsage, "a .pbm file holds binary images: drop --color or use .png or .ppm");

    Input input(options.input);
    if (!openOrReport(input)) return kBadInput;
    signed char isColor = 0;
    if (!readMagic(input, isColor)) return kBadInput;

    unsigned short type = isColor && format != Format::Pbm ? IMAGE_COLOR : IMAGE_BINARY;
    if (options.kind == ImageKind::Binary) type = IMAGE_BINARY;
    if (options.kind == ImageKind::Color) type = IMAGE_COLOR;
    signed char outside = 0;
    Image *im = mrkLoadAndRender(input.stream(), isColor, type, options.sx, options.sy,
                                 options.background, &outside);
    if (im == nullptr)
        return fail(kBadInput, input.name() + ": cannot render: malformed header or element "
                               "line, or an image too large (`pointkit check` tells more)");

    int status;
    if (output == "-") {
        status = writeImage(im, format, stdout) == 0 && std::fflush(stdout) == 0
                     ? kOk
                     : fail(kBadInput, "cannot write the image to standard output");
    } else {
        status = writeFile(im, format, output);
    }
    im_Free_(im, im->header->type);
    if (status == kOk && outside)
        warn("some elements of " + input.name() + " fell outside the image");
    return status;
}

} // namespace cli
