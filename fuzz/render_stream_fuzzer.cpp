// Streaming renderer target. The first bytes choose the image type, the two scales and the
// background; the rest is a point-list stream that is read as a caller does (magicStart,
// the magic word) and then drawn by mrkLoadAndRender. A first pass over the stream skips
// inputs whose image would be larger than kMaxPixels or whose elements would cost more
// than the budget of render_work.h, so that one run stays small.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/magic.h"
#include "pointlist/mrk.h"
#include "render_work.h"

namespace {

const double kMaxPixels = 1000000;
const size_t kSettings = 6;  // type, sx, sy, red, green, blue

unsigned short typeOf(uint8_t b)
{
    switch (b % 8) {
    case 0: return IMAGE_GRAY;  // refused
    case 1: case 2: case 3: return IMAGE_BINARY;
    default: return IMAGE_COLOR;
    }
}

// The estimated cost of drawing the elements of `fp`, read up to the end or the first bad
// line, into an image of `area` pixels and `sides` width plus height.
double streamWork(FILE *fp, bool colour, unsigned short type, float sx, float sy, double area,
                  double sides, double hits)
{
    PointListElemRec elem = {};
    unsigned char error;
    double work = 0;
    while (work <= fuzzwork::kWorkBudget &&
           mrkGetElem(&elem, colour ? 1 : 0, fp, &error) != nullptr)
        work += fuzzwork::elemWork(elem, type, sx, sy, area, sides, hits);
    return work;
}

// Whether `text` asks for an image larger than kMaxPixels at these scales, as the driver
// sizes it, or for more drawing than the budget. A header that does not read is no reason
// to skip: the driver must refuse it itself.
bool tooLarge(const uint8_t *text, size_t size, unsigned short type, float sx, float sy)
{
    FILE *fp = fmemopen(const_cast<uint8_t *>(text), size, "r");
    if (fp == nullptr) return true;
    String word = nullptr;
    float x0, y0, w, h;
    bool large = false;
    if (magicStart() == 0 && magicGetString(fp, &word) == 0 && magicGetFloat(fp, &x0) == 0 &&
        magicGetFloat(fp, &y0) == 0 && magicGetFloat(fp, &w) == 0 &&
        magicGetFloat(fp, &h) == 0) {
        const double width = std::ceil(static_cast<double>(w * sx));
        const double height = std::ceil(static_cast<double>(h * sy));
        if (width > 0 && height > 0) {
            large = width * height > kMaxPixels;
            strFree(magicComment());
            const bool colour = std::strcmp(strGet(word), "CMRK") == 0;
            const double x = static_cast<double>(x0 * sx), y = static_cast<double>(y0 * sy);
            const double hits = fuzzwork::hitsPerPixel(std::fabs(x) + width, std::fabs(y) + height);
            if (!large && type != IMAGE_GRAY)
                large = streamWork(fp, colour, type, sx, sy, width * height, width + height, hits) >
                        fuzzwork::kWorkBudget;
        }
    }
    strFree(word);
    std::fclose(fp);
    return large;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size <= kSettings) return 0;
    const unsigned short type = typeOf(data[0]);
    const float sx = fuzzwork::scaleOf(data[1]), sy = fuzzwork::scaleOf(data[2]);
    const unsigned char background[3] = {data[3], data[4], data[5]};
    const uint8_t *text = data + kSettings;
    const size_t length = size - kSettings;
    if (tooLarge(text, length, type, sx, sy)) return 0;

    FILE *fp = fmemopen(const_cast<uint8_t *>(text), length, "r");
    if (fp == nullptr) return 0;
    String word = nullptr;
    if (magicStart() == 0 && magicGetString(fp, &word) == 0) {
        const bool colour = std::strcmp(strGet(word), "CMRK") == 0;
        if (colour || std::strcmp(strGet(word), "MRK") == 0) {
            signed char outside = -1;
            Image *im = mrkLoadAndRender(fp, colour ? 1 : 0, type, sx, sy, background,
                                         &outside);
            if (im != nullptr) {
                if (outside != 0 && outside != 1) std::abort();
                if (im->header->type != type) std::abort();
                im_Free_(im, im->header->type);
            }
        }
    }
    strFree(word);
    std::fclose(fp);
    return 0;
}
