/* Growable strings: a heap buffer that is always NUL-terminated and knows its capacity
 * (`maxLen`, the longest text that fits without growing). Every read accepts a NULL String
 * and treats it as the empty text. The operations ending in an underscore take the address
 * of the caller's String variable, since they may create the string (when it holds NULL)
 * or replace its buffer; the macros without the underscore supply that address. A failing
 * growth leaves the string and its text as they were. No statics are written; one thread
 * at a time per string. */
#ifndef POINTKIT_STRINGS_TEXTBUF_H
#define POINTKIT_STRINGS_TEXTBUF_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct StringRec {
    char *text;  /* maxLen + 1 bytes, NUL-terminated */
    int maxLen;  /* capacity, terminator not counted */
} *String;

/* A new empty string of capacity `len` (10 when `len` <= 0); NULL when memory runs out. */
String strNew(int len);

/* Frees the buffer and the record; NULL is ignored. */
void strFree(String s);

/* Empties the text of `s`, keeping its capacity; returns `s` (NULL stays NULL). */
String strClear(String s);

/* Makes *sp hold a copy of `text`, creating the string when *sp is NULL and growing it to
 * the text's length when needed. NULL `text` empties an existing string and returns *sp.
 * NULL when memory runs out: the string is then unchanged (or *sp stays NULL). */
String strInit_(String *sp, const char *text);
#define strInit(s, text) strInit_(&(s), (text))

/* strInit_(sp, strGet(src)). */
String strCopy_(String *sp, String src);
#define strCopy(s, src) strCopy_(&(s), (src))

/* A new string holding a copy of the text of `src`, with capacity its length (10 when
 * empty); NULL when `src` is NULL or memory runs out. */
String strNewCopy(String src);

/* Appends the text of `src` to *sp, creating *sp when NULL; grows to twice the joined
 * length when it does not fit. NULL when memory runs out, *sp unchanged. A NULL `src`
 * fails an assertion; `src` may be *sp itself. */
String strCat_(String *sp, String src);
#define strCat(s, src) strCat_(&(s), (src))

/* Appends `ch` to *sp, creating *sp with capacity 20 when NULL; a full string doubles its
 * capacity (a capacity of 0 becomes 10). NULL when memory runs out, *sp unchanged. */
String strAddChar_(String *sp, char ch);
#define strAddChar(s, ch) strAddChar_(&(s), (ch))

/* Sets the capacity of *sp to `len` (creating it with capacity `len`, or 10 when
 * `len` <= 0, if *sp is NULL). 0 on success; 1 when the text is longer than `len` or
 * memory runs out, and the string is then unchanged. */
int strNewLen_(String *sp, int len);
#define strNewLen(s, len) strNewLen_(&(s), (len))

/* A new string holding a copy of `text`; NULL when `text` is NULL or memory runs out. */
String strMake(const char *text);

/* The length of the text; 0 for NULL. */
int strLen(String s);

/* strcmp of the two texts, a NULL string reading as the empty text. */
int strCmp(String a, String b);

/* The capacity; 0 for NULL. */
int strMaxLen(String s);

/* The text; for NULL, a shared empty text that must not be written. */
const char *strGet(String s);

/* The byte at position `i` (sign-extended); 0 for a NULL string. `i` must satisfy
 * 0 <= i < capacity: anything else fails an assertion and aborts. */
int strRef(String s, int i);

#ifdef __cplusplus
}
#endif

#endif
