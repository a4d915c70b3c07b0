#include "strings/textbuf.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/check.h"

// Handed out for a NULL string; const, so nobody writes through it.
static const char emptyText[] = "";

// Capacity given to a string whose size comes from a length of 0 or less.
static const int DEFAULT_CAPACITY = 10;

// Capacity of a string that strAddChar_ creates.
static const int ADD_CHAR_CAPACITY = 20;

static int capacityFor(int len)
{
    return len <= 0 ? DEFAULT_CAPACITY : len;
}

// A buffer for `len` characters and the terminator; `len` is never negative here.
static char *newBuffer(int len)
{
    return static_cast<char *>(std::malloc(static_cast<size_t>(len) + 1));
}

// An empty string of capacity `len` (>= 0); NULL when memory runs out.
static String makeString(int len)
{
    String s = static_cast<String>(std::malloc(sizeof *s));
    if (s == nullptr) return nullptr;
    s->text = newBuffer(len);
    if (s->text == nullptr) {
        std::free(s);
        return nullptr;
    }
    s->text[0] = '\0';
    s->maxLen = len;
    return s;
}

// Replaces the buffer of `s` by one of capacity `len` holding the same text; `len` must
// not be below the text's length. False when memory runs out, `s` then unchanged.
static bool resize(String s, int len)
{
    char *text = newBuffer(len);
    if (text == nullptr) return false;
    std::strcpy(text, s->text);
    std::free(s->text);
    s->text = text;
    s->maxLen = len;
    return true;
}

String strNew(int len)
{
    return makeString(capacityFor(len));
}

void strFree(String s)
{
    if (s == nullptr) return;
    std::free(s->text);
    std::free(s);
}

String strClear(String s)
{
    if (s != nullptr) s->text[0] = '\0';
    return s;
}

String strInit_(String *sp, const char *text)
{
    if (text == nullptr) return strClear(*sp);
    size_t n = std::strlen(text);
    // Lengths are ints throughout; a longer text is refused, never cut.
    if (n > static_cast<size_t>(INT_MAX)) return nullptr;
    int len = static_cast<int>(n);

    if (*sp == nullptr) {
        *sp = makeString(capacityFor(len));
        if (*sp == nullptr) return nullptr;
    } else if ((*sp)->maxLen < len) {
        char *buffer = newBuffer(len);
        if (buffer == nullptr) return nullptr;
        // `text` may live in the old buffer, so copy before freeing it.
        std::memcpy(buffer, text, n + 1);
        std::free((*sp)->text);
        (*sp)->text = buffer;
        (*sp)->maxLen = len;
        return *sp;
    }
    // `text` may be the string's own text or a part of it.
    std::memmove((*sp)->text, text, n + 1);
    return *sp;
}

String strCopy_(String *sp, String src)
{
    return strInit_(sp, strGet(src));
}

String strNewCopy(String src)
{
    if (src == nullptr) return nullptr;
    String s = makeString(capacityFor(strLen(src)));
    return strInit_(&s, src->text);
}

String strCat_(String *sp, String src)
{
    PK_ASSERT(src != NULL);
    int srcLen = strLen(src);
    int len = strLen(*sp);

    if (*sp == nullptr) {
        *sp = makeString(capacityFor(srcLen));
        if (*sp == nullptr) return nullptr;
    }
    long long sum = static_cast<long long>(len) + srcLen;
    if (sum > INT_MAX) return nullptr;
    if (sum > (*sp)->maxLen) {
        // Twice the joined length leaves room for further appends; near the int limit
        // the joined length alone has to do.
        long long want = 2 * sum <= INT_MAX ? 2 * sum : sum;
        if (strNewLen_(sp, static_cast<int>(want)) != 0) return nullptr;
    }
    // `src` may be *sp itself: its text is then the first `srcLen` bytes of the (possibly
    // new) buffer, which do not overlap the bytes written behind them.
    std::memcpy((*sp)->text + len, src->text, static_cast<size_t>(srcLen));
    (*sp)->text[sum] = '\0';
    return *sp;
}

String strAddChar_(String *sp, char ch)
{
    if (*sp == nullptr) {
        *sp = makeString(ADD_CHAR_CAPACITY);
        if (*sp == nullptr) return nullptr;
    }
    int n = strLen(*sp);
    if (n >= (*sp)->maxLen) {
        if (n == INT_MAX) return nullptr;
        // Doubling a capacity of 0 gives no room; such a string gets the default capacity.
        int want = n == 0 ? DEFAULT_CAPACITY : (n <= INT_MAX / 2 ? 2 * n : INT_MAX);
        if (strNewLen_(sp, want) != 0) return nullptr;
    }
    (*sp)->text[n] = ch;
    (*sp)->text[n + 1] = '\0';
    return *sp;
}

int strNewLen_(String *sp, int len)
{
    if (*sp == nullptr) {
        *sp = makeString(capacityFor(len));
        return *sp == nullptr ? 1 : 0;
    }
    if (strLen(*sp) > len) return 1;
    return resize(*sp, len) ? 0 : 1;
}

String strMake(const char *text)
{
    String s = nullptr;
    return strInit_(&s, text);
}

int strLen(String s)
{
    return s == nullptr ? 0 : static_cast<int>(std::strlen(s->text));
}

int strCmp(String a, String b)
{
    return std::strcmp(strGet(a), strGet(b));
}

int strMaxLen(String s)
{
    return s == nullptr ? 0 : s->maxLen;
}

const char *strGet(String s)
{
    return s == nullptr ? emptyText : s->text;
}

int strRef(String s, int i)
{
    if (s == nullptr) return 0;
    if (i < 0 || i >= s->maxLen) PK_ASSERT(0);
    return static_cast<signed char>(s->text[i]);
}
