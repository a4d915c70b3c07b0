// The line-by-line reader of the `pointkit` program (tools/list_reader.h), which hands
// the library one line at a time so that a refusal can name its line. A file reads through
// it without a refusal exactly when mrkLoadF loads it; a refusal names a line of the file
// and, for an element line, finds in that line the piece the element reader refused (so
// the reader never stood in another line than the one it was reading).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "list_reader.h"
#include "pointlist/mrk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0; // fmemopen takes no empty buffer
    FILE *plain = fmemopen(const_cast<uint8_t *>(data), size, "r");
    FILE *source = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (plain == nullptr || source == nullptr) std::abort();
    PointList mrk = mrkLoadF(plain);
    const bool loads = mrk != nullptr;
    mrkFree(mrk);
    std::fclose(plain);

    bool refused = false;
    std::string message;
    {
        cli::ListStream in(source, "f", false);
        cli::ListHeader header;
        if (!cli::readListHeader(in, header, message)) {
            refused = true;
        } else {
            strFree(header.comment);
            PointListElemRec elem{};
            unsigned char error = 0;
            while (mrkGetElem(&elem, header.isColor, in.stream(), &error) != nullptr) {
            }
            if (error != 0) {
                refused = true;
                message = cli::elementRefusal(in, header.isColor != 0);
                if (message.find("out of memory") != std::string::npos) std::abort();
            }
        }
    }
    std::fclose(source);
    if (refused == loads) std::abort();
    if (!refused) return 0;
    // "f:LINE: ..." with LINE from 1 to one past the last line.
    long lines = 1;
    for (size_t k = 0; k < size; k++) lines += data[k] == '\n';
    char *end;
    if (message.compare(0, 2, "f:") != 0) std::abort();
    const long line = std::strtol(message.c_str() + 2, &end, 10);
    if (*end != ':' || line < 1 || line > lines) std::abort();
    return 0;
}
