// `pointkit info`: reads a list element by element into one record, so any size of file
// takes the same memory, and prints what it holds. Of a picture (PNG, PNM, JPEG, TIFF) it
// prints the format, the size, the kind of pixels, the orientation it records and the
// comment.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "cli_input.h"
#include "commands.h"
#include "list_reader.h"
#include "pointlist/mrk.h"

namespace cli {
namespace {

struct Range {
    float low = std::numeric_limits<float>::infinity();
    float high = -std::numeric_limits<float>::infinity();
    void add(float v)
    {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    bool empty() const { return low > high; }
};

struct Summary {
    long counts[5] = {0, 0, 0, 0, 0}; // by kind, 1 to 4
    Range x, y, pen;

    void add(const PointListElemRec &e)
    {
        counts[e.kind]++;
        pen.add(e.size);
        x.add(e.x1);
        y.add(e.y1);
        if (e.kind == ELEM_LINE) {
            x.add(e.x2);
            y.add(e.y2);
        } else if (e.kind == ELEM_ELLIPSE) {
            x.add(e.x1 - std::fabs(e.x2));
            x.add(e.x1 + std::fabs(e.x2));
            y.add(e.y1 - std::fabs(e.y2));
            y.add(e.y1 + std::fabs(e.y2));
        }
    }
};

// The comment with every line after the first indented under the first.
std::string indented(const char *text)
{
    std::string out;
    for (const char *p = text; *p != '\0'; p++) {
        out += *p;
        if (*p == '\n') out += "           ";
    }
    return out;
}

void print(const std::string &name, bool isColor, const float header[4], String comment,
           const Summary &s)
{
    const long total = s.counts[1] + s.counts[2] + s.counts[3] + s.counts[4];
    std::printf("file:      %s\n", name.c_str());
    std::printf("flavour:   %s\n", isColor ? "colour (CMRK)" : "plain (MRK)");
    std::printf("origin:    %g, %g\n", header[0], header[1]);
    std::printf("size:      %g x %g\n", header[2], header[3]);
    std::printf("comment:   %s\n", comment == nullptr ? "(none)" : indented(strGet(comment)).c_str());
    std::printf("elements:  %ld (points %ld, lines %ld, ellipses %ld, fills %ld)\n", total,
                s.counts[ELEM_POINT], s.counts[ELEM_LINE], s.counts[ELEM_ELLIPSE],
                s.counts[ELEM_FILL]);
    if (total == 0) return;
    std::printf("bounds:    x %g .. %g, y %g .. %g\n", s.x.low, s.x.high, s.y.low, s.y.high);
    std::printf("pens:      %g .. %g\n", s.pen.low, s.pen.high);
}

// What orientation `n` (1 to 8) asks of a viewer.
const char *orientationText(int n)
{
    static const char *const texts[] = {
        "shown as stored",
        "shown mirrored left to right",
        "shown turned half a turn",
        "shown mirrored top to bottom",
        "shown mirrored along its main diagonal",
        "shown turned a quarter turn clockwise",
        "shown mirrored along its other diagonal",
        "shown turned a quarter turn anticlockwise",
    };
    return texts[n - 1];
}

int pictureInfo(const Input &input)
{
    const int first = std::getc(input.stream());
    if (first != EOF) std::ungetc(first, input.stream());
    Image *im = readPicture(input.stream(), 0, nullptr);
    if (im == nullptr) return fail(kBadInput, input.name() + ": " + imReadError());
    const ImageHeader *h = im->header;
    const char *kind = h->type == IMAGE_COLOR ? "colour" : h->type == IMAGE_GRAY ? "grey" : "binary";
    std::printf("file:      %s\n", input.name().c_str());
    std::printf("picture:   %s, %d x %d pixels, %s\n", pictureFormat(first), h->width,
                h->height, kind);
    // pointkit reads and draws on the pixels as stored; viewers may turn them.
    const int orientation = imReadOrientation();
    if (orientation != 0)
        std::printf("orientation: %d, %s (pixels are read and drawn on as stored, unturned)\n",
                    orientation, orientationText(orientation));
    std::printf("comment:   %s\n",
                h->comment == nullptr ? "(none)" : indented(strGet(h->comment)).c_str());
    im_Free_(im, h->type);
    return kOk;
}

} // namespace

int runInfo(const std::string &path)
{
    Input input(path);
    if (!openOrReport(input)) return kBadInput;
    if (looksLikePicture(input.stream())) return pictureInfo(input);
    // Read line by line, so that a refusal names its line as `check` does.
    ListStream in(input.stream(), input.name(), false);
    ListHeader h;
    std::string message;
    if (!readListHeader(in, h, message)) return fail(kBadInput, message);
    const unsigned char isColor = h.isColor;
    const float header[4] = {h.xbase, h.ybase, h.width, h.height};
    String comment = h.comment;
    Summary summary;
    PointListElemRec elem{};
    unsigned char error = 0;
    while (mrkGetElem(&elem, isColor, in.stream(), &error) != nullptr) summary.add(elem);
    if (error != 0) {
        strFree(comment);
        return fail(kBadInput, elementRefusal(in, isColor != 0));
    }
    print(input.name(), isColor != 0, header, comment, summary);
    strFree(comment);
    return kOk;
}

} // namespace cli
