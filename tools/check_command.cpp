// `pointkit check`: reads a whole list with the library's own readers and names the first
// line they refuse. The input is held in memory so that every line can be numbered: the
// header through its byte offset, each element line by feeding it to the element reader
// on its own.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_input.h"
#include "commands.h"
#include "platform/magic.h"
#include "pointlist/mrk.h"

namespace cli {
namespace {

// The element reader takes at most this many characters of a line at a time.
constexpr size_t kPiece = 299;

bool readAll(FILE *fp, std::string &data)
{
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, fp)) > 0) data.append(buffer, n);
    return !std::ferror(fp);
}

// The 1-based number of the line holding byte `offset` of `data`.
long lineAt(const std::string &data, size_t offset)
{
    offset = std::min(offset, data.size());
    return 1 + std::count(data.begin(), data.begin() + static_cast<long>(offset), '\n');
}

std::string printable(char c)
{
    if (std::isprint(static_cast<unsigned char>(c))) return std::string("'") + c + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    return hex;
}

// Says why the element reader refused `piece`, following the reader's own steps.
std::string whyRefused(const std::string &piece, bool isColor)
{
    const char *p = piece.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    char *end;
    (void)std::strtod(p, &end);
    p = end;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    int needed;
    const char *kind;
    switch (letter) {
    case 'p': needed = 2; kind = "a point"; break;
    case 'f': needed = 2; kind = "a fill"; break;
    case 'l': needed = 4; kind = "a line"; break;
    case 'e': needed = 4; kind = "an ellipse"; break;
    default:
        if (*p == '\0' || *p == '\n') return "a size without an element letter (p, l, e or f)";
        return "unknown element letter " + printable(*p) + " (expected p, l, e or f)";
    }
    float c[4];
    int used = 0;
    const int found = needed == 2 ? std::sscanf(p + 1, "%f %f%n", &c[0], &c[1], &used)
                                  : std::sscanf(p + 1, "%f %f %f %f%n", &c[0], &c[1], &c[2],
                                                &c[3], &used);
    if (found < needed)
        return "too few coordinates for " + std::string(kind) + " (needs " +
               std::to_string(needed) + ", found " + std::to_string(std::max(found, 0)) + ")";
    long colour;
    if (isColor && std::sscanf(p + 1 + used, "%li", &colour) < 1)
        return "no colour after the coordinates (a colour list needs one, such as 0xff8000)";
    return "the element could not be stored (out of memory)";
}

// Feeds `piece` alone to the element reader; true when it reads or skips it.
bool pieceReads(const std::string &piece, unsigned char isColor)
{
    FILE *fp = fmemopen(const_cast<char *>(piece.data()), piece.size(), "r");
    if (fp == nullptr) return false;
    PointListElemRec elem{};
    unsigned char error = 0;
    (void)mrkGetElem(&elem, isColor, fp, &error);
    std::fclose(fp);
    return error == 0;
}

const char *const kHeaderNames[] = {"xbase", "ybase", "width", "height"};

// Reads the header of `data` through `fp`; on failure prints where and why.
bool checkHeader(const std::string &name, const std::string &data, FILE *fp,
                 unsigned char &isColor)
{
    // Reports `why` at byte `at` of the input, by default where reading stands now.
    auto refuse = [&](const std::string &why, long at = -1) {
        if (at < 0) at = std::ftell(fp);
        fail(kBadInput, name + ":" + std::to_string(lineAt(data, at < 0 ? 0 : at)) + ": " + why);
        return false;
    };
    std::string word;
    if (!readMagicWord(fp, word)) {
        if (word.empty()) return refuse("no header: the file must start with MRK or CMRK");
        return refuse("'" + word + "' is not a point-list header (expected MRK or CMRK)");
    }
    isColor = word == "CMRK";
    float values[4];
    long after[4]; // where each number ends, to name its line
    for (int i = 0; i < 4; i++) {
        if (magicGetFloat(fp, &values[i]) != 0)
            return refuse(std::string("the header's ") + kHeaderNames[i] +
                          " is missing or not a number");
        after[i] = std::ftell(fp) - 1;
    }
    strFree(magicComment());
    if (!(values[2] > 0)) return refuse("the header's width must be greater than 0", after[2]);
    if (!(values[3] > 0)) return refuse("the header's height must be greater than 0", after[3]);
    return true;
}

} // namespace

int runCheck(const std::string &path)
{
    Input input(path);
    if (!openOrReport(input)) return kBadInput;
    std::string data;
    if (!readAll(input.stream(), data)) return fail(kBadInput, "cannot read " + input.name());
    if (data.empty()) return fail(kBadInput, input.name() + ":1: empty file: no header");

    FILE *fp = fmemopen(data.data(), data.size(), "r");
    if (fp == nullptr) return fail(kBadInput, "out of memory reading " + input.name());
    unsigned char isColor = 0;
    const bool headerOk = checkHeader(input.name(), data, fp, isColor);
    const long bodyStart = std::ftell(fp);
    std::fclose(fp);
    if (!headerOk) return kBadInput;

    size_t start = bodyStart < 0 ? data.size() : static_cast<size_t>(bodyStart);
    long line = lineAt(data, start);
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        end = end == std::string::npos ? data.size() : end + 1;
        // A long line reaches the reader in pieces, each read as a line of its own.
        for (size_t at = start; at < end; at += kPiece) {
            const std::string piece = data.substr(at, std::min(kPiece, end - at));
            if (pieceReads(piece, isColor)) continue;
            std::string why = whyRefused(piece, isColor);
            if (end - start > kPiece) why += " (in a line longer than 299 characters, read in pieces)";
            return fail(kBadInput, input.name() + ":" + std::to_string(line) + ": " + why);
        }
        start = end;
        line++;
    }
    return kOk;
}

} // namespace cli
