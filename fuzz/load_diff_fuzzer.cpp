// Differential loader target: the bytes as a point-list file, loaded by mrkLoadF and by the
// plain C-library reader of tests/support/format_reference.h. Both must accept or refuse
// the file alike and read every field of every element to the same bits; a list that
// loads must save to the bytes the plain fprintf writer gives. Read element by element,
// the library must leave its stream where the plain reader's fgets leaves its own after
// every line. The library's streams get buffers of many sizes (from the input's length),
// so that lines come whole in the buffer, cut by its end, or longer than it.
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

// A stream for the library: every third input keeps the C library's buffer, the others
// get one of 1 to 700 bytes (`buffer` holds that many).
FILE *libraryStreamOf(const uint8_t *data, size_t size, std::vector<char> *buffer)
{
    FILE *fp = streamOf(data, size);
    if (size % 3 != 0) {
        buffer->resize(1 + size * 7 % 700);
        if (setvbuf(fp, buffer->data(), _IOFBF, buffer->size()) != 0) std::abort();
    }
    return fp;
}

// The plain reader's result for one element line, and where its stream stands after it.
struct Step {
    reference::Elem elem;
    long at;
};

// The file as the plain reader takes it: false when it refuses it, else its elements. The
// header goes through the same header reader as the library's. `steps` gets every line
// read, the refused one included.
bool referenceLoad(const uint8_t *data, size_t size, std::vector<Step> *steps, long *bodyAt)
{
    FILE *fp = streamOf(data, size);
    unsigned char isColor;
    float xbase, ybase, width, height;
    // The comment is taken as mrkLoadF takes it: that reads the whole comment block.
    String comment = nullptr;
    bool ok = mrkReadHeader(fp, &isColor, &xbase, &ybase, &width, &height, &comment) == 0 &&
              width > 0 && height > 0;
    strFree(comment);
    *bodyAt = ok ? std::ftell(fp) : -1;
    char line[300];
    while (ok && reference::readLine(line, fp)) {
        steps->push_back({reference::parseLine(line, isColor != 0), std::ftell(fp)});
        ok = steps->back().elem.ok;
    }
    std::fclose(fp);
    return ok;
}

// Reads the element lines one by one into one record, as the streaming renderer does,
// and checks each result and stream position against the plain reader's.
void streamAgainst(const uint8_t *data, size_t size, const std::vector<Step> &want,
                   long bodyAt)
{
    std::vector<char> buffer;
    FILE *fp = libraryStreamOf(data, size, &buffer);
    unsigned char isColor;
    float xbase, ybase, width, height;
    String comment = nullptr;  // asked for, as the plain reader does: it reads further
    if (mrkReadHeader(fp, &isColor, &xbase, &ybase, &width, &height, &comment) != 0) std::abort();
    strFree(comment);
    if (std::ftell(fp) != bodyAt) std::abort();
    PointListElemRec elem{};
    for (const Step &step : want) {
        // A point keeps the second pair the record held: start each from zeros.
        elem = PointListElemRec{};
        unsigned char error = 9;
        PointListElem got = mrkGetElem(&elem, isColor, fp, &error);
        if ((got != nullptr) != step.elem.ok || error != (step.elem.ok ? 0 : 1)) std::abort();
        if (got != nullptr && !reference::sameElem(got, step.elem)) std::abort();
        if (std::ftell(fp) != step.at) std::abort();
    }
    if (want.empty() || want.back().elem.ok) {
        unsigned char error = 9;
        if (mrkGetElem(&elem, isColor, fp, &error) != nullptr || error != 0) std::abort();
    }
    std::fclose(fp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // fmemopen refuses an empty buffer on some C libraries; an empty file loads nothing.
    if (size == 0) return 0;
    std::vector<Step> want;
    long bodyAt = -1;
    bool wantOk = referenceLoad(data, size, &want, &bodyAt);

    std::vector<char> buffer;
    FILE *fp = libraryStreamOf(data, size, &buffer);
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    if ((mrk != nullptr) != wantOk) std::abort();
    if (bodyAt >= 0 && (mrk != nullptr || !want.empty())) streamAgainst(data, size, want, bodyAt);
    if (mrk == nullptr) return 0;

    size_t i = 0;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln), i++) {
        if (i == want.size()) std::abort();
        if (!reference::sameElem(static_cast<PointListElem>(liGet(ln)), want[i].elem)) std::abort();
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
