// Loader target: the bytes as a point-list file through mrkLoadF. A list that loads is
// saved, loaded again and saved again; the two saves must agree, up to the two things the
// text format itself drops (below), since a saved list must read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pointlist/mrk.h"

namespace {

// The bytes mrkSaveF writes for `mrk`; aborts when saving fails, which a loaded list
// never may.
std::string saved(PointList mrk)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    if (fp == nullptr) std::abort();
    int result = mrkSaveF(mrk, fp);
    std::fclose(fp);
    std::string out(buf, size);
    std::free(buf);
    if (result != 0) std::abort();
    return out;
}

PointList loaded(const std::string &text)
{
    // fmemopen refuses an empty buffer on some C libraries; an empty file loads nothing.
    if (text.empty()) return nullptr;
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (fp == nullptr) return nullptr;
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    return mrk;
}

// A pen size in (0, 0.0000005) is written as "0.000000" before the letter and reads back
// as 0, which the next save leaves out. Both lines mean the same element to the six
// decimals the format keeps, so the first save is compared without that prefix.
std::string withoutZeroSizes(const std::string &text)
{
    static const char zero[] = "0.000000";
    const size_t zeroLen = sizeof zero - 1;
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        size_t from = start;
        if (text.compare(start, zeroLen, zero) == 0 && start + zeroLen < end &&
            std::strchr("plef", text[start + zeroLen]) != nullptr) {
            from += zeroLen;
        }
        out.append(text, from, end - from);
        start = end;
    }
    return out;
}

// The comment writer adds no "#" after a line feed that a "#" already follows, and the
// reader takes one "#" off every comment line: a comment line that starts with "#" comes
// back with one "#" fewer. The comment a saved `text` reads back as.
std::string commentReadBack(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '#' && p > text && p[-1] == '\n') continue;
        out += *p;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    PointList first = loaded(std::string(reinterpret_cast<const char *>(data), size));
    if (first == nullptr) return 0;
    std::string once = saved(first);
    PointList second = loaded(once);
    if (second == nullptr) std::abort();  // a saved list must load
    std::string twice = saved(second);
    mrkFree(second);

    // What the first list reads back as: its comment as the format returns it.
    std::string comment = commentReadBack(strGet(first->comment));
    if (first->comment != nullptr && strInit(first->comment, comment.c_str()) == nullptr)
        std::abort();
    std::string expected = withoutZeroSizes(saved(first));
    mrkFree(first);
    if (expected != twice) std::abort();
    return 0;
}
