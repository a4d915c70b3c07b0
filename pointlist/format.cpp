// The point-list text format: the header (through the header-token reader), the comment
// block and one line per element; loading and saving whole lists.
#include "pointlist/mrk.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <locale.h>
#ifdef __GLIBC__
#include <sys/single_threaded.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define POINTKIT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define POINTKIT_TSAN 1
#endif
#endif
#ifdef POINTKIT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

#include "platform/check.h"
#include "platform/magic.h"
#include "platform/thread_record_private.h"

#ifdef POINTKIT_HAVE_FAST_FLOAT
#include <fast_float/fast_float.h>
#endif

// Element lines are read in pieces of at most LINE_SIZE - 1 bytes, line feed included.
static const int LINE_SIZE = 300;

// The magic word of the last header this thread read; kept and reused for the thread's
// life (a per-thread record).
namespace {
struct MagicWord {
    String word = nullptr;
    ~MagicWord() { strFree(word); }
};
using MyMagicWord = threadrec::ThreadRecord<MagicWord>;
} // namespace

// The six standard whitespace bytes, whatever the locale says.
static bool isWhite(char c)
{
    // ' ', or one of '\t', '\n', '\v', '\f', '\r' (9 to 13).
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

[[gnu::always_inline]] static inline const char *skipWhite(const char *p, const char *end)
{
    while (p != end && isWhite(*p)) p++;
    return p;
}

// Files hold numbers in the "C" locale's form whatever locale the caller set. The rare
// forms the fast parsers do not take are read by the C library under this locale object,
// which glibc hands out without allocating; NULL only where the C library cannot make it.
static locale_t cLocale()
{
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

// An element line: `text` its first byte that is no whitespace, `end` one past its last.
// The text is not NUL-terminated: it may lie in the stream's own buffer, followed by the
// next line. A NUL byte in it ends every field read there, as the end of a string would.
struct LineText {
    const char *text;
    const char *end;
};

// Whether the piece `text` (whitespace skipped) is an element line: neither blank nor "#".
static bool isElemText(const char *text, const char *end)
{
    return text != end && *text != '\0' && *text != '#';
}

// Whether a piece read is to be passed over: a blank one, a "#" one, or the rest of a
// "#" line longer than a piece (`inComment` says that such a line goes on past the piece
// before; it is kept up to date). `lineEnds()`: whether the piece ends its line (a NUL
// byte in it does not).
template <class LineEnds>
static bool passedOver(const char *start, const char *end, bool *inComment, LineEnds lineEnds)
{
    if (*inComment) {
        *inComment = !lineEnds();
        return true;
    }
    if (isElemText(start, end)) return false;
    *inComment = start != end && *start == '#' && !lineEnds();
    return true;
}

// Reads the next piece of `fp` that is neither blank nor a "#" line into `buf`
// (LINE_SIZE bytes) with fgets; false at the end of input or on a read error. A line
// longer than LINE_SIZE - 1 bytes comes as several pieces; those of a "#" line are all
// passed over (`inComment` as for passedOver).
static bool fgetsElemLine(char *buf, FILE *fp, LineText *out, bool *inComment)
{
    for (;;) {
        // Filled first, so that the NUL fgets puts after the bytes it read is the last one.
        std::memset(buf, 'x', LINE_SIZE);
        if (std::fgets(buf, LINE_SIZE, fp) == nullptr) return false;
        // fgets' text ends at the first NUL byte, wherever the piece ended.
        const char *end = buf + std::strlen(buf);
        const char *start = skipWhite(buf, end);
        auto lineEnds = [&] {
            size_t read = LINE_SIZE - 1;
            while (buf[read] != '\0') read--;
            return read < size_t(LINE_SIZE - 1) || buf[read - 1] == '\n';
        };
        if (!passedOver(start, end, inComment, lineEnds)) {
            *out = {start, end};
            return true;
        }
    }
}

#ifdef __GLIBC__
// The next piece of `fp` as fgets would read it, taken where it lies in the stream's
// buffer and consumed there, as the getc_unlocked macro of <stdio.h> consumes bytes; false
// when that buffer does not hold a whole piece (the line goes on past it, or the input
// ends without a line feed), and nothing is consumed then. The caller holds the lock.
static bool bufferedPiece(FILE *fp, const char **piece, const char **pieceEnd)
{
    const char *p = fp->_IO_read_ptr;
    if (p >= fp->_IO_read_end) return false;
    const size_t held = static_cast<size_t>(fp->_IO_read_end - p);
    const size_t most = held < LINE_SIZE - 1 ? held : LINE_SIZE - 1;
    const char *lf = static_cast<const char *>(std::memchr(p, '\n', most));
    const char *end;
    if (lf != nullptr) {
        end = lf + 1;
    } else if (most == LINE_SIZE - 1) {
        end = p + most;
    } else {
        return false;
    }
    fp->_IO_read_ptr += end - p;
    *piece = p;
    *pieceEnd = end;
    return true;
}
#endif

// Reads the next piece of `fp` that is neither blank nor a "#" line: in place in the
// stream's buffer where the C library allows it, else copied into `buf` (LINE_SIZE bytes).
// False at the end of input or on a read error. The text stays valid until the stream is
// next used; the stream stands right after the piece, as after fgets.
static bool readElemLine(char *buf, FILE *fp, LineText *out)
{
    bool inComment = false; // within a "#" line longer than a piece
#ifdef __GLIBC__
    const char *piece, *pieceEnd;
    while (bufferedPiece(fp, &piece, &pieceEnd)) {
        const char *start = skipWhite(piece, pieceEnd);
        auto lineEnds = [&] { return pieceEnd[-1] == '\n'; }; // else a whole piece
        if (!passedOver(start, pieceEnd, &inComment, lineEnds)) {
            *out = {start, pieceEnd};
            return true;
        }
    }
#endif
    return fgetsElemLine(buf, fp, out, &inComment);
}

// How a number at `p` (whitespace skipped) is read.
enum class NumberForm {
    NONE,   // no number can start here: an element letter, say
    PLAIN,  // an optional "-", then a digit or a "." that is not the start of "0x": the
            // decimal form the fast parser reads exactly as strtod does
    OTHER,  // "+", "inf", "nan", hexadecimal: left to the C library
};

[[gnu::always_inline]] static inline NumberForm numberForm(const char *p, const char *end)
{
    if (p == end) return NumberForm::NONE;
    if (*p == '-') {
        if (++p == end) return NumberForm::NONE;
    } else if (*p == '+') {
        return NumberForm::OTHER;
    }
    if (*p == '.') return NumberForm::PLAIN;
    if (*p >= '0' && *p <= '9') {
        const bool hex = *p == '0' && p + 1 != end && (p[1] == 'x' || p[1] == 'X');
        return hex ? NumberForm::OTHER : NumberForm::PLAIN;
    }
    switch (*p) {
    case 'i': case 'I': case 'n': case 'N': return NumberForm::OTHER;
    default: return NumberForm::NONE;
    }
}

// The decimal form, correctly rounded: fast_float where the build found it, else the
// standard library's. Both take exactly the text strtod takes for this form.
template <typename T>
static bool decimalFromChars(const char *first, const char *last, T *value, const char **after)
{
#ifdef POINTKIT_HAVE_FAST_FLOAT
    auto [stop, ec] = fast_float::from_chars(first, last, *value);
#else
    auto [stop, ec] = std::from_chars(first, last, *value);
#endif
    if (ec != std::errc()) return false;
    *after = stop;
    return true;
}

// The rest of a piece, [s, end), copied to end at a NUL: the C library's readers read up to
// one. A piece is shorter than LINE_SIZE.
namespace {
struct CText {
    char text[LINE_SIZE];
    CText(const char *s, const char *end)
    {
        const size_t n = static_cast<size_t>(end - s);
        std::memcpy(text, s, n);
        text[n] = '\0';
    }
};
} // namespace

// The C library's strtod or strtof (T double or float) on [s, end) under the "C" locale.
// False only when that locale cannot be had.
template <typename T>
static bool cLibraryReal(const char *s, const char *end, T *value, const char **after)
{
    locale_t c = cLocale();
    if (c == static_cast<locale_t>(0)) return false;
    const CText copy(s, end);
    char *stop;
    if constexpr (std::is_same_v<T, double>) {
        *value = strtod_l(copy.text, &stop, c);
    } else {
        *value = strtof_l(copy.text, &stop, c);
    }
    *after = s + (stop - copy.text);
    return true;
}

// Reads a number as strtod (T double) or strtof (T float) do in the "C" locale, leading
// whitespace included. The position of the first byte after it, or `p` when there is no
// number; *value is then untouched. False only when the "C" locale cannot be had.
template <typename T>
static bool scanReal(const char *p, const char *end, T *value, const char **after)
{
    const char *s = skipWhite(p, end);
    const NumberForm form = numberForm(s, end);
    if (form == NumberForm::NONE) {
        *after = p;
        return true;
    }
    // Out of range (where the parser reports it), or no digits at all: the C library
    // decides, as strtod would.
    if (form == NumberForm::PLAIN && decimalFromChars(s, end, value, after)) return true;
    T v;
    const char *stop;
    if (!cLibraryReal(s, end, &v, &stop)) return false;
    if (stop == s) {
        *after = p;
    } else {
        *value = v;
        *after = stop;
    }
    return true;
}

// A coordinate as "%f" reads it, after optional whitespace. False when there is no
// number, or when it is not a finite float (infinity, NaN, out of range): such values
// draw nothing sensible and overflow the renderer's arithmetic.
static bool readCoord(const char **p, const char *end, float *value)
{
    const char *after;
    float v = 0.0f;
    if (!scanReal(*p, end, &v, &after) || after == *p || !std::isfinite(v)) return false;
    *value = v;
    *p = after;
    return true;
}

// The colour as "%li" reads it (decimal, 0 octal, 0x hexadecimal, signed, with strtol's
// clamping on overflow), in the "C" locale. False when there is no integer.
static bool readColour(const char *p, const char *end, unsigned long *colour)
{
    const char *s = skipWhite(p, end);
    if (end - s > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        unsigned long value;
        auto [stop, ec] = std::from_chars(s + 2, end, value, 16);
        if (ec == std::errc() && value <= static_cast<unsigned long>(LONG_MAX)) {
            *colour = value;
            return true;
        }
    }
    locale_t c = cLocale();
    if (c == static_cast<locale_t>(0)) return false;
    const CText copy(s, end);
    char *stop;
    long value = strtol_l(copy.text, &stop, 0, c);
    if (stop == copy.text) return false;
    *colour = static_cast<unsigned long>(value);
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
static bool parseElemLine(LineText line, bool isColor, ElemFields *f)
{
    const char *p = line.text;
    const char *end = line.end;
    double size = 0.0;
    if (!scanReal(p, end, &size, &p)) return false;
    // Narrowed only when it fits; such values draw nothing sensible anyway.
    if (!std::isfinite(size) || std::fabs(size) > FLT_MAX) return false;
    f->size = static_cast<float>(size);
    f->x2 = 0.0f;
    f->y2 = 0.0f;
    unsigned long colour = 0xFFFFFF;

    p = skipWhite(p, end);
    if (p == end) return false;
    f->kind = static_cast<unsigned char>(kindOfLetter(*p));
    if (f->kind == 0) return false;
    p++;
    if (!readCoord(&p, end, &f->x1) || !readCoord(&p, end, &f->y1)) return false;
    if (f->kind == ELEM_LINE || f->kind == ELEM_ELLIPSE) {
        if (!readCoord(&p, end, &f->x2) || !readCoord(&p, end, &f->y2)) return false;
    }
    if (isColor && !readColour(p, end, &colour)) return false;
    f->rgb[0] = static_cast<unsigned char>(colour >> 16 & 0xFF);
    f->rgb[1] = static_cast<unsigned char>(colour >> 8 & 0xFF);
    f->rgb[2] = static_cast<unsigned char>(colour & 0xFF);
    return true;
}

// Holds a stream's lock while its next line is read in place and parsed, so that no other
// thread moves the stream's buffer meanwhile. A process with one thread needs no lock, and
// a thread cannot be started while this one reads. Without glibc lines are read with
// fgets alone, which locks for itself.
namespace {
class StreamLock {
public:
#ifdef __GLIBC__
    explicit StreamLock(FILE *fp) : fp_(__libc_single_threaded ? nullptr : fp)
    {
        if (fp_ == nullptr) return;
        flockfile(fp_);
#ifdef POINTKIT_TSAN
        __tsan_acquire(fp_);  // ThreadSanitizer does not see the C library's stream lock
#endif
    }
    ~StreamLock()
    {
        if (fp_ == nullptr) return;
#ifdef POINTKIT_TSAN
        __tsan_release(fp_);
#endif
        funlockfile(fp_);
    }
#else
    explicit StreamLock(FILE *) {}
#endif
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;

private:
#ifdef __GLIBC__
    FILE *fp_;
#endif
};
} // namespace

// Reads and parses the next element line of `fp`. 1 with the fields, 0 at the end of
// input, -1 for a read error or a malformed line.
static int readElem(FILE *fp, bool isColor, ElemFields *f)
{
    StreamLock hold(fp);
    // For a line that does not lie whole in the stream's own buffer: nothing in it
    // outlives the call.
    char line[LINE_SIZE];
    LineText text;
    if (!readElemLine(line, fp, &text)) {
        // A read error is no end of input: the caller must not take what it has for all.
        return std::ferror(fp) ? -1 : 0;
    }
    return parseElemLine(text, isColor, f) ? 1 : -1;
}

PointListElem mrkGetElem(PointListElem elem, unsigned char isColor, FILE *fp,
                         unsigned char *error)
{
    PK_ASSERT(fp != (FILE *) NULL);
    *error = 0;
    ElemFields f;
    const int got = readElem(fp, isColor != 0, &f);
    if (got <= 0) {
        if (got < 0) *error = 1;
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
    MagicWord *magic = MyMagicWord::get();
    if (magic == nullptr || magicStart() != 0) return -1;
    if (magicGetString(fp, &magic->word) != 0) return -1;
    const char *word = strGet(magic->word);
    bool color = std::strcmp(word, "CMRK") == 0;
    if (!color && std::strcmp(word, "MRK") != 0) return -1;
    if (magicGetFloat(fp, xbase) != 0) return -1;
    if (magicGetFloat(fp, ybase) != 0) return -1;
    if (magicGetFloat(fp, width) != 0) return -1;
    if (magicGetFloat(fp, height) != 0) return -1;
    if (comment != nullptr) {
        String text = magicComment();
        // A comment cut short for want of memory is not the header's.
        if (magicCommentLost()) {
            strFree(text);
            return -1;
        }
        *comment = text;
    }
    *isColor = color ? 1 : 0;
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

// The buffer mrkLoad gives the files it opens: a few large reads instead of many of the
// C library's usual 4 KiB.
static const size_t LOAD_BUFFER = 1 << 16;

PointList mrkLoad(const char *path)
{
    FILE *fp = path != nullptr ? std::fopen(path, "r") : stdin;
    if (fp == nullptr) return nullptr;
    // Without memory for it the file is read through the C library's own buffer.
    char *buffer = nullptr;
    if (path != nullptr) {
        buffer = static_cast<char *>(std::malloc(LOAD_BUFFER));
        if (buffer != nullptr && setvbuf(fp, buffer, _IOFBF, LOAD_BUFFER) != 0) {
            std::free(buffer);
            buffer = nullptr;
        }
    }
    PointList mrk = mrkLoadF(fp);
    if (path != nullptr && std::fclose(fp) != 0 && mrk != nullptr) {
        mrkFree(mrk);
        mrk = nullptr;
    }
    std::free(buffer);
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

// Text is formatted into a buffer and written with one fwrite. The longest element line
// (five "%f" numbers of FLT_MAX, 47 bytes each, the letter, tabs and colour) fits in
// MAX_ELEM_TEXT bytes.
static const int MAX_ELEM_TEXT = 256;

// Appends `value` as "%f" prints it in the "C" locale (six decimals, rounded exactly, ties
// to even; "inf", "-inf", "nan", "-nan"). `p` has room for 48 bytes.
static char *putFixed(char *p, double value)
{
    return std::to_chars(p, p + 48, value, std::chars_format::fixed, 6).ptr;
}

// Appends a width or height as "%f" prints it. A positive extent below 0.0000005 prints
// there as 0.000000, which no loader accepts; it gets "%.9g" instead, enough digits to
// read back as itself, so that every list that can be made can be saved and loaded again.
static char *putExtent(char *p, float value)
{
    char *end = putFixed(p, value);
    if (value > 0 && std::string_view(p, end - p) == "0.000000") {
        end = std::to_chars(p, p + 48, static_cast<double>(value),
                            std::chars_format::general, 9).ptr;
    }
    return end;
}

static bool writeAll(FILE *fp, const char *text, size_t size)
{
    return std::fwrite(text, 1, size, fp) == size;
}

int mrkWriteHeader(FILE *fp, unsigned char isColor, float xbase, float ybase,
                   float width, float height, String comment)
{
    if (fp == nullptr) return -1;
    char text[MAX_ELEM_TEXT];
    char *p = text;
    if (isColor) *p++ = 'C';
    std::memcpy(p, "MRK ", 4);
    p = putFixed(p + 4, xbase);
    *p++ = ' ';
    p = putFixed(p, ybase);
    *p++ = ' ';
    p = putExtent(p, width);
    *p++ = ' ';
    p = putExtent(p, height);
    *p++ = '\n';
    *p++ = '\n';
    if (!writeAll(fp, text, static_cast<size_t>(p - text))) return -1;
    return writeComment(fp, strGet(comment)) ? 0 : -1;
}

// Formats one element line as mrkPutElem writes it into `text` (MAX_ELEM_TEXT bytes); its
// length, or 0 when the kind is not 1 to 4.
static size_t formatElem(char *text, PointListElem elem, unsigned char isColor)
{
    static const char letters[] = "?plef";
    if (elem->kind < ELEM_POINT || elem->kind > ELEM_FILL) return 0;
    char *p = text;
    if (elem->size != 0) p = putFixed(p, elem->size);
    *p++ = letters[elem->kind];
    *p++ = '\t';
    p = putFixed(p, elem->x1);
    *p++ = ' ';
    p = putFixed(p, elem->y1);
    if (elem->kind == ELEM_LINE || elem->kind == ELEM_ELLIPSE) {
        *p++ = ' ';
        p = putFixed(p, elem->x2);
        *p++ = ' ';
        p = putFixed(p, elem->y2);
    }
    if (isColor) {
        // "\t0x%6.6x": the colour is below 2^24, so always six digits.
        static const char hex[] = "0123456789abcdef";
        unsigned colour = elem->red * 65536u + elem->green * 256u + elem->blue;
        *p++ = '\t';
        *p++ = '0';
        *p++ = 'x';
        for (int shift = 20; shift >= 0; shift -= 4) *p++ = hex[colour >> shift & 0xF];
    }
    *p++ = '\n';
    return static_cast<size_t>(p - text);
}

int mrkPutElem(PointListElem elem, unsigned char isColor, FILE *fp)
{
    char text[MAX_ELEM_TEXT];
    size_t size = formatElem(text, elem, isColor);
    if (size == 0) return -1;
    return writeAll(fp, text, size) ? 0 : -1;
}

// Bytes of element lines mrkSaveF gathers before it writes them.
static const size_t SAVE_BLOCK = 16384;

int mrkSaveF(PointList mrk, FILE *fp)
{
    PK_ASSERT(mrk != (PointList) NULL);
    PK_ASSERT(fp != (FILE *) NULL);
    if (mrkWriteHeader(fp, mrk->isColor, mrk->xbase, mrk->ybase, mrk->width, mrk->height,
                       mrk->comment) != 0) {
        return -1;
    }
    // Element lines are gathered into one block and written together; the lines before
    // an element that cannot be written are still written, as line by line.
    char block[SAVE_BLOCK];
    size_t used = 0;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        if (SAVE_BLOCK - used < MAX_ELEM_TEXT) {
            if (!writeAll(fp, block, used)) return -1;
            used = 0;
        }
        size_t size = formatElem(block + used, static_cast<PointListElem>(liGet(ln)),
                                 mrk->isColor);
        if (size == 0) {
            writeAll(fp, block, used);
            return -1;
        }
        used += size;
    }
    return writeAll(fp, block, used) ? 0 : -1;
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
