// The header-token reader. A header is a run of tokens: runs of non-whitespace bytes
// separated by whitespace, line breaks included. A "#" between or right after tokens
// starts a comment that runs to the end of its line; its text (without the "#") is
// gathered, and so are the "#" lines of the comment block that follows the header's last
// token, which magicComment reads.
#include "platform/magic.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <locale.h>

#include "platform/thread_record_private.h"

// Header tokens are magic words and numbers; anything longer is no header.
static const int MAX_TOKEN = 255;

namespace {

// The header being read in this thread: each thread reads its own headers.
struct HeaderState {
    // The comment lines gathered since magicStart, joined by line feeds. Kept for the
    // thread's life and reused, so only its text changes from header to header.
    String gathered = nullptr;
    // Whether a comment line has been gathered since magicStart (its text may be empty).
    bool haveLine = false;
    // The stream of the header being read, for magicComment.
    FILE *stream = nullptr;
    // Whether memory ran out for some of the comment since magicStart.
    bool lost = false;

    ~HeaderState() { strFree(gathered); }
};
using MyHeader = threadrec::ThreadRecord<HeaderState>;

} // namespace

static bool isWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the rest of a comment line after its "#" and gathers it as one more line. A
// carriage return before the line feed is dropped, NUL bytes too (a String cannot hold
// them). When memory runs out the rest of the line is read but not kept.
static void gatherCommentLine(HeaderState &header, FILE *fp)
{
    bool keep = true;
    if (header.haveLine) keep = strAddChar(header.gathered, '\n') != nullptr;
    header.haveLine = true;
    bool pendingCr = false;
    int c;
    while ((c = getc(fp)) != EOF && c != '\n') {
        if (pendingCr && keep) keep = strAddChar(header.gathered, '\r') != nullptr;
        pendingCr = c == '\r';
        if (pendingCr || c == '\0' || !keep) continue;
        keep = strAddChar(header.gathered, static_cast<char>(c)) != nullptr;
    }
    // A carriage return that ends the input stays part of the text.
    if (pendingCr && c == EOF && keep) keep = strAddChar(header.gathered, '\r') != nullptr;
    if (!keep) header.lost = true;
}

// Reads the next token of `fp` into `token` (MAX_TOKEN + 1 bytes), gathering the
// comments met before it. The byte after the token is consumed when it is whitespace
// and pushed back when it is a "#". False at the end of input, on a read error, for a
// token longer than MAX_TOKEN or holding a NUL byte.
static bool readToken(HeaderState &header, FILE *fp, char *token)
{
    header.stream = fp;
    int c;
    for (;;) {
        c = getc(fp);
        if (c == EOF) return false;
        if (c == '#') {
            gatherCommentLine(header, fp);
        } else if (!isWhite(c)) {
            break;
        }
    }
    int len = 0;
    while (c != EOF && !isWhite(c)) {
        if (c == '#') {
            ungetc(c, fp);
            break;
        }
        if (c == '\0' || len == MAX_TOKEN) return false;
        token[len++] = static_cast<char>(c);
        c = getc(fp);
    }
    token[len] = '\0';
    return !ferror(fp);
}

int magicStart(void)
{
    HeaderState *mine = MyHeader::get();
    if (mine == nullptr) return 1;
    HeaderState &header = *mine;
    if (header.gathered == nullptr) header.gathered = strNew(0);
    strClear(header.gathered);
    header.haveLine = false;
    header.stream = nullptr;
    header.lost = false;
    return 0;
}

int magicGetString(FILE *fp, String *sp)
{
    HeaderState *header = MyHeader::get();
    char token[MAX_TOKEN + 1];
    if (header == nullptr || !readToken(*header, fp, token)) return 1;
    return strInit_(sp, token) == nullptr ? 1 : 0;
}

int magicGetFloat(FILE *fp, float *value)
{
    HeaderState *header = MyHeader::get();
    char token[MAX_TOKEN + 1];
    if (header == nullptr || !readToken(*header, fp, token)) return 1;
    // Files hold numbers in the "C" locale's form whatever locale the caller set; glibc
    // hands this locale object out without allocating.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (cLocale == static_cast<locale_t>(0)) return 1;
    char *end;
    double d = strtod_l(token, &end, cLocale);
    // The whole token must be the number, and it must fit a float: the header's numbers
    // become image geometry.
    if (end == token || *end != '\0') return 1;
    if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) return 1;
    *value = static_cast<float>(d);
    return 0;
}

String magicComment(void)
{
    HeaderState *mine = MyHeader::get();
    if (mine == nullptr) return nullptr;
    HeaderState &header = *mine;
    // The comment block after the last token: "#" lines, blank lines skipped. The first
    // other byte is pushed back, so the next line stays for the caller.
    if (header.stream != nullptr) {
        int c;
        while ((c = getc(header.stream)) != EOF) {
            if (c == '#') {
                gatherCommentLine(header, header.stream);
            } else if (!isWhite(c)) {
                ungetc(c, header.stream);
                break;
            }
        }
        header.stream = nullptr;
    }
    if (strLen(header.gathered) == 0) return nullptr;
    String copy = strNewCopy(header.gathered);
    if (copy == nullptr) header.lost = true;
    return copy;
}

int magicCommentLost(void)
{
    const HeaderState *header = MyHeader::find();
    return header == nullptr || header->lost ? 1 : 0;
}
