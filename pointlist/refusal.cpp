// Telling why an element line was refused: the reader's steps again, each with its reason.
#include "pointlist/refusal_private.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace mrkpriv {

namespace {

// Printable characters come back in quotes; any other comes back as a two-digit hex escape, so a
// tab becomes \x09.
std::string printable(char c)
{
    if (std::isprint(static_cast<unsigned char>(c))) return std::string("'") + c + "'";
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
    return hex;
}

} // namespace

std::string whyElementRefused(const std::string &piece, bool isColor)
{
    const char *p = piece.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    char *end;
    const double size = std::strtod(p, &end);
    // A finite size above FLT_MAX, such as 1e39, is refused as well, because it could not be held
    // as a float.
    if (!std::isfinite(size) || std::fabs(size) > FLT_MAX)
        return "the pen size is not a finite number";
    p = end;
    while (std::isspace(static_cast<unsigned char>(*p))) p++;
    // Lowercasing lets 'L' and 'l' both pick a line.
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    int needed;
    const char *kind;
    switch (letter) {
    case 'p': needed = 2; kind = "a point"; break;
    case 'f': needed = 2; kind = "a fill"; break;
    case 'l': needed = 4; kind = "a line"; break;
    case 'e': needed = 4; kind = "an ellipse"; break;
    default:
        // If the piece ends or a newline follows the size, the element letter is missing rather
        // than wrong.
        if (*p == '\0' || *p == '\n') return "a size without an element letter (p, l, e or f)";
        return "unknown element letter " + printable(*p) + " (expected p, l, e or f)";
    }
    p++;
    int found = 0;
    // Reads up to `needed` floats and stops at the first that strtof cannot read, so "1 l 0 0 5"
    // reports 3 of 4 found.
    for (; found < needed; found++) {
        const float v = std::strtof(p, &end);
        if (end == p) break;
        if (!std::isfinite(v))
            return "a coordinate of " + std::string(kind) + " is not a finite number";
        p = end;
    }
    if (found < needed)
        return "too few coordinates for " + std::string(kind) + " (needs " +
               std::to_string(needed) + ", found " + std::to_string(found) + ")";
    if (isColor) {
        (void)std::strtol(p, &end, 0);
        if (end == p)
            return "no colour after the coordinates (a colour list needs one, such as 0xff8000)";
    }
    return "";
}

} // namespace mrkpriv
