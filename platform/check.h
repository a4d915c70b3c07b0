/* The assertion facility of the string and point-list modules. A failed check prints
 * "<file>:<line>: failed assertion `<condition>'\n" (the source file's base name) to the
 * standard error stream and calls abort(). The checks stay on in every build: NDEBUG
 * does not remove them. */
#ifndef POINTKIT_PLATFORM_CHECK_H
#define POINTKIT_PLATFORM_CHECK_H

#include <stdio.h>
#include <stdlib.h>

#ifdef __FILE_NAME__
#define PK_ASSERT_FILE_NAME __FILE_NAME__
#else
#define PK_ASSERT_FILE_NAME __FILE__
#endif

/* Prints the assertion message for `cond` at `file`:`line` and aborts. */
static inline void pk_assert_failed(const char *file, unsigned line, const char *cond)
{
    fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, cond);
    fflush(stderr);
    abort();
}

/* Aborts with the message above when `cond` is false. */
#define PK_ASSERT(cond)                                                         \
    do {                                                                        \
        if (!(cond)) pk_assert_failed(PK_ASSERT_FILE_NAME, (unsigned)__LINE__, #cond); \
    } while (0)

#endif
