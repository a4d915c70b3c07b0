// Differential loader target: the bytes as a point-list file, loaded by mrkLoadF and by the
// plain C-library reader of tests/support/format_reference.h. Both must accept or refuse
// the file alike and read every field of every element to the same bits; a list that
// loads must save to the bytes the plain fprintf writer gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pointlist/mrk.h"
#include "tests/support/format_reference.h"

namespace {

FILE *streamOf(const uint8_t *data, size_t size)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (fp == nullptr) std::abort();
    return fp;
}

// The file as the plain reader takes it: false when it refuses it, else its elements. The
// header goes through the same header reader as the library's.
bool referenceLoad(const uint8_t *data, size_t size, std::vector<reference::Elem> *elems)
{
    FILE *fp = streamOf(data, size);
    unsigned char isColor;
    float xbase, ybase, width, height;
    // The comment is taken as mrkLoadF takes it: that reads the whole comment block.
    String comment = nullptr;
    bool ok = mrkReadHeader(fp, &isColor, &xbase, &ybase, &width, &height, &comment) == 0 &&
              width > 0 && height > 0;
    strFree(comment);
    char line[300];
    while (ok && reference::readLine(line, fp)) {
        elems->push_back(reference::parseLine(line, isColor != 0));
        ok = elems->back().ok;
    }
    std::fclose(fp);
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses an empty buffer on some C libraries; an empty file loads nothing.
    if (size == 0) return 0;
    std::vector<reference::Elem> want;
    bool wantOk = referenceLoad(data, size, &want);

    FILE *fp = streamOf(data, size);
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    if ((mrk != nullptr) != wantOk) std::abort();
    if (mrk == nullptr) return 0;

    size_t i = 0;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln), i++) {
        if (i == want.size()) std::abort();
        if (!reference::sameElem(static_cast<PointListElem>(liGet(ln)), want[i])) std::abort();
    }
    if (i != want.size()) std::abort();

    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    if (out == nullptr) std::abort();
    int result = mrkSaveF(mrk, out);
    std::fclose(out);
    std::string saved(buf, len);
    std::free(buf);
    if (result != 0 || saved != reference::saved(mrk)) std::abort();
    mrkFree(mrk);
    return 0;
}
