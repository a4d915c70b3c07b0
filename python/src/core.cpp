// The checked layer under the Python package: plain values in, library calls out.
#include "core.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/magic.h"
#include "pointlist/refusal_private.h"

namespace pkcore {
namespace {

// The element reader takes at most this many characters of a line at a time.
constexpr size_t kPiece = 299;

// Checks the plain values handed up from the Python package and turns them into calls on the
// point-list, image and Deep Zoom libraries, reporting each refusal as ArgError, FormatError,
// IoError, TooLarge or NotBuilt with a readable text. List owns one PointList: loading goes
// through a memory stream so a refused header or element can be found again by byte offset and
// named by line, and a lazily built vector of list nodes serves indexing. Every List mutator calls
// checkUnchanged first. Rendering checks geometry against 32-bit coordinates and physical memory
// before any image is made; the tile functions check their arguments, plan the pyramid and pass
// through to the dzi functions.
std::string number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Deleter for FilePtr: the stream is closed whenever its owner goes, a throw included.
struct FileCloser {
    void operator()(FILE *fp) const { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// A read stream over `data`, which must not be empty (fmemopen may refuse that).
FilePtr openMemory(std::string_view data)
{
    // fmemopen reads the caller's bytes in place, so data must outlive the stream; mode "r" never
    // writes through the cast pointer. A null stream is reported as out of memory.
    FILE *fp = fmemopen(const_cast<char *>(data.data()), data.size(), "r");
    if (fp == nullptr) throw std::bad_alloc();
    return FilePtr(fp);
}

// The 1-based number of the line holding byte `offset` of `data`.
long lineAt(std::string_view data, size_t offset)
{
    offset = std::min(offset, data.size());
    return 1 + static_cast<long>(std::count(data.begin(), data.begin() + offset, '\n'));
}

// In the order the header's numbers follow its word; headerError names the first one that fails.
const char *const kHeaderNames[] = {"xbase", "ybase", "width", "height"};

// Why the header of `data` does not read, and where: reads it again token by token.
FormatError headerError(std::string_view data, const std::string &name)
{
    FilePtr fp = openMemory(data);
    // Places the error on the line of the last byte consumed (ftell - 1), so a token that ends its
    // line is charged to that line and not the next.
    auto at = [&](const std::string &why) {
        const long pos = std::ftell(fp.get());
        const long line = lineAt(data, pos <= 0 ? 0 : static_cast<size_t>(pos - 1));
        return FormatError(name + ":" + std::to_string(line) + ": " + why, line);
    };
    String word = nullptr;
    // A failed magicStart counts as a missing header word, like a failed read; word is freed
    // either way.
    const bool gotWord = magicStart() == 0 && magicGetString(fp.get(), &word) == 0;
    const std::string text = gotWord ? strGet(word) : "";
    strFree(word);
    if (!gotWord) return at("no header: a list starts with MRK or CMRK");
    if (text != "MRK" && text != "CMRK")
        return at("'" + text + "' is not a point-list header (expected MRK or CMRK)");
    for (const char *what : kHeaderNames) {
        float value;
        if (magicGetFloat(fp.get(), &value) != 0)
            return at(std::string("the header's ") + what + " is missing or not a finite number");
    }
    strFree(magicComment());
    // Every token read on its own, yet mrkReadHeader refused the header: the message is general
    // and placed where the stream stands after magicComment.
    return at("the header does not read");
}

// The element line refused by the reader call that began reading at `from` and stopped at
// `after`. The reader takes pieces of at most kPiece characters from where it began (the
// first element line may begin after the header's whitespace, not at its line's start) and
// skips blank and "#" pieces: the refused piece is the one that ends at `after`.
// `midLine` tells that reading began inside a line whose first piece was read before.
FormatError elementError(std::string_view data, const std::string &name, long from, long after,
                         bool midLine, bool isColor)
{
    // from and after come from ftell, so they may be -1 or lie past the data: both are clamped,
    // with start never beyond end.
    const size_t end = after <= 0 ? 0 : std::min(static_cast<size_t>(after), data.size());
    size_t start = from <= 0 ? 0 : std::min(static_cast<size_t>(from), end);
    bool split = midLine;  // the refused piece is part of a longer line
    // Example: a 700-character line read from its start with end 598 gives pieces 0..299 and
    // 299..598; the second reaches end short of its line's end, so split is true.
    for (;;) {
        const size_t nl = data.find('\n', start);
        const size_t lineEnd = nl == std::string_view::npos ? data.size() : nl + 1;
        const size_t pieceEnd = std::min(start + kPiece, lineEnd);
        if (pieceEnd >= end) {
            split = split || pieceEnd < lineEnd;
            break;
        }
        // Recomputed, not accumulated: once a piece ends its line, the next begins a new one and
        // an earlier midLine no longer counts.
        split = pieceEnd < lineEnd;  // the next piece goes on with this line
        start = pieceEnd;
    }
    const std::string piece(data.substr(start, end - start));
    std::string why = mrkpriv::whyElementRefused(piece, isColor);
    if (why.empty()) throw std::bad_alloc();  // the line reads: the element got no memory
    if (split) why += " (in a line longer than 298 characters, read in pieces)";
    // The refused piece's last byte gives the line, so a piece ending in its newline is charged to
    // that line.
    const long line = lineAt(data, end == 0 ? 0 : end - 1);
    return FormatError(name + ":" + std::to_string(line) + ": " + why, line);
}

String commentString(std::string_view comment)
{
    // A NUL would cut the C string short, so it is refused rather than truncated. An empty comment
    // becomes nullptr; otherwise the caller owns the String and frees it with strFree.
    if (comment.find('\0') != std::string_view::npos)
        throw ArgError("the comment must not hold a NUL character");
    if (comment.empty()) return nullptr;
    const std::string text(comment);
    String s = strMake(text.c_str());
    if (s == nullptr) throw std::bad_alloc();
    return s;
}

// Checks a record as given: unlike checkedElement it neither clamps size nor drops x2 and y2, so
// all five must be finite whatever the kind.
void checkElement(const PointListElemRec &e)
{
    (void)checkedKind(e.kind);
    const float values[] = {e.size, e.x1, e.y1, e.x2, e.y2};
    const char *const names[] = {"size", "x1", "y1", "x2", "y2"};
    for (int i = 0; i < 5; i++)
        if (!std::isfinite(values[i]))
            throw ArgError(std::string(names[i]) + " must be a finite number");
}

}  // namespace

Rgb colorFromInt(long long value)
{
    if (value < 0 || value > 0xFFFFFF)
        throw ArgError("a colour number must be 0 to 0xFFFFFF, got " + std::to_string(value));
    Rgb c;
    // 0x336699 gives r 0x33, g 0x66, b 0x99: each cast keeps the low byte of its shift.
    c.r = static_cast<unsigned char>(value >> 16);
    c.g = static_cast<unsigned char>(value >> 8);
    c.b = static_cast<unsigned char>(value);
    return c;
}

Rgb colorFromText(std::string_view text)
{
    std::string_view digits = text;
    // With or without a leading '#', exactly six hex digits: "#0a0B0c" and "0a0b0c" pass, "#abc"
    // does not.
    if (!digits.empty() && digits[0] == '#') digits.remove_prefix(1);
    bool ok = digits.size() == 6;
    for (char ch : digits) ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
    if (!ok) throw ArgError("a colour text must be \"#rrggbb\", got \"" + std::string(text) + "\"");
    // After the digit check strtol cannot fail and the value is at most 0xFFFFFF, so
    // colorFromInt's range check always passes.
    return colorFromInt(std::strtol(std::string(digits).c_str(), nullptr, 16));
}

Rgb colorFromParts(long long r, long long g, long long b)
{
    for (long long v : {r, g, b})
        if (v < 0 || v > 255)
            throw ArgError("colour components must be 0 to 255, got " + std::to_string(v));
    Rgb c;
    c.r = static_cast<unsigned char>(r);
    c.g = static_cast<unsigned char>(g);
    c.b = static_cast<unsigned char>(b);
    return c;
}

float checkedFloat(const char *what, double value)
{
    // Narrowing a double beyond float range is undefined: refuse it before.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX))
        throw ArgError(std::string(what) + " must be a finite number within float range, got " +
                       number(value));
    // A tiny value passes and may narrow to 0 (1e-50 does): callers that need a positive value
    // test the narrowed result, as checkedScale does.
    return static_cast<float>(value);
}

unsigned char checkedKind(long long kind)
{
    if (kind < ELEM_POINT || kind > ELEM_FILL)
        throw ArgError("an element kind must be 1 to 4 (point, line, ellipse, fill), got " +
                       std::to_string(kind));
    return static_cast<unsigned char>(kind);
}

unsigned char kindFromText(std::string_view text)
{
    // Case-insensitive, by initial or full name: "L", "line" and "LINE" all give ELEM_LINE.
    std::string lower(text);
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower == "p" || lower == "point") return ELEM_POINT;
    if (lower == "l" || lower == "line") return ELEM_LINE;
    if (lower == "e" || lower == "ellipse") return ELEM_ELLIPSE;
    if (lower == "f" || lower == "fill") return ELEM_FILL;
    throw ArgError("unknown element kind \"" + std::string(text) +
                   "\" (expected point, line, ellipse or fill)");
}

PointListElemRec checkedElement(long long kind, double size, double x1, double y1, double x2,
                                double y2, Rgb color)
{
    PointListElemRec e{};
    e.kind = checkedKind(kind);
    // Size is checked for finiteness, then a negative one becomes 0: -3 gives 0.
    e.size = std::max(checkedFloat("size", size), 0.0f);
    e.x1 = checkedFloat("x1", x1);
    e.y1 = checkedFloat("y1", y1);
    // Only lines and ellipses have a second point; for a point or a fill, x2 and y2 are neither
    // checked nor kept, so even a NaN there is stored as 0.
    const bool pair = e.kind == ELEM_LINE || e.kind == ELEM_ELLIPSE;
    e.x2 = pair ? checkedFloat("x2", x2) : 0.0f;
    e.y2 = pair ? checkedFloat("y2", y2) : 0.0f;
    e.red = color.r;
    e.green = color.g;
    e.blue = color.b;
    return e;
}

Scale checkedScale(double sx, double sy)
{
    Scale s{checkedFloat("scale", sx), checkedFloat("scale", sy)};
    // The negated test also refuses a scale that narrowed to 0, such as 1e-50.
    if (!(s.sx > 0) || !(s.sy > 0))
        throw ArgError("scales must be greater than 0, got " + number(sx) + ", " + number(sy));
    return s;
}

size_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // When sysconf cannot tell, SIZE_MAX leaves the memory check without a limit; the product
    // saturates at SIZE_MAX rather than wrapping.
    if (pages <= 0 || pageSize <= 0) return SIZE_MAX;
    if (static_cast<size_t>(pages) > SIZE_MAX / static_cast<size_t>(pageSize)) return SIZE_MAX;
    return static_cast<size_t>(pages) * static_cast<size_t>(pageSize);
}

namespace {

// X·s formed in single precision, widened and rounded half away from zero.
double origin(float x, float s)
{
    // The product is formed in float before widening: origin(2.5, 1) is 3 and origin(-2.5, 1) is
    // -3.
    const double d = static_cast<double>(x * s);
    return d >= 0 ? std::trunc(d + 0.5) : std::trunc(d - 0.5);
}

}  // namespace

Geometry checkedGeometry(float xbase, float ybase, float width, float height, Scale scale,
                         size_t bytesPerPixel)
{
    const double x0 = origin(xbase, scale.sx), y0 = origin(ybase, scale.sy);
    // Sizes round up: width 10.2 at scale 1 is 11 pixels.
    const double w = std::ceil(static_cast<double>(width * scale.sx));
    const double h = std::ceil(static_cast<double>(height * scale.sy));
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    // Written as !(all hold) so a NaN in any term fails too. The last pixel must fit as well: x0 =
    // 2147483000 with w = 1000 ends at 2147483999 and is refused.
    if (!(w >= 1 && h >= 1 && w <= kMax && h <= kMax && x0 >= kMin && y0 >= kMin &&
          x0 + w - 1 <= kMax && y0 + h - 1 <= kMax))
        throw ArgError("an image of " + number(w) + " x " + number(h) + " pixels at (" +
                       number(x0) + ", " + number(y0) + ") does not fit 32-bit coordinates");
    // Formed in double, so it cannot overflow; bytesPerPixel 0 makes it 0, which always passes the
    // memory test.
    const double bytes = w * h * static_cast<double>(bytesPerPixel);
    if (bytes > static_cast<double>(physicalMemory()))
        throw TooLarge("an image of " + number(w) + " x " + number(h) +
                                " pixels needs more memory than this machine has");
    return Geometry{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(w),
                    static_cast<int>(h)};
}

void checkBufferImage(long long height, long long width, long long channels,
                      long long rowStride, long long pixelStride, size_t bufferSize)
{
    if (channels != 1 && channels != 3 && channels != 4)
        throw ArgError("an image has 1 channel (binary), 3 (colour) or 4 (colour and alpha), got " +
                       std::to_string(channels));
    constexpr long long kMax = std::numeric_limits<int32_t>::max();
    if (height < 1 || width < 1 || height > kMax || width > kMax)
        throw ArgError("an image must be 1 to 2^31-1 pixels each way, got " +
                       std::to_string(height) + " x " + std::to_string(width));
    // Packed pixels only: 3 channels with a pixel stride of 4 is refused.
    if (pixelStride != channels)
        throw ArgError("the pixels of a row must lie side by side (a C-ordered row)");
    const unsigned long long rowBytes =
        static_cast<unsigned long long>(width) * static_cast<unsigned long long>(channels);
    // A row stride shorter than a row would make rows overlap; negative strides, rows running
    // backwards, are refused as well.
    if (rowStride < 0 || static_cast<unsigned long long>(rowStride) < rowBytes)
        throw ArgError("rows must follow each other without overlapping");
    // Last byte: (height - 1) * rowStride + rowBytes - 1, checked without overflow.
    const unsigned long long rows = static_cast<unsigned long long>(height - 1);
    if (rowStride != 0 && rows > (SIZE_MAX - rowBytes) / static_cast<unsigned long long>(rowStride))
        throw ArgError("the image is larger than memory can address");
    // Example: 3 rows of 4 pixels with 3 channels and stride 16 need 2 * 16 + 12 = 44 bytes.
    if (rows * static_cast<unsigned long long>(rowStride) + rowBytes > bufferSize)
        throw ArgError("the image reaches beyond its buffer");
}

// ---- List ----

List::List(bool isColor, double xbase, double ybase, double width, double height,
           std::string_view comment)
{
    const float x = checkedFloat("xbase", xbase), y = checkedFloat("ybase", ybase);
    const float w = checkedFloat("width", width), h = checkedFloat("height", height);
    // The origin may be any finite float, but the size must be above 0.
    if (!(w > 0) || !(h > 0))
        throw ArgError("width and height must be greater than 0, got " + number(width) + ", " +
                       number(height));
    // Made before the list; if mrkNew fails the comment is freed here, and on success it is not.
    String c = commentString(comment);
    mrk_ = mrkNew(isColor ? 1 : 0, x, y, w, h, c);
    if (mrk_ == nullptr) {
        strFree(c);
        throw std::bad_alloc();
    }
}

List::~List() { mrkFree(mrk_); }

List *List::load(std::string_view data, const std::string &name)
{
    if (data.empty()) throw FormatError(name + ":1: empty input: no header", 1);
    FilePtr fp = openMemory(data);
    unsigned char isColor = 0;
    float x, y, w, h;
    String comment = nullptr;
    if (mrkReadHeader(fp.get(), &isColor, &x, &y, &w, &h, &comment) != 0)
        throw headerError(data, name);
    if (!(w > 0) || !(h > 0)) {
        strFree(comment);
        const long line = lineAt(data, 0);
        throw FormatError(name + ":" + std::to_string(line) +
                              ": the header's width and height must be greater than 0", line);
    }
    PointList mrk = mrkNew(isColor, x, y, w, h, comment);
    if (mrk == nullptr) {
        strFree(comment);
        throw std::bad_alloc();
    }
    // nothrow so a failed allocation can free mrk by hand before throwing; from here on, owned
    // deletes the list on any throw.
    List *list = new (std::nothrow) List(mrk);
    if (list == nullptr) {
        mrkFree(mrk);
        throw std::bad_alloc();
    }
    std::unique_ptr<List> owned(list);
    bool midLine = false;  // the last read stopped inside a line longer than a piece
    for (;;) {
        unsigned char error = 0;
        // from and after bracket the bytes one reader call consumes, so a refusal can be traced to
        // its piece; a null element with error 0 is the end of input.
        const long from = std::ftell(fp.get());
        PointListElem e = mrkGetElem(nullptr, isColor, fp.get(), &error);
        const long after = std::ftell(fp.get());
        if (e == nullptr) {
            if (error == 0) break;
            throw elementError(data, name, from, after, midLine, isColor != 0);
        }
        // True when the read stopped inside a line (the byte before the position is not a
        // newline), so a later refusal may lie in a further piece of that line; at the end of the
        // data it is false.
        midLine = after > 0 && static_cast<size_t>(after) < data.size() &&
                  data[static_cast<size_t>(after) - 1] != '\n';
        if (liAdd(mrk->elems, e) == nullptr) {
            // The element that was not added is freed here before the list is dropped.
            mrkFreeElem(e);
            throw std::bad_alloc();
        }
    }
    // A stream error can end the loop like the end of input; ferror tells them apart.
    if (std::ferror(fp.get())) throw IoError(name + ": read error", 0);
    return owned.release();
}

List *List::loadPath(const std::string &path)
{
    // Reads the whole file in 64 KiB chunks, then parses it through load, which names the path in
    // its messages.
    FILE *raw = std::fopen(path.c_str(), "rb");
    if (raw == nullptr) throw IoError(path + ": " + std::strerror(errno), errno);
    FilePtr fp(raw);
    std::string data;
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, raw)) > 0) data.append(buffer, n);
    if (std::ferror(raw)) throw IoError(path + ": read error", errno);
    return load(data, path);
}

std::string List::save() const
{
    char *buf = nullptr;
    size_t size = 0;
    // open_memstream sets buf and size only at fflush or fclose, so owned takes buf after the
    // close; any failure of a stream in memory is reported as out of memory.
    FILE *fp = open_memstream(&buf, &size);
    if (fp == nullptr) throw std::bad_alloc();
    const int result = mrkSaveF(mrk_, fp);
    const int closed = std::fclose(fp);
    std::unique_ptr<char, decltype(&std::free)> owned(buf, &std::free);
    if (result != 0 || closed != 0) throw std::bad_alloc();
    return std::string(buf, size);
}

void List::savePath(const std::string &path) const
{
    // errno is read at once; when it is 0 the message carries no system text.
    if (mrkSave(mrk_, path.c_str()) != 0) {
        const int error = errno;
        throw IoError(path + ": cannot be written" +
                          (error != 0 ? std::string(": ") + std::strerror(error) : ""),
                      error);
    }
}

void List::index() const
{
    // Built once, node pointers in list order, so later lookups by position need no walk; set,
    // appendRecords and remove keep it in step.
    if (indexed_) return;
    index_.clear();
    for (ListNode n = liFirst(mrk_->elems); n != nullptr; n = liNext(n)) index_.push_back(n);
    indexed_ = true;
}

size_t List::size() const
{
    index();
    return index_.size();
}

size_t List::position(long long i) const
{
    index();
    const long long n = static_cast<long long>(index_.size());
    // Negative positions count from the end: with 5 elements, -1 is 4 and -6 is out of range.
    if (i < 0) i += n;
    if (i < 0 || i >= n) throw std::out_of_range("element index out of range");
    return static_cast<size_t>(i);
}

PointListElem List::node(long long i) const
{
    // position builds the index before index_ is read.
    return static_cast<PointListElem>(liGet(index_[position(i)]));
}

void List::checkUnchanged() const
{
    // Every mutator below calls this first, so nothing in the list changes while readers_ counts a
    // reader.
    if (readers_ != 0)
        throw std::logic_error("the point list is being read by another thread");
}

// The record is copied out; changing the copy does not change the list.
PointListElemRec List::at(long long i) const { return *node(i); }

void List::set(long long i, const PointListElemRec &elem)
{
    checkUnchanged();
    checkElement(elem);
    // The whole record, kind included, is overwritten in place; the node, and so the index, stay
    // as they were.
    PointListElem e = node(i);
    *e = elem;
}

void List::append(const PointListElemRec &elem) { appendRecords(&elem, 1); }

void List::appendRecords(const PointListElemRec *records, size_t count)
{
    checkUnchanged();
    // Every record is checked before any is added, so a bad one leaves the list as it was; the
    // message names its position, as in "element 2: size must be a finite number".
    for (size_t i = 0; i < count; i++) {
        try {
            checkElement(records[i]);
        } catch (const ArgError &e) {
            throw ArgError("element " + std::to_string(i) + ": " + e.what());
        }
    }
    index();
    // Both reservations happen before anything is added, so the push_backs below cannot throw and
    // only mrkNewElem or liAdd can fail.
    index_.reserve(index_.size() + count);
    std::vector<ListNode> nodes;
    nodes.reserve(count);
    // All or nothing: what this call appended goes again when memory runs out.
    auto undo = [&]() {
        // This call's nodes sit at the end of index_, so one pop per node removes exactly them.
        for (ListNode n : nodes) {
            mrkFreeElem(static_cast<PointListElem>(liGet(n)));
            liRem(n);
            index_.pop_back();
        }
    };
    for (size_t i = 0; i < count; i++) {
        const PointListElemRec &r = records[i];
        const unsigned char rgb[3] = {r.red, r.green, r.blue};
        PointListElem e = mrkNewElem(r.kind, rgb, r.size, r.x1, r.y1, r.x2, r.y2);
        ListNode n = e == nullptr ? nullptr : liAdd(mrk_->elems, e);
        if (n == nullptr) {
            if (e != nullptr) mrkFreeElem(e);
            undo();
            throw std::bad_alloc();
        }
        nodes.push_back(n);
        index_.push_back(n);
    }
}

void List::remove(long long i)
{
    checkUnchanged();
    const size_t at = position(i);
    ListNode n = index_[at];
    PointListElem e = static_cast<PointListElem>(liGet(n));
    liRem(n);
    mrkFreeElem(e);
    // Erasing shifts later positions down: removing 1 of 3 makes the old 2 the new 1.
    index_.erase(index_.begin() + static_cast<ptrdiff_t>(at));
}

void List::copyRecords(PointListElemRec *out) const
{
    // Walks the list, not the index; out must hold size() records.
    for (ListNode n = liFirst(mrk_->elems); n != nullptr; n = liNext(n))
        *out++ = *static_cast<PointListElem>(liGet(n));
}

void List::setOrigin(double xbase, double ybase)
{
    checkUnchanged();
    const float x = checkedFloat("xbase", xbase), y = checkedFloat("ybase", ybase);
    mrk_->xbase = x;
    mrk_->ybase = y;
}

void List::setSize(double width, double height)
{
    checkUnchanged();
    const float w = checkedFloat("width", width), h = checkedFloat("height", height);
    if (!(w > 0) || !(h > 0))
        throw ArgError("width and height must be greater than 0, got " + number(width) + ", " +
                       number(height));
    // Both new values are checked before either is stored, as in the constructor.
    mrk_->width = w;
    mrk_->height = h;
}

std::string List::comment() const { return strGet(mrk_->comment); }

void List::setComment(std::string_view comment)
{
    checkUnchanged();
    // The new comment is made first, so a refused one (holding a NUL) leaves the old comment in
    // place.
    String c = commentString(comment);
    strFree(mrk_->comment);
    mrk_->comment = c;
}

// ---- rendering ----

void ImageFree::operator()(Image *im) const
{
    // Null is ignored, and the image's own type is passed to im_Free_.
    if (im != nullptr) im_Free_(im, im->header->type);
}

size_t renderBytesPerPixel(bool binary) { return binary ? 2 : 7; }

int checkedThreads(long long threads)
{
    if (threads < 1 || threads > 1024)
        throw ArgError("threads must be 1 to 1024, got " + std::to_string(threads));
    return static_cast<int>(threads);
}

Mode checkedMode(long long smooth, double opacity, long long threads)
{
    if (smooth < 1 || smooth > 8)
        throw ArgError("smooth is the fine grid's factor, 1 (exact) to 8, got " + std::to_string(smooth));
    // The negated test also refuses NaN.
    if (!(opacity >= 0 && opacity <= 1)) throw ArgError("opacity must lie in 0..1, got " + number(opacity));
    // opacity is narrowed to float only after the range check.
    return Mode{static_cast<int>(smooth), static_cast<float>(opacity), checkedThreads(threads)};
}

namespace {

MrkOptions optionsOf(Mode mode)
{
    // Starts from the library's defaults and overrides only smooth, opacity and threads.
    MrkOptions options = MRK_OPTIONS_DEFAULT;
    options.smooth = mode.smooth;
    options.opacity = mode.opacity;
    options.threads = mode.threads;
    return options;
}

}  // namespace

ImagePtr render(const List &list, Scale scale, bool binary, Rgb background, Mode mode,
                bool *outside)
{
    // Coordinates and memory are checked before any image is made, so an oversized list throws
    // instead of trying to allocate.
    const PointList m = list.raw();
    (void)checkedGeometry(m->xbase, m->ybase, m->width, m->height, scale,
                          renderBytesPerPixel(binary));
    if (mode.opacity != 1) throw ArgError("opacity draws onto a picture: use render_onto");
    const unsigned char bg[3] = {background.r, background.g, background.b};
    const MrkOptions options = optionsOf(mode);
    signed char flag = 0;
    Image *im = mrkRenderWith(m, binary ? IMAGE_BINARY : IMAGE_COLOR, scale.sx, scale.sy, bg,
                              &options, &flag);
    // A null image is taken as out of memory, the geometry having passed.
    if (im == nullptr) throw std::bad_alloc();
    *outside = flag != 0;
    return ImagePtr(im);
}

void copyPixels(const Image *im, unsigned char *out)
{
    const ImageHeader *h = im->header;
    const size_t bpp = h->type == IMAGE_COLOR ? 3 : 1; // grey and binary: one byte
    const size_t rowBytes = static_cast<size_t>(h->width) * bpp;
    // Rows are packed into out with no padding, so out needs width * height * bpp bytes: a colour
    // 4 x 2 image gives 12-byte rows and 24 bytes; each source row is found at rows[ybase + y],
    // xbase pixels in.
    for (int y = 0; y < h->height; y++) {
        const unsigned char *row =
            im->rows[h->ybase + y] + static_cast<ptrdiff_t>(h->xbase) * static_cast<ptrdiff_t>(bpp);
        std::memcpy(out + static_cast<size_t>(y) * rowBytes, row, rowBytes);
    }
}

bool haveRenderOnto()
{
#ifdef POINTKIT_HAVE_RENDER_ONTO
    return true;
#else
    return false;
#endif
}

int layoutOf(std::string_view order, long long channels)
{
    // For 4 channels "rgb" and "rgba" give the same layout, and "rgba" with 3 channels is refused;
    // a 1-channel image passes with "rgb" or "bgr", and renderOnto then accepts only MRK_RGB.
    const bool four = channels == 4;
    if (order == "rgb") return four ? MRK_RGBA : MRK_RGB;
    if (order == "bgr") return four ? MRK_BGRA : MRK_BGR;
    if (order == "rgba" && four) return MRK_RGBA;
    if (order == "bgra" && four) return MRK_BGRA;
    throw ArgError("order must be \"rgb\" or \"bgr\" for 3 channels, or \"rgba\" or \"bgra\" "
                   "(or \"rgb\", \"bgr\") for 4, got \"" + std::string(order) + "\" for " +
                   std::to_string(channels));
}

bool renderOnto(const List &list, unsigned char *data, long long height, long long width,
                long long channels, long long rowStride, int layout, Scale scale, Rgb ink,
                Mode mode)
{
    // The size passed is the span the image itself reaches, so this call checks channels, extents
    // and strides against each other, not against the caller's buffer.
    checkBufferImage(height, width, channels, rowStride, channels,
                     static_cast<size_t>((height - 1) * rowStride + width * channels));
    const bool colour = channels != 1;
    if (!colour && layout != MRK_RGB) throw ArgError("a binary image has no channel order");
    // A 4-channel layout must go with exactly 4 channels, and a 3-channel one with 3.
    if (colour && (layout == MRK_RGBA || layout == MRK_BGRA) != (channels == 4))
        throw ArgError("the layout does not match the image's " + std::to_string(channels) +
                       " channels");
    if (!colour && (mode.smooth > 1 || mode.opacity != 1))
        throw ArgError("a bool image cannot hold smooth marks or an opacity: draw onto a "
                       "uint8 colour image");
#ifdef POINTKIT_HAVE_RENDER_ONTO
    // The caller's pixels seen as an image at origin (0, 0): a row table over its rows.
    std::vector<unsigned char *> rows(static_cast<size_t>(height));
    for (long long y = 0; y < height; y++) rows[static_cast<size_t>(y)] = data + y * rowStride;
    // Zero-initialised, so every field not set below, the origin among them, is 0.
    ImageHeader header{};
    header.width = static_cast<int32_t>(width);
    header.height = static_cast<int32_t>(height);
    header.type = colour ? IMAGE_COLOR : IMAGE_BINARY;
    Image im{rows.data(), &header};
    const unsigned char inkBytes[3] = {ink.r, ink.g, ink.b};
    MrkOptions options = optionsOf(mode);
    options.layout = layout;
    signed char flag = 0;
    // A nonzero return is taken as out of memory; flag becomes the answer about marks outside.
    if (mrkRenderOntoWith(list.raw(), &im, scale.sx, scale.sy, inkBytes, &options, &flag) != 0)
        throw std::bad_alloc();
    return flag != 0;
#else
    (void)list, (void)data, (void)scale, (void)ink, (void)mode;
    throw NotBuilt("drawing onto images is not in this build of the library");
#endif
}

namespace {

enum class PictureKind { Png, Pbm, Ppm, Pnm, Jpeg, Tiff };

// Quality of the JPEG files written.
constexpr int kJpegQuality = 90;

PictureKind pictureKind(const std::string &path)
{
    // The extension follows the last dot and is matched case-insensitively: "a.PNG" is Png, while
    // "dir.png/file" gives "png/file" and is refused.
    const size_t dot = path.find_last_of('.');
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char &ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (ext == "png") return PictureKind::Png;
    if (ext == "pbm") return PictureKind::Pbm;
    if (ext == "ppm") return PictureKind::Ppm;
    if (ext == "pnm") return PictureKind::Pnm;
    if (ext == "jpg" || ext == "jpeg") return PictureKind::Jpeg;
    if (ext == "tif" || ext == "tiff") return PictureKind::Tiff;
    throw ArgError(path + ": the output must end in .png, .pbm, .ppm, .pnm, .jpg, .jpeg, .tif "
                          "or .tiff");
}

}  // namespace

bool renderFile(const std::string &listPath, const std::string &outPath, Scale scale,
                bool binary, Rgb background)
{
    const PictureKind kind = pictureKind(outPath);
    // .pnm takes either kind.
    if ((kind == PictureKind::Pbm && !binary) || (kind == PictureKind::Ppm && binary))
        throw ArgError(outPath + ": a binary image goes to .pbm, a colour one to .ppm");
    // The whole list is read through the checked loader: a malformed line is named, and the
    // header's geometry is checked before an image is made.
    std::unique_ptr<List> list(List::loadPath(listPath));
    bool outside = false;
    ImagePtr im = render(*list, scale, binary, background, Mode{}, &outside);
    // Written under NAME.part and renamed over outPath, so a failed write leaves outPath untouched
    // and the part file is removed.
    const std::string temp = outPath + ".part";
    int result;
    switch (kind) {
    case PictureKind::Png: result = imWritePng(im.get(), temp.c_str()); break;
    case PictureKind::Jpeg: result = imWriteJpeg(im.get(), temp.c_str(), kJpegQuality); break;
    case PictureKind::Tiff: result = imWriteTiff(im.get(), temp.c_str()); break;
    default: result = imWritePnm(im.get(), temp.c_str()); break;
    }
    if (result != 0 || std::rename(temp.c_str(), outPath.c_str()) != 0) {
        // errno may be 0 after an image writer fails; the message then has no system text.
        const int error = errno;
        std::remove(temp.c_str());
        throw IoError(outPath + ": cannot be written" +
                          (error != 0 ? std::string(": ") + std::strerror(error) : ""),
                      error);
    }
    return outside;
}

Scale previewScale(float width, float height)
{
    const float side = static_cast<float>(kPreviewSide);
    const float longest = std::max(width, height);
    // kPreviewMost caps the scale for small lists; the loop below ends at 0 at the latest, which
    // previewPng refuses.
    float s = std::min(kPreviewMost, side / longest);
    // The quotient may round up so far that the product's ceiling passes the side.
    while (s > 0 && (std::ceil(width * s) > side || std::ceil(height * s) > side))
        s = std::nextafter(s, 0.0f);
    return Scale{s, s};
}

std::string previewPng(const List &list)
{
    // A list that is not colour is previewed as a binary image, with background Rgb{}, all
    // components 0.
    const bool binary = !list.isColor();
    const Scale scale = previewScale(list.width(), list.height());
    if (!(scale.sx > 0)) throw ArgError("the list is too thin to preview");
    bool outside;
    ImagePtr im = render(list, scale, binary, Rgb{}, Mode{}, &outside);
    char *bytes = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&bytes, &size);
    if (fp == nullptr) throw std::bad_alloc();
    const int rc = imWritePngFastF(im.get(), fp);
    const bool closed = std::fclose(fp) == 0;
    std::unique_ptr<char, decltype(&std::free)> owned(bytes, &std::free);
    if (rc != 0 || !closed) throw std::bad_alloc(); // a stream in memory fails only so
    return std::string(bytes, size);
}

KindCounts kindCounts(const List &list)
{
    KindCounts counts{};
    for (ListNode ln = liFirst(list.raw()->elems); ln != nullptr; ln = liNext(ln)) {
        const unsigned char kind = static_cast<PointListElem>(liGet(ln))->kind;
        // Counts are indexed by kind code, and kinds outside the range are skipped.
        if (kind >= ELEM_POINT && kind <= ELEM_FILL) counts.of[kind]++;
    }
    return counts;
}


// ---- Deep Zoom pyramids ----

namespace {

[[noreturn]] void throwDzi(const std::string &what)
{
    // errno is read before dziError() builds the message, which could change it.
    const int error = errno;
    throw IoError(what + ": " + dziError(), error);
}

bool hasFill(PointList mrk)
{
    for (ListNode ln = liFirst(mrk->elems); ln != nullptr; ln = liNext(ln))
        if (static_cast<PointListElem>(liGet(ln))->kind == ELEM_FILL) return true;
    return false;
}

}  // namespace

void checkTileArgs(long long tile, long long overlap)
{
    // The same bounds as dziPlan, reported here with the values: tile 255 allows an overlap up to
    // 127.
    if (tile < 1 || tile > 4096)
        throw ArgError("tile must be 1 to 4096 pixels, got " + std::to_string(tile));
    if (overlap < 0 || overlap > tile / 2)
        throw ArgError("overlap must be 0 to tile / 2 (" + std::to_string(tile / 2) +
                       ") pixels, got " + std::to_string(overlap));
}

std::vector<LevelSize> levelSizes(const DziPlan &plan)
{
    // Level 0 comes first, so back() is the full resolution.
    std::vector<LevelSize> sizes(static_cast<size_t>(plan.levels));
    for (int level = 0; level < plan.levels; level++) {
        LevelSize &s = sizes[static_cast<size_t>(level)];
        if (dziLevelSize(&plan, level, &s.width, &s.height, &s.columns, &s.rows) != 0)
            throw ArgError("level " + std::to_string(level) + " is not in the pyramid");
    }
    return sizes;
}

namespace {

// The list file loaded and checked for tiles of its rendering; *plan gets its pyramid.
std::unique_ptr<List> loadForTiles(const std::string &listPath, Scale scale, Binary &binary,
                                   int tile, int overlap, DziPlan *plan)
{
    checkTileArgs(tile, overlap);
    std::unique_ptr<List> list(List::loadPath(listPath));
    const PointList m = list->raw();
    // FromList follows the list's colour flag, and the choice is written back through the
    // reference for the caller to use.
    if (binary == Binary::FromList) binary = m->isColor ? Binary::No : Binary::Yes;
    // Tiles never hold the whole rendering: only its coordinates must fit.
    const Geometry g = checkedGeometry(m->xbase, m->ybase, m->width, m->height, scale, 0);
    if (binary == Binary::Yes && hasFill(m))
        throw ArgError(listPath + ": the list holds fill elements, and a fill floods whatever "
                       "region it is in, anywhere in the picture: its binary rendering cannot "
                       "be cut into tiles");
    if (dziPlan(g.width, g.height, tile, overlap, plan) != 0)
        throw ArgError("no pyramid of " + std::to_string(g.width) + " x " +
                       std::to_string(g.height) + " pixels in tiles of " + std::to_string(tile));
    return list;
}

}  // namespace

Tiler::Tiler(const std::string &listPath, Scale scale, Binary binary, int tile, int overlap)
{
    // plan_ is filled by loadForTiles; the List is destroyed when the constructor returns, and
    // only plan_ and index_ are kept.
    const std::unique_ptr<List> list = loadForTiles(listPath, scale, binary, tile, overlap, &plan_);
    index_ = mrkIndexNew(list->raw(), binary == Binary::Yes ? IMAGE_BINARY : IMAGE_COLOR,
                         scale.sx, scale.sy);
    if (index_ == nullptr) throw std::bad_alloc();
}

Tiler::~Tiler() { mrkIndexFree(index_); }

bool Tiler::indexOutside() const { return mrkIndexOutside(index_) != 0; }

bool Tiler::writeBase(const std::string &dziPath, Rgb ink, long long first, long long count,
                      int threads) const
{
    // Called only for its throw; the result is not needed.
    checkedThreads(threads);
    const LevelSize top = levelSizes(plan_).back();
    const long long tiles = static_cast<long long>(top.columns) * top.rows;
    // Written as count > tiles - first so the sum cannot overflow: with 6 tiles, first 4 and count
    // 2 pass, count 3 does not.
    if (first < 0 || count < 0 || first > tiles || count > tiles - first)
        throw ArgError("tiles " + std::to_string(first) + " + " + std::to_string(count) +
                       " are not all among the " + std::to_string(tiles) +
                       " of the full resolution");
    const unsigned char rgb[3] = {ink.r, ink.g, ink.b};
    signed char outside = 0;
    if (dziWriteBaseTiles(index_, &plan_, dziPath.c_str(), rgb, static_cast<long>(first),
                          static_cast<long>(count), threads, &outside) != 0)
        throwDzi(dziPath);
    return outside != 0;
}

void writeDescriptor(const DziPlan &plan, const std::string &dziPath)
{
    if (dziWriteDescriptor(&plan, dziPath.c_str()) != 0) throwDzi(dziPath);
}

void writeLevelRows(const DziPlan &plan, const std::string &dziPath, long long level,
                    long long firstRow, long long rowCount, int threads)
{
    checkedThreads(threads);
    // Only levels 0 to levels - 2: the full resolution is written by writeBase.
    if (level < 0 || level >= plan.levels - 1)
        throw ArgError("level " + std::to_string(level) + " is not below the full resolution (" +
                       std::to_string(plan.levels - 1) + ")");
    const LevelSize size = levelSizes(plan)[static_cast<size_t>(level)];
    // The same overflow-free form as writeBase's tile range.
    if (firstRow < 0 || rowCount < 0 || firstRow > size.rows || rowCount > size.rows - firstRow)
        throw ArgError("rows " + std::to_string(firstRow) + " + " + std::to_string(rowCount) +
                       " are not all among the " + std::to_string(size.rows) + " of level " +
                       std::to_string(level));
    if (dziWriteLevelRows(&plan, dziPath.c_str(), static_cast<int>(level),
                          static_cast<int>(firstRow), static_cast<int>(rowCount), threads) != 0)
        throwDzi(dziPath);
}

bool writePyramid(const std::string &listPath, const std::string &dziPath, Scale scale,
                  Binary binary, Rgb ink, int tile, int overlap, int threads)
{
    checkedThreads(threads);
    DziPlan plan;
    // loadForTiles resolves Binary::FromList, so binary is Yes or No by the call below.
    const std::unique_ptr<List> list = loadForTiles(listPath, scale, binary, tile, overlap, &plan);
    const unsigned char rgb[3] = {ink.r, ink.g, ink.b};
    signed char outside = 0;
    // The list is checked here and again by dziWritePyramid, which makes its own plan and index.
    if (dziWritePyramid(list->raw(), binary == Binary::Yes ? IMAGE_BINARY : IMAGE_COLOR,
                        scale.sx, scale.sy,
                        rgb, tile, overlap, threads, dziPath.c_str(), &outside) != 0)
        throwDzi(dziPath);
    return outside != 0;
}

}  // namespace pkcore
