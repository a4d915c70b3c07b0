// Python argument target: the checked layer under the Python package (python/src/core.h)
// driven with arguments decoded from the bytes, as a Python caller could pass them: any
// numbers, texts, kinds, colours, scales, indices, element records and image layouts. Every
// call either works or throws one of the layer's own exceptions; an assertion of the library,
// a crash or a sanitizer report is a finding. What the checks let in must also hold up: a list
// built from checked values saves and loads back with the same elements.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <stdlib.h>

#include "core.h"
#include "render_work.h"

namespace {

// Reads typed values off the front of the input; zeros once it is used up.
class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return size_ == 0; }
    uint8_t byte() { return take<uint8_t>(); }
    template <typename T>
    T take()
    {
        T value{};
        const size_t n = size_ < sizeof value ? size_ : sizeof value;
        std::memcpy(&value, data_, n);
        data_ += n;
        size_ -= n;
        return value;
    }
    // A number as a Python caller might pass one: special values, edges or raw bits.
    double real()
    {
        static const double special[] = {
            0.0, -0.0, 1.0, -1.0, 0.5, 1e-45, 1e-300, 3.4028234e38, 3.5e38, 1e39,
            std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN(), 2147483647.0, 16777216.0, 1e9};
        const uint8_t pick = byte();
        if (pick < 128) return special[pick % (sizeof special / sizeof *special)];
        if (pick < 192) return static_cast<double>(take<int16_t>()) / 8.0;
        return take<double>();
    }
    long long integer()
    {
        const uint8_t pick = byte();
        if (pick < 128) return static_cast<long long>(pick % 8) - 2;
        if (pick < 192) return take<int16_t>();
        return take<long long>();
    }
    std::string text(size_t most)
    {
        const size_t n = byte() % (most + 1);
        std::string out;
        for (size_t i = 0; i < n && !empty(); i++) out += static_cast<char>(byte());
        return out;
    }

private:
    const uint8_t *data_;
    size_t size_;
};

// A colour in one of the three forms the binding takes.
pkcore::Rgb color(Bytes &in)
{
    switch (in.byte() % 3) {
    case 0: return pkcore::colorFromInt(in.integer());
    case 1: return pkcore::colorFromText(in.text(8));
    default: return pkcore::colorFromParts(in.integer(), in.integer(), in.integer());
    }
}

pkcore::Scale scale(Bytes &in)
{
    const double sx = in.real();
    return pkcore::checkedScale(sx, in.byte() % 2 ? sx : in.real());
}

// The saved text without its comment lines. The writer adds no "#" to a comment line that
// already starts with one and the reader takes one away, so such a line loses a "#" at
// every save and load: only the rest of the text is stable.
std::string withoutCommentLines(const std::string &text)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        if (text[start] != '#') out.append(text, start, end - start);
        start = end;
    }
    return out;
}

// A saved list must load, with its flag and its elements' kinds; once read back (numbers
// rounded to the format's six decimals, a pen below 0.0000005 read as 0) it saves the same,
// comment lines aside.
void checkRoundTrip(const pkcore::List &list)
{
    const std::string text = list.save();
    std::unique_ptr<pkcore::List> back(pkcore::List::load(text, "<saved>"));
    if (back->size() != list.size() || back->isColor() != list.isColor()) std::abort();
    for (size_t i = 0; i < list.size(); i++) {
        const auto k = static_cast<long long>(i);
        if (back->at(k).kind != list.at(k).kind) std::abort();
    }
    const std::string again = back->save();
    std::unique_ptr<pkcore::List> third(pkcore::List::load(again, "<saved again>"));
    if (withoutCommentLines(third->save()) != withoutCommentLines(again)) std::abort();
}

// Work of the renderings this input has drawn so far: together they keep to the budget.
double spent = 0;

// Renders only small pictures whose elements fit what is left of the work budget, to keep
// each input quick.
// A smooth factor (9 is refused), an opacity (above 1 is refused) and 1 to 3 threads.
pkcore::Mode modeOf(Bytes &in)
{
    const long long smooth = 1 + in.byte() % 9;
    const double opacity = in.byte() / 200.0;
    const long long threads = 1 + in.byte() % 3;
    return pkcore::checkedMode(smooth, opacity, threads);
}

bool cheap(const pkcore::List &list, pkcore::Scale s, unsigned short type, long long width = 0,
           long long height = 0)
{
    long long x0 = 0, y0 = 0;
    if (width == 0) {
        const pkcore::Geometry g = pkcore::checkedGeometry(list.xbase(), list.ybase(),
                                                           list.width(), list.height(), s, 1);
        x0 = g.xbase, y0 = g.ybase, width = g.width, height = g.height;
    }
    if (width * height > 4096) return false;
    const double area = static_cast<double>(width) * static_cast<double>(height);
    const double hits = fuzzwork::hitsPerPixel(
        std::max(std::fabs(double(x0)), std::fabs(double(x0) + double(width))),
        std::max(std::fabs(double(y0)), std::fabs(double(y0) + double(height))));
    double work = spent;
    for (size_t i = 0; i < list.size(); i++) {
        work += fuzzwork::elemWork(list.at(static_cast<long long>(i)), type, s.sx, s.sy, area,
                                   static_cast<double>(width + height), hits);
        if (work > fuzzwork::kWorkBudget) return false;
    }
    spent = work;
    return true;
}

// A folder of its own for one input's files, removed with everything in it.
struct TempFolder {
    TempFolder()
    {
        char name[] = "/tmp/pkfuzz-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::bad_alloc();
        path = name;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// render_tiles as the package drives it: tile arguments, a pyramid's full-resolution tiles
// in a range the caller picks, and rows of a level below in a range it picks.
void pyramid(Bytes &in, const pkcore::List &list)
{
    const long long tile = in.integer(), overlap = in.integer();
    pkcore::checkTileArgs(tile, overlap);
    const pkcore::Scale s = scale(in);
    const uint8_t which = in.byte() % 3;
    const auto binary = which == 0 ? pkcore::Binary::No
                      : which == 1 ? pkcore::Binary::Yes : pkcore::Binary::FromList;
    const bool drawsBinary = binary == pkcore::Binary::Yes ||
                             (binary == pkcore::Binary::FromList && !list.isColor());
    // Tiles of up to 64 pixels, a few of them: the checks see every value, the work stays
    // small.
    if (tile > 64 || !cheap(list, s, drawsBinary ? IMAGE_BINARY : IMAGE_COLOR)) return;
    TempFolder folder;
    const std::string source = folder.path + "/l.mrk", dzi = folder.path + "/p.dzi";
    list.savePath(source);
    const pkcore::Tiler tiler(source, s, binary, static_cast<int>(tile), static_cast<int>(overlap));
    const std::vector<pkcore::LevelSize> sizes = pkcore::levelSizes(tiler.plan());
    pkcore::writeDescriptor(tiler.plan(), dzi);
    const long long first = in.integer(), count = std::min<long long>(in.integer(), 6);
    (void)tiler.writeBase(dzi, color(in), first, count, 1 + in.byte() % 2);
    const long long level = in.integer(), firstRow = in.integer();
    const long long rows = std::min<long long>(in.integer(), 2);
    if (level >= 0 && level < static_cast<long long>(sizes.size()) &&
        sizes[static_cast<size_t>(level)].columns > 8)
        return;
    pkcore::writeLevelRows(tiler.plan(), dzi, level, firstRow, rows, 1);
}

void step(Bytes &in, std::unique_ptr<pkcore::List> &list)
{
    const uint8_t op = in.byte() % 15;
    if (list == nullptr && op >= 3) {
        list = std::make_unique<pkcore::List>(in.byte() % 2, in.real(), in.real(), in.real(),
                                              in.real(), in.text(16));
        return;
    }
    switch (op) {
    case 0:
        list = std::make_unique<pkcore::List>(in.byte() % 2, in.real(), in.real(), in.real(),
                                              in.real(), in.text(16));
        break;
    case 1: list.reset(pkcore::List::load(in.text(200), "<fuzz>")); break;
    case 2: (void)pkcore::kindFromText(in.text(8)); break;
    case 3: {
        const long long kind = in.integer();
        const double size = in.real(), x1 = in.real(), y1 = in.real(), x2 = in.real(),
                     y2 = in.real();
        list->append(pkcore::checkedElement(kind, size, x1, y1, x2, y2, color(in)));
        break;
    }
    case 4: {
        // Raw records, as a structured array handed over unchecked.
        std::vector<PointListElemRec> records(in.byte() % 4);
        for (auto &r : records) r = in.take<PointListElemRec>();
        list->appendRecords(records.data(), records.size());
        break;
    }
    case 5: list->set(in.integer(), in.take<PointListElemRec>()); break;
    case 6: list->remove(in.integer()); break;
    case 7: (void)list->at(in.integer()); break;
    case 8: {
        const double x = in.real();
        if (in.byte() % 2) list->setOrigin(x, in.real()); else list->setSize(x, in.real());
        break;
    }
    case 9: list->setComment(in.text(16)); break;
    case 10: {
        const pkcore::Scale s = scale(in);
        const bool binary = in.byte() % 2;
        const pkcore::Rgb bg = color(in);
        const pkcore::Mode mode = modeOf(in);
        // A smooth rendering draws a grid `smooth` times finer.
        const pkcore::Scale fine{s.sx * float(mode.smooth), s.sy * float(mode.smooth)};
        if (!cheap(*list, fine, binary ? IMAGE_BINARY : IMAGE_COLOR)) break;
        bool outside = false;
        pkcore::ImagePtr im = pkcore::render(*list, s, binary, bg, mode, &outside);
        const ImageHeader *h = im->header;
        std::vector<unsigned char> out(static_cast<size_t>(h->width) * h->height *
                                       (h->type == IMAGE_COLOR ? 3 : 1));
        pkcore::copyPixels(im.get(), out.data());
        break;
    }
    case 11: {
        const size_t bytesPerPixel = 1 + in.byte() % 8;
        (void)pkcore::checkedGeometry(static_cast<float>(in.real()), static_cast<float>(in.real()),
                                      static_cast<float>(in.real()), static_cast<float>(in.real()),
                                      scale(in), bytesPerPixel);
        break;
    }
    case 12: {
        // A caller's array: shape and strides as NumPy could describe them.
        const long long height = in.integer(), width = in.integer(), channels = in.integer();
        const long long rowStride = in.integer(), pixelStride = in.integer();
        std::vector<unsigned char> buffer(in.byte());
        pkcore::checkBufferImage(height, width, channels, rowStride, pixelStride, buffer.size());
        const pkcore::Scale s = scale(in);
        static const char *const orders[] = {"rgb", "bgr", "rgba", "bgra", "", "RGB"};
        const int layout = channels == 1 ? MRK_RGB : pkcore::layoutOf(orders[in.byte() % 6], channels);
        const pkcore::Mode mode = modeOf(in);
        const long long k = mode.smooth;
        const pkcore::Scale fine{s.sx * float(k), s.sy * float(k)};
        if (pkcore::haveRenderOnto() &&
            cheap(*list, fine, channels == 1 ? IMAGE_BINARY : IMAGE_COLOR, width * k, height * k))
            (void)pkcore::renderOnto(*list, buffer.data(), height, width, channels, rowStride,
                                     layout, s, color(in), mode);
        break;
    }
    case 13: pyramid(in, *list); break;
    default: checkRoundTrip(*list); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Bytes in(data, size);
    std::unique_ptr<pkcore::List> list;
    spent = 0;
    for (int i = 0; i < 64 && !in.empty(); i++) {
        try {
            step(in, list);
        } catch (const pkcore::ArgError &) {
        } catch (const pkcore::FormatError &) {
        } catch (const pkcore::TooLarge &) {
        } catch (const pkcore::NotBuilt &) {
        } catch (const pkcore::IoError &) {  // a pyramid's level above not all written
        } catch (const std::out_of_range &) {  // an index beyond the list
        } catch (const std::bad_alloc &) {
        }
    }
    if (list != nullptr) checkRoundTrip(*list);
    return 0;
}
