/* Header-token reader: reads the tokens of a file header (a magic word, then numbers) and
 * gathers its comment lines. Keeps the state of one header at a time, from magicStart to
 * magicComment, in process-wide statics: one thread at a time. */
#ifndef POINTKIT_PLATFORM_MAGIC_H
#define POINTKIT_PLATFORM_MAGIC_H

#include <stdio.h>

#include "strings/textbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Starts a new header, forgetting the comment gathered so far. 0 when reading can go on. */
int magicStart(void);

/* Reads the next header token of `fp` into *sp (created when NULL, reused otherwise).
 * 0 on success; nonzero at the end of input, on a read error or when memory runs out. */
int magicGetString(FILE *fp, String *sp);

/* Reads the next header token of `fp` as a number into *value. 0 on success; nonzero
 * when there is no token or it is not wholly a number. */
int magicGetFloat(FILE *fp, float *value);

/* The comment gathered for the header just read, as a new String the caller owns, or NULL
 * when there is none. Leaves the stream at the start of the first line after the
 * header's comment block. */
String magicComment(void);

#ifdef __cplusplus
}
#endif

#endif
