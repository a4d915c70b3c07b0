#include "cli_input.h"

#include <cerrno>
#include <cstring>

#include "platform/magic.h"
#include "strings/textbuf.h"

namespace cli {

Input::Input(const std::string &path)
{
    if (path == "-") {
        fp_ = stdin;
        name_ = "(standard input)";
        return;
    }
    name_ = path;
    fp_ = std::fopen(path.c_str(), "r");
    error_ = errno;
    owned_ = fp_ != nullptr;
}

Input::~Input()
{
    if (owned_) std::fclose(fp_);
}

int fail(int status, const std::string &message)
{
    std::fprintf(stderr, "pointkit: %s\n", message.c_str());
    return status;
}

std::string errorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, in `buffer` or in a string of its own.
    return strerror_r(error, buffer, sizeof buffer);
}

void warn(const std::string &message)
{
    std::fprintf(stderr, "pointkit: warning: %s\n", message.c_str());
}

bool readMagicWord(FILE *fp, std::string &word)
{
    String magic = nullptr;
    const bool read = magicStart() == 0 && magicGetString(fp, &magic) == 0;
    word = read ? strGet(magic) : "";
    strFree(magic);
    return word == "MRK" || word == "CMRK";
}

bool openOrReport(const Input &input)
{
    if (input.ok()) return true;
    fail(kBadInput, "cannot open " + input.name() + ": " + errorText(input.openError()));
    return false;
}

bool looksLikePicture(FILE *fp)
{
    const int c = std::getc(fp);
    if (c == EOF) return false;
    if (c != 'M') {
        std::ungetc(c, fp);
        return c == 0x89 || c == 'P' || c == 0xFF || c == 'I';
    }
    // "MM" starts a big-endian TIFF, "MRK" a plain list: the second byte tells. Both go
    // back into the stream; the C library here takes back the bytes it has just handed
    // out, as they are still in its buffer.
    const int next = std::getc(fp);
    if (next != EOF) std::ungetc(next, fp);
    std::ungetc(c, fp);
    return next == 'M';
}

const char *pictureFormat(int first)
{
    switch (first) {
    case 0x89: return "PNG";
    case 'P': return "PNM";
    case 0xFF: return "JPEG";
    default: return "TIFF";
    }
}

Image *readPicture(FILE *fp, size_t maxPixels, const unsigned char *background)
{
    const int c = std::getc(fp);
    if (c != EOF) std::ungetc(c, fp);
    if (c == 0x89) return imReadPngF(fp, maxPixels, background);
    if (c == 0xFF) return imReadJpegF(fp, maxPixels);
    if (c == 'I' || c == 'M') return imReadTiffF(fp, maxPixels, background);
    return imReadPnmF(fp, maxPixels);
}

} // namespace cli
