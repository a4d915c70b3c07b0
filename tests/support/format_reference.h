// A plain reader and writer of point-list element lines, written straight on the C
// library (fgets, strtod, strtof, strtol, fprintf) as the format defines them. The library's
// own reader and writer must agree with them bit for bit and byte for byte; tests and the
// differential load fuzzer compare the two. They read and write in the process's locale,
// so they are used under the "C" locale.
#ifndef POINTKIT_TESTS_SUPPORT_FORMAT_REFERENCE_H
#define POINTKIT_TESTS_SUPPORT_FORMAT_REFERENCE_H

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pointlist/mrk.h"

namespace reference {

// What an element line reads as; `ok` false for a malformed line.
struct Elem {
    bool ok = false;
    unsigned char kind = 0;
    unsigned char rgb[3] = {0, 0, 0};
    float size = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

inline bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next piece of at most 299 bytes that is neither blank nor part of a "#" line (all
// the pieces of a longer one are skipped), its leading whitespace removed, in `buf` (300
// bytes); false at the end of input.
inline bool readLine(char *buf, FILE *fp)
{
    bool inComment = false; // the rest of a "#" line follows
    for (;;) {
        std::memset(buf, 'x', 300); // the NUL after the bytes read is then the last one
        if (std::fgets(buf, 300, fp) == nullptr) return false;
        size_t read = 299;
        while (buf[read] != '\0') read--;
        const bool lineEnds = read < 299 || buf[read - 1] == '\n'; // NUL bytes do not end it
        if (inComment) {
            inComment = !lineEnds;
            continue;
        }
        const char *start = buf;
        while (isWhite(*start)) start++;
        std::memmove(buf, start, std::strlen(start) + 1);
        if (buf[0] == '#') inComment = !lineEnds;
        else if (buf[0] != '\0') return true;
    }
}

inline bool readCoord(const char **p, float *value)
{
    char *end;
    float v = std::strtof(*p, &end);
    if (end == *p || !std::isfinite(v)) return false;
    *value = v;
    *p = end;
    return true;
}

// Parses one element line (the fields a new element gets, size not yet clamped at 0).
inline Elem parseLine(const char *text, bool isColor)
{
    Elem e;
    char *end;
    double size = std::strtod(text, &end);
    const char *p = end;
    if (!std::isfinite(size) || std::fabs(size) > FLT_MAX) return e;
    e.size = static_cast<float>(size);
    while (isWhite(*p)) p++;
    switch (*p) {
    case 'p': case 'P': e.kind = ELEM_POINT; break;
    case 'l': case 'L': e.kind = ELEM_LINE; break;
    case 'e': case 'E': e.kind = ELEM_ELLIPSE; break;
    case 'f': case 'F': e.kind = ELEM_FILL; break;
    default: return e;
    }
    p++;
    if (!readCoord(&p, &e.x1) || !readCoord(&p, &e.y1)) return e;
    if (e.kind == ELEM_LINE || e.kind == ELEM_ELLIPSE) {
        if (!readCoord(&p, &e.x2) || !readCoord(&p, &e.y2)) return e;
    }
    unsigned long colour = 0xFFFFFF;
    if (isColor) {
        long value = std::strtol(p, &end, 0);
        if (end == p) return e;
        colour = static_cast<unsigned long>(value);
    }
    e.rgb[0] = static_cast<unsigned char>(colour >> 16 & 0xFF);
    e.rgb[1] = static_cast<unsigned char>(colour >> 8 & 0xFF);
    e.rgb[2] = static_cast<unsigned char>(colour & 0xFF);
    e.ok = true;
    return e;
}

// Whether a new element made by the library's reader holds exactly what `want` says:
// kind, colour and the bits of every float (a negative size is stored as 0).
inline bool sameElem(PointListElem got, const Elem &want)
{
    float size = want.size < 0 ? 0.0f : want.size;
    return got->kind == want.kind && got->red == want.rgb[0] && got->green == want.rgb[1] &&
           got->blue == want.rgb[2] && std::memcmp(&got->size, &size, sizeof size) == 0 &&
           std::memcmp(&got->x1, &want.x1, sizeof(float)) == 0 &&
           std::memcmp(&got->y1, &want.y1, sizeof(float)) == 0 &&
           std::memcmp(&got->x2, &want.x2, sizeof(float)) == 0 &&
           std::memcmp(&got->y2, &want.y2, sizeof(float)) == 0;
}

// One element line as fprintf writes it; false for a kind outside 1 to 4.
inline bool putElem(PointListElem elem, unsigned char isColor, FILE *fp)
{
    if (elem->kind < ELEM_POINT || elem->kind > ELEM_FILL) return false;
    if (elem->size != 0) std::fprintf(fp, "%f", elem->size);
    switch (elem->kind) {
    case ELEM_POINT: std::fprintf(fp, "p\t%f %f", elem->x1, elem->y1); break;
    case ELEM_LINE: std::fprintf(fp, "l\t%f %f %f %f", elem->x1, elem->y1, elem->x2, elem->y2); break;
    case ELEM_ELLIPSE: std::fprintf(fp, "e\t%f %f %f %f", elem->x1, elem->y1, elem->x2, elem->y2); break;
    default: std::fprintf(fp, "f\t%f %f", elem->x1, elem->y1); break;
    }
    if (isColor) {
        std::fprintf(fp, "\t0x%6.6x\n", elem->red * 65536u + elem->green * 256u + elem->blue);
    } else {
        std::fprintf(fp, "\n");
    }
    return true;
}

// A width or height as the header writes it: "%f", or "%.9g" for a positive extent that
// "%f" shows as 0.000000.
inline void putExtent(FILE *fp, float value, const char *after)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    if (value > 0 && !(std::strtod(text, nullptr) > 0)) {
        std::fprintf(fp, "%.9g%s", value, after);
    } else {
        std::fprintf(fp, "%s%s", text, after);
    }
}

// The whole list as fprintf and putc write it: header, comment block, element lines.
inline std::string saved(PointList mrk)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    if (fp == nullptr) std::abort();
    std::fprintf(fp, "%sMRK %f %f ", mrk->isColor ? "C" : "", mrk->xbase, mrk->ybase);
    putExtent(fp, mrk->width, " ");
    putExtent(fp, mrk->height, "\n\n");
    std::putc('#', fp);
    for (const char *p = strGet(mrk->comment); *p != '\0'; p++) {
        std::putc(*p, fp);
        if ((*p == '\n' || *p == '\r') && p[1] != '#') std::putc('#', fp);
    }
    std::putc('\n', fp);
    std::putc('\n', fp);
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        if (!putElem(static_cast<PointListElem>(liGet(ln)), mrk->isColor, fp)) break;
    }
    std::fclose(fp);
    std::string out(buf, size);
    std::free(buf);
    return out;
}

} // namespace reference

#endif
