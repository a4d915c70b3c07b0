#include "panic/panic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void _panic(const char *kind, const char *message, const char *rcsid,
            int line, const char *file, int fatal)
{
    if (kind == nullptr) kind = "";
    if (message == nullptr) message = "";
    if (rcsid == nullptr) rcsid = "";
    if (file == nullptr) file = "";
    // The indentation is the kind's width: the two detail lines sit under the message.
    const int width = static_cast<int>(std::strlen(kind));
    std::fprintf(stderr, "\n%s:   %s\n", kind, message);
    std::fprintf(stderr, "%*s    In line %d of %s\n", width, "", line, file);
    std::fprintf(stderr, "%*s    RCS: %s\n\n", width, "", rcsid);
    if (fatal) std::exit(1);
}
