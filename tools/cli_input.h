// What the commands of the `pointkit` program share: opening inputs, reporting failures,
// and the exit statuses.
#ifndef POINTKIT_TOOLS_CLI_INPUT_H
#define POINTKIT_TOOLS_CLI_INPUT_H

#include <cstdio>
#include <string>

#include "platform/image.h"

namespace cli {

enum Status { kOk = 0, kBadInput = 1, kUsage = 2 };

// An input stream: a named file, or the standard input for "-". Closes what it opened.
class Input {
public:
    explicit Input(const std::string &path);
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;

    FILE *stream() const { return fp_; }
    bool ok() const { return fp_ != nullptr; }
    // The name used in messages: the path, or "(standard input)".
    const std::string &name() const { return name_; }
    // The errno of a failed open.
    int openError() const { return error_; }

private:
    FILE *fp_ = nullptr;
    int error_ = 0;
    bool owned_ = false;
    std::string name_;
};

// Prints "pointkit: <message>" on the standard error stream and returns `status`.
int fail(int status, const std::string &message);

// The text of the error number `error`; safe from several threads, unlike strerror.
std::string errorText(int error);

// Prints "pointkit: warning: <message>" on the standard error stream.
void warn(const std::string &message);

// Starts a header and reads its first token, the magic word, into `word` ("" when there
// is none); true when it is "MRK" or "CMRK".
bool readMagicWord(FILE *fp, std::string &word);

// True when `input` is open; otherwise reports why it is not and returns false.
bool openOrReport(const Input &input);

// Whether `fp` starts as a picture does (the first byte of a PNG or JPEG signature, a PNM
// "P", a TIFF "II" or "MM"); the bytes looked at stay to be read.
bool looksLikePicture(FILE *fp);

// The format a picture starting with `first` is read as: "PNG", "PNM", "JPEG" or "TIFF".
const char *pictureFormat(int first);

// Reads a PNG, PNM, JPEG or TIFF picture from `fp`, as imRead tells them apart; NULL with
// the reason in imReadError().
Image *readPicture(FILE *fp, size_t maxPixels, const unsigned char *background);

} // namespace cli

#endif
