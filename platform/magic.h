/* Header-token reader: reads the tokens of a file header (a magic word, then numbers) and
 * gathers its comment lines. A token is a run of at most 255 bytes that are neither
 * whitespace (blank, tab, line feed, vertical tab, form feed, carriage return) nor NUL; a
 * "#" ends the token before it and starts a comment running to the end of its line.
 * Keeps the state of one header at a time per thread, from magicStart to magicComment:
 * threads read their headers independently. */
#ifndef POINTKIT_PLATFORM_MAGIC_H
#define POINTKIT_PLATFORM_MAGIC_H

#include <stdio.h>

#include "strings/textbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a new header, forgetting the comment gathered so far. 0 when reading can go on;
 * nonzero when the thread's header state cannot be had (no memory). */
int magicStart(void);

/* Reads the next header token of `fp` into *sp (created when NULL, reused otherwise).
 * 0 on success; nonzero at the end of input, on a read error, for an overlong token or one
 * holding a NUL byte, or when memory runs out. */
int magicGetString(FILE *fp, String *sp);

/* Reads the next header token of `fp` as a number into *value. 0 on success; nonzero
 * (and *value untouched) when there is no token, it is not wholly a number (as strtod
 * reads one in the "C" locale, whatever locale the caller set), the number is not a
 * finite float, or the thread's header state cannot be had (no memory). */
int magicGetFloat(FILE *fp, float *value);

/* The comment gathered for the header just read: the "#" lines met among its tokens and
 * those of the block after its last token (blank lines skipped), each without its "#" and
 * line end, joined by line feeds. A new String the caller owns, or NULL when that text is
 * empty or memory runs out. Reads the block from the stream of the last token read and
 * leaves the stream at the first byte after it that is neither whitespace nor in a "#"
 * line, so the next line stays unread. */
String magicComment(void);

/* Nonzero when memory ran out for some of the comment of the header started last (a line
 * that could not be gathered, or magicComment's copy), or no header was started in this
 * thread: magicComment's result then lacks text of the header. 0 otherwise. */
int magicCommentLost(void);

#ifdef __cplusplus
}
#endif

#endif
