// The point-list text format: the header (through the header-token reader), the comment
// block and one line per element; loading and saving whole lists.
#include "pointlist/mrk.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/check.h"
#include "platform/magic.h"

// Element lines are read in pieces of at most LINE_SIZE - 1 bytes, line feed included.
static const int LINE_SIZE = 300;

// The element reader's buffer, one per thread: each call fills and parses it, nothing in
// it outlives the call.
static thread_local char line[LINE_SIZE];

// The magic word of the last header this thread read; kept and reused for the thread's
// life.
namespace {
struct MagicWord {
    String word = nullptr;
    ~MagicWord() { strFree(word); }
};
thread_local MagicWord magic;
} // namespace

// The six standard whitespace bytes, whatever the locale says.
static bool isWhite(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static const char *skipWhite(const char *p)
{
    while (isWhite(*p)) p++;
    return p;
}

// Reads into `buf` (LINE_SIZE bytes) the next piece of `fp` that is neither blank nor a
// "#" line, its leading whitespace removed; NULL at the end of input or on a read error.
// A line longer than LINE_SIZE - 1 bytes comes as several pieces.
static char *readElemLine(char *buf, FILE *fp)
{
    for (;;) {
        if (std::fgets(buf, LINE_SIZE, fp) == nullptr) return nullptr;
        const char *start = skipWhite(buf);
        std::memmove(buf, start, std::strlen(start) + 1);
        if (buf[0] != '\0' && buf[0] != '#') return buf;
    }
}

// A coordinate as "%f" reads it, after optional whitespace. False when there is no
// number, or when it is not a finite float (infinity, NaN, out of range): such values
// draw nothing sensible and overflow the renderer's arithmetic.
static bool readCoord(const char **p, float *value)
{
    char *end;
    float v = std::strtof(*p, &end);
    if (end == *p || !std::isfinite(v)) return false;
    *value = v;
    *p = end;
    return true;
}

static int kindOfLetter(char c)
{
    switch (c) {
    case 'p': case 'P': return ELEM_POINT;
    case 'l': case 'L': return ELEM_LINE;
    case 'e': case 'E': return ELEM_ELLIPSE;
    case 'f': case 'F': return ELEM_FILL;
    default: return 0;
    }
}

// The fields of one element line.
struct ElemFields {
    unsigned char kind;
    unsigned char rgb[3];
    float size, x1, y1, x2, y2;
};

// Parses an element line. False for an unknown letter, too few coordinates, a missing
// colour in a colour list, or a size or coordinate that is not a finite float.
static bool parseElemLine(const char *text, bool isColor, ElemFields *f)
{
    char *end;
    double size = std::strtod(text, &end);
    const char *p = end;
    // Narrowed only when it fits; such values draw nothing sensible anyway.
    if (!std::isfinite(size) || std::fabs(size) > FLT_MAX) return false;
    f->size = static_cast<float>(size);
    f->x2 = 0.0f;
    f->y2 = 0.0f;
    unsigned long colour = 0xFFFFFF;

    p = skipWhite(p);
    f->kind = static_cast<unsigned char>(kindOfLetter(*p));
    if (f->kind == 0) return false;
    p++;
    if (!readCoord(&p, &f->x1) || !readCoord(&p, &f->y1)) return false;
    if (f->kind == ELEM_LINE || f->kind == ELEM_ELLIPSE) {
        if (!readCoord(&p, &f->x2) || !readCoord(&p, &f->y2)) return false;
    }
    if (isColor) {
        // "%li" syntax (decimal, 0 octal, 0x hexadecimal, signed), with strtol's defined
        // clamping on overflow.
        long value = std::strtol(p, &end, 0);
        if (end == p) return false;
        colour = static_cast<unsigned long>(value);
    }
    f->rgb[0] = static_cast<unsigned char>(colour >> 16 & 0xFF);
    f->rgb[1] = static_cast<unsigned char>(colour >> 8 & 0xFF);
    f->rgb[2] = static_cast<unsigned char>(colour & 0xFF);
    return true;
}

PointListElem mrkGetElem(PointListElem elem, unsigned char isColor, FILE *fp,
                         unsigned char *error)
{
    PK_ASSERT(fp != (FILE *) NULL);
    *error = 0;
    if (readElemLine(line, fp) == nullptr) {
        // A read error is no end of input: the caller must not take what it has for all.
        if (std::ferror(fp)) *error = 1;
        return nullptr;
    }
    ElemFields f;
    if (!parseElemLine(line, isColor != 0, &f)) {
        *error = 1;
        return nullptr;
    }
    if (elem == nullptr) {
        elem = mrkNewElem(f.kind, f.rgb, f.size, f.x1, f.y1, f.x2, f.y2);
    } else if (mrkSetElem(elem, f.kind, f.rgb, f.size, f.x1, f.y1, f.x2, f.y2) != 0) {
        elem = nullptr;
    }
    if (elem == nullptr) *error = 1;
    return elem;
}

int mrkReadHeader(FILE *fp, unsigned char *isColor, float *xbase, float *ybase,
                  float *width, float *height, String *comment)
{
    if (magicStart() != 0) return -1;
    if (magicGetString(fp, &magic.word) != 0) return -1;
    const char *word = strGet(magic.word);
    bool color = std::strcmp(word, "CMRK") == 0;
    if (!color && std::strcmp(word, "MRK") != 0) return -1;
    if (magicGetFloat(fp, xbase) != 0) return -1;
    if (magicGetFloat(fp, ybase) != 0) return -1;
    if (magicGetFloat(fp, width) != 0) return -1;
    if (magicGetFloat(fp, height) != 0) return -1;
    *isColor = color ? 1 : 0;
    if (comment != nullptr) *comment = magicComment();
    return 0;
}

PointList mrkLoadF(FILE *fp)
{
    PK_ASSERT(fp != (FILE *) NULL);
    String comment = nullptr;
    unsigned char isColor;
    float xbase, ybase, width, height;
    if (mrkReadHeader(fp, &isColor, &xbase, &ybase, &width, &height, &comment) != 0) {
        return nullptr;
    }
    PointList mrk = mrkNew(isColor, xbase, ybase, width, height, comment);
    if (mrk == nullptr) {
        strFree(comment);
        return nullptr;
    }
    for (;;) {
        unsigned char error;
        PointListElem elem = mrkGetElem(nullptr, isColor, fp, &error);
        if (elem == nullptr) {
            if (error == 0) return mrk;
            mrkFree(mrk);
            return nullptr;
        }
        // Appended here rather than through mrkAddElem, which cannot report a missing
        // node: a load that drops an element must fail.
        if (liAdd(mrk->elems, elem) == NULLLISTNODE) {
            mrkFreeElem(elem);
            mrkFree(mrk);
            return nullptr;
        }
    }
}

PointList mrkLoad(const char *path)
{
    FILE *fp = path != nullptr ? std::fopen(path, "r") : stdin;
    if (fp == nullptr) return nullptr;
    PointList mrk = mrkLoadF(fp);
    if (path != nullptr && std::fclose(fp) != 0 && mrk != nullptr) {
        mrkFree(mrk);
        return nullptr;
    }
    return mrk;
}

// Writes `text` as the comment block: "#", the text with a "#" after every line break not
// already followed by one, then two line feeds. False at the first failed write.
static bool writeComment(FILE *fp, const char *text)
{
    if (std::putc('#', fp) == EOF) return false;
    for (const char *p = text; *p != '\0'; p++) {
        if (std::putc(*p, fp) == EOF) return false;
        if ((*p == '\n' || *p == '\r') && p[1] != '#') {
            if (std::putc('#', fp) == EOF) return false;
        }
    }
    return std::putc('\n', fp) != EOF && std::putc('\n', fp) != EOF;
}

// Writes a width or height with "%f". A positive extent below 0.0000005 prints there as
// 0.000000, which no loader accepts; it is written with enough digits to read back as
// itself, so that every list that can be made can be saved and loaded again.
static int writeExtent(FILE *fp, float value, const char *after)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    if (value > 0 && !(std::strtod(text, nullptr) > 0)) {
        return std::fprintf(fp, "%.9g%s", value, after);
    }
    return std::fprintf(fp, "%s%s", text, after);
}

int mrkWriteHeader(FILE *fp, unsigned char isColor, float xbase, float ybase,
                   float width, float height, String comment)
{
    if (fp == nullptr) return -1;
    if (std::fprintf(fp, "%sMRK %f %f ", isColor ? "C" : "", xbase, ybase) < 0 ||
        writeExtent(fp, width, " ") < 0 || writeExtent(fp, height, "\n\n") < 0) {
        return -1;
    }
    return writeComment(fp, strGet(comment)) ? 0 : -1;
}

int mrkPutElem(PointListElem elem, unsigned char isColor, FILE *fp)
{
    if (elem->kind < ELEM_POINT || elem->kind > ELEM_FILL) return -1;
    if (elem->size != 0 && std::fprintf(fp, "%f", elem->size) < 0) return -1;
    int n;
    switch (elem->kind) {
    case ELEM_POINT: n = std::fprintf(fp, "p\t%f %f", elem->x1, elem->y1); break;
    case ELEM_LINE:
        n = std::fprintf(fp, "l\t%f %f %f %f", elem->x1, elem->y1, elem->x2, elem->y2);
        break;
    case ELEM_ELLIPSE:
        n = std::fprintf(fp, "e\t%f %f %f %f", elem->x1, elem->y1, elem->x2, elem->y2);
        break;
    default: n = std::fprintf(fp, "f\t%f %f", elem->x1, elem->y1); break;
    }
    if (n < 0) return -1;
    if (isColor) {
        unsigned colour = elem->red * 65536u + elem->green * 256u + elem->blue;
        n = std::fprintf(fp, "\t0x%6.6x\n", colour);
    } else {
        n = std::fprintf(fp, "\n");
    }
    return n < 0 ? -1 : 0;
}

int mrkSaveF(PointList mrk, FILE *fp)
{
    PK_ASSERT(mrk != (PointList) NULL);
    PK_ASSERT(fp != (FILE *) NULL);
    if (mrkWriteHeader(fp, mrk->isColor, mrk->xbase, mrk->ybase, mrk->width, mrk->height,
                       mrk->comment) != 0) {
        return -1;
    }
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        if (mrkPutElem(static_cast<PointListElem>(liGet(ln)), mrk->isColor, fp) != 0) return -1;
    }
    return 0;
}

int mrkSave(PointList mrk, const char *path)
{
    PK_ASSERT(mrk != (PointList) NULL);
    FILE *fp = path != nullptr ? std::fopen(path, "w") : stdout;
    if (fp == nullptr) return -1;
    int result = mrkSaveF(mrk, fp);
    if (path != nullptr && std::fclose(fp) != 0) result = -1;
    return result;
}
