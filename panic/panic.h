/* Panic reporting: the one routine through which the container modules report a broken
 * contract (a null handle, a corrupted link, an impossible tag), and the two checking
 * macros that build its calls. The report is three lines on the standard error stream;
 * a fatal report then ends the process with exit status 1. Stateless; one thread at a time
 * (reports from two threads may interleave). */
#ifndef POINTKIT_PANIC_PANIC_H
#define POINTKIT_PANIC_PANIC_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes "\n<kind>:   <message>\n", then "In line <line> of <file>" and "RCS: <rcsid>",
 * each indented by strlen(kind) + 4 blanks, the last followed by an empty line. With
 * `fatal` nonzero the process then ends through exit(1); with 0 the call returns.
 * Null texts print as empty. Errors of the writes are ignored. */
void _panic(const char *kind, const char *message, const char *rcsid,
            int line, const char *file, int fatal);

#ifdef __cplusplus
}
#endif

#ifdef __FILE_NAME__
#define PANIC_FILE_NAME __FILE_NAME__
#else
#define PANIC_FILE_NAME __FILE__
#endif

/* The checks below need a `rcsid` text in scope: each module defines its own. */

/* Ends the process with an "Assert failure" report of "!(cond)" when `cond` is false. */
#define PANIC_ASSERT(cond) PANIC_ASSERT_TEXT(cond, "!(" #cond ")")

/* As PANIC_ASSERT, reporting `text` instead of the condition's own spelling; for a
 * condition whose reported text cannot be compiled as it reads. */
#define PANIC_ASSERT_TEXT(cond, text)                                           \
    do {                                                                        \
        if (!(cond)) _panic("Assert failure", (text), rcsid, __LINE__,          \
                            PANIC_FILE_NAME, 1);                                \
    } while (0)

/* Ends the process with a "Panic" report of `text`: a state that cannot be. */
#define PANIC_IMPOSSIBLE(text) _panic("Panic", (text), rcsid, __LINE__, PANIC_FILE_NAME, 1)

#endif
