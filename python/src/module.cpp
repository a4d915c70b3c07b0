// pointkit._pointkit: the Python binding. Converts Python objects to the plain values of the
// checked layer (core.h) and back; every check lives there. Drawing runs without the
// interpreter lock, while the list it draws refuses changes.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core.h"

namespace py = pybind11;
using namespace pkcore;
using PkList = pkcore::List;

// Bridges Python objects and the pkcore checked layer. The anonymous-namespace converters turn
// str/bytes, numbers, colours, scales, paths and plan tuples into plain C++ values. The module
// body then registers `Element` (a value wrapper around one packed 24-byte record), `PointList`
// (the core List exposed as a mutable sequence), the load/save/render functions and the
// `_Tiler`/`_tiles_*` pyramid helpers. Each call that draws or does file I/O converts its
// arguments first, while the interpreter lock is held, then releases the lock. Where such a call
// reads a list, a `Reading` guard surrounds the release. One exception translator maps the core's
// exception types onto Python's.
static_assert(sizeof(PointListElemRec) == 24, "element records are 4 bytes and 5 floats");
// Size 24 with `size` at offset 4 and `y2` at offset 20 means four bytes (kind, red, green, blue)
// are followed directly by five floats. `elementDtype` declares the same layout, so NumPy buffers
// of `ELEMENT_DTYPE` can be handed over as `PointListElemRec` arrays without any conversion.
static_assert(offsetof(PointListElemRec, size) == 4 && offsetof(PointListElemRec, y2) == 20,
              "element records have no padding");

namespace {

// Default colour when `toRgb` is given None and no other fallback. It is the colour of elements
// built without a `color` argument.
const Rgb kWhite{255, 255, 255};

// Text crossing into the library: UTF-8, any undecodable byte kept as a lone surrogate.
std::string encodeText(const py::handle &obj, const char *what)
{
    // Bytes are passed through unchanged, with no UTF-8 check.
    if (py::isinstance<py::bytes>(obj)) return obj.cast<std::string>();
    if (!py::isinstance<py::str>(obj))
        throw py::type_error(std::string(what) + " must be str or bytes");
    // With surrogateescape, a lone surrogate from an earlier decode turns back into its original
    // byte, so a non-UTF-8 comment survives a decode and re-encode. For example, byte 0xFF decodes
    // to U+DCFF, which encodes back to 0xFF.
    return obj.attr("encode")("utf-8", "surrogateescape").cast<std::string>();
}

py::str decodeText(const std::string &text)
{
    // Inverse of `encodeText`: any byte that is not valid UTF-8 becomes a lone surrogate instead
    // of raising.
    return py::bytes(text).attr("decode")("utf-8", "surrogateescape");
}

bool isInteger(const py::handle &obj)
{
    // `bool` is a subclass of `int` in Python and would pass `PyIndex_Check`. It is excluded so
    // that True is never read as 1. Anything with `__index__`, such as a NumPy integer, counts.
    return !py::isinstance<py::bool_>(obj) && PyIndex_Check(obj.ptr());
}

long long toInteger(const py::handle &obj, const char *what)
{
    if (!isInteger(obj)) throw py::type_error(std::string(what) + " must be an integer");
    // An integer too large for long long is as out of range as any other.
    PyObject *index = PyNumber_Index(obj.ptr());  // fails for an array of several values
    // `PyNumber_Index` has set a Python error, and this rethrows it as that same exception.
    if (index == nullptr) throw py::error_already_set();
    // Takes ownership of the new reference, so it is released when `value` goes out of scope.
    const py::int_ value = py::reinterpret_steal<py::int_>(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // Saturates instead of raising OverflowError. 2**70 yields LLONG_MAX and -2**70 yields
    // LLONG_MIN.
    if (overflow != 0) return overflow > 0 ? std::numeric_limits<long long>::max()
                                           : std::numeric_limits<long long>::min();
    return v;
}

double toReal(const py::handle &obj, const char *what)
{
    // Accepts floats, index-capable objects and anything with the number protocol. Rejects `bool`
    // and `str` with a TypeError naming `what`.
    if (py::isinstance<py::bool_>(obj) || !(PyFloat_Check(obj.ptr()) || PyIndex_Check(obj.ptr()) ||
                                            PyNumber_Check(obj.ptr())) ||
        py::isinstance<py::str>(obj))
        throw py::type_error(std::string(what) + " must be a real number");
    // `PyFloat_AsDouble` goes through `__float__` (or `__index__`). Because -1.0 is also a valid
    // result, it is treated as an error only when a Python error is actually pending.
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A colour: None (white), "#rrggbb", a number 0xRRGGBB or three components 0 to 255.
Rgb toRgb(const py::handle &obj, Rgb fallback = kWhite)
{
    // The fallback lets each caller choose what None means: white for elements, zeroed `Rgb{}` for
    // backgrounds, red (255, 0, 0) for ink.
    if (obj.is_none()) return fallback;
    if (py::isinstance<py::str>(obj)) return colorFromText(obj.cast<std::string>());
    // Because `isInteger` refuses `bool`, True falls through to the final TypeError rather than
    // becoming colour 1.
    if (isInteger(obj)) return colorFromInt(toInteger(obj, "a colour"));
    // Bytes are a sequence of ints, so they are excluded here to stop b"abc" being read as three
    // components. `str` was handled above.
    if (py::isinstance<py::sequence>(obj) && !py::isinstance<py::bytes>(obj)) {
        const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        // A sequence of any other length falls through to the TypeError below.
        if (seq.size() == 3)
            return colorFromParts(toInteger(seq[0], "a colour component"),
                                  toInteger(seq[1], "a colour component"),
                                  toInteger(seq[2], "a colour component"));
    }
    throw py::type_error("a colour is (red, green, blue), \"#rrggbb\" or 0xRRGGBB");
}

py::tuple rgbTuple(unsigned char r, unsigned char g, unsigned char b)
{
    return py::make_tuple(r, g, b);
}

unsigned char toKind(const py::handle &obj)
{
    // Text goes to the core's letter/word parser. Everything else must be a non-bool integer,
    // which `checkedKind` then range-checks.
    if (py::isinstance<py::str>(obj)) return kindFromText(obj.cast<std::string>());
    return checkedKind(toInteger(obj, "kind"));
}

// One scale for both axes, or a pair (sx, sy).
Scale toScale(const py::handle &obj)
{
    // A `str` is a sequence too, so it is excluded here and reaches `toReal`, which rejects it.
    if (py::isinstance<py::sequence>(obj) && !py::isinstance<py::str>(obj)) {
        const py::sequence seq = py::reinterpret_borrow<py::sequence>(obj);
        // Lengths other than two, for example (2,) or (1, 2, 3), are a TypeError, not a single
        // scale.
        if (seq.size() != 2) throw py::type_error("scale is a number or a pair (sx, sy)");
        return checkedScale(toReal(seq[0], "scale"), toReal(seq[1], "scale"));
    }
    const double s = toReal(obj, "scale");
    // A single number applies to both axes: scale=2 becomes (2, 2).
    return checkedScale(s, s);
}

// A path from str, bytes or os.PathLike; false for anything else.
bool asPath(const py::handle &obj, std::string &path)
{
    // Only str, bytes and os.PathLike count as paths. Anything else returns false so that callers
    // can try a file object instead.
    if (!(py::isinstance<py::str>(obj) || py::isinstance<py::bytes>(obj) ||
          py::hasattr(obj, "__fspath__")))
        return false;
    // `os.fsencode` turns str and PathLike into bytes in the filesystem encoding and passes bytes
    // through.
    const py::object p = py::module_::import("os").attr("fsencode")(obj);
    path = p.cast<std::string>();
    // A C-level path ends at its first NUL, so an embedded NUL is refused here (ArgError, which
    // reaches Python as ValueError).
    if (path.find('\0') != std::string::npos) throw ArgError("a path must not hold a NUL character");
    return true;
}

// A path argument of the pyramid calls, else TypeError naming `what`.
std::string pathArg(const py::handle &obj, const char *what)
{
    std::string path;
    if (!asPath(obj, path)) throw py::type_error(std::string(what) + " must be a path");
    return path;
}

// None (the list's own rendering), False (colour) or True (binary).
Binary binaryArg(const py::handle &obj)
{
    // Only None or a real `bool` is accepted. The integers 0 and 1 are a TypeError because
    // `py::bool_` matches only True and False.
    if (obj.is_none()) return Binary::FromList;
    if (!py::isinstance<py::bool_>(obj)) throw py::type_error("binary must be None, True or False");
    return obj.cast<bool>() ? Binary::Yes : Binary::No;
}

// A pyramid's plan from the tuple (width, height, tile, overlap) that _Tiler.plan gives.
DziPlan planOf(const py::tuple &t)
{
    // Entries past the fourth are ignored, so the five-entry tuple that `planTuple` returns can be
    // passed straight back.
    if (t.size() < 4) throw py::type_error("a plan is (width, height, tile, overlap, ...)");
    const long long width = toInteger(t[0], "width"), height = toInteger(t[1], "height");
    const long long tile = toInteger(t[2], "tile"), overlap = toInteger(t[3], "overlap");
    checkTileArgs(tile, overlap);
    // `dziPlan` takes ints, so width and height are range-checked as long long before the casts,
    // and an oversized value cannot wrap. A nonzero `dziPlan` result is also reported with this
    // message.
    constexpr long long kMax = std::numeric_limits<int32_t>::max();
    DziPlan plan;
    if (width < 1 || height < 1 || width > kMax || height > kMax ||
        dziPlan(static_cast<int>(width), static_cast<int>(height), static_cast<int>(tile),
                static_cast<int>(overlap), &plan) != 0)
        throw ArgError("a pyramid is 1 to 2^31-1 pixels each way");
    return plan;
}

py::tuple planTuple(const DziPlan &p)
{
    // The fifth entry is the plan's level count, which `planOf` ignores on the way back.
    return py::make_tuple(p.width, p.height, p.tile, p.overlap, p.levels);
}

// Keeps `list` from changing while the interpreter lock is given up around its reading.
class Reading {
public:
    // Raises the list's reader count for the guard's lifetime, and the destructor lowers it even
    // when the guarded call throws. Every use constructs the guard before `gil_scoped_release`, so
    // it is destroyed after the lock is retaken, and the count only changes while the interpreter
    // lock is held.
    explicit Reading(PkList &list) : list_(list) { list_.readers()++; }
    ~Reading()
    {
        list_.readers()--;
    }
    // Copying is forbidden because a copy would decrement the count a second time.
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;

private:
    PkList &list_;
};

// Python's `Element`: one record held by value. Python code cannot change it once made, since its
// properties are read-only.
struct Element {
    // Zero-initialised until a checked record is assigned.
    PointListElemRec rec{};
};

// pointkit.Kind, an IntEnum made at import; lives as long as the module.
py::object *kindEnum = nullptr;

// Calling the IntEnum with a number returns its member. It needs `kindEnum`, which is set during
// module initialisation.
py::object kindObject(unsigned char kind) { return (*kindEnum)(kind); }

// Makes a new Python `Element` owning its own record, so later changes to the list do not affect
// it.
py::object elementObject(const PointListElemRec &rec) { return py::cast(Element{rec}); }

const char *kindName(unsigned char kind)
{
    // Index 0 and any number above 4 print as "?".
    static const char *const names[] = {"?", "POINT", "LINE", "ELLIPSE", "FILL"};
    return kind >= 1 && kind <= 4 ? names[kind] : "?";
}

std::string elementRepr(const PointListElemRec &e)
{
    char text[256];
    // Lines and ellipses show both coordinate pairs. Points and fills show only (x1, y1), since
    // their second pair is unused.
    const bool pair = e.kind == ELEM_LINE || e.kind == ELEM_ELLIPSE;
    if (pair)
        std::snprintf(text, sizeof text,
                      "Element(Kind.%s, %.9g, %.9g, %.9g, %.9g, size=%.9g, color=(%d, %d, %d))",
                      kindName(e.kind), e.x1, e.y1, e.x2, e.y2, e.size, e.red, e.green, e.blue);
    else
        std::snprintf(text, sizeof text,
                      "Element(Kind.%s, %.9g, %.9g, size=%.9g, color=(%d, %d, %d))",
                      kindName(e.kind), e.x1, e.y1, e.size, e.red, e.green, e.blue);
    return text;
}

bool sameElement(const PointListElemRec &a, const PointListElemRec &b)
{
    // Compares raw bytes, which the static_asserts make meaningful because the record has no
    // padding. Floats are compared bitwise: 0.0 and -0.0 differ, and a NaN equals an identical
    // NaN. `__hash__` hashes the same bytes, so equal elements always hash equal.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

py::dtype elementDtype()
{
    py::list fields;
    // Field names, order and sizes mirror `PointListElemRec`: four u1 fields, then five 4-byte
    // floats in native byte order ("=f4").
    for (const char *name : {"kind", "red", "green", "blue"}) fields.append(py::make_tuple(name, "u1"));
    for (const char *name : {"size", "x1", "y1", "x2", "y2"}) fields.append(py::make_tuple(name, "=f4"));
    return py::dtype::from_args(fields);
}

py::dtype &theDtype()
{
    // Built on the first call and never deleted, so no Python object is released during static
    // destruction at process exit. Every call returns this same object.
    static py::dtype *dtype = new py::dtype(elementDtype());  // lives as long as the module
    return *dtype;
}

// The positions a slice selects in `list`, in the slice's order.
std::vector<long long> slicePositions(const PkList &list, const py::object &index)
{
    py::ssize_t start, stop, step, count;
    // `compute` clamps start and stop to the list length and returns the item count. It returns
    // false with a Python error set, for example for step 0. For length 5, [::-2] gives start 4,
    // step -2 and count 3, so positions 4, 2, 0.
    if (!py::reinterpret_borrow<py::slice>(index).compute(
            static_cast<py::ssize_t>(list.size()), &start, &stop, &step, &count))
        throw py::error_already_set();
    std::vector<long long> positions;
    positions.reserve(static_cast<size_t>(count));
    // Positions keep the slice's own order, so a reversed slice gives them in descending order.
    for (py::ssize_t k = 0; k < count; k++) positions.push_back(start + k * step);
    return positions;
}

// Python's list iterator. It reads the list live rather than from a snapshot.
struct ElementIterator {
    // Holds a reference to the Python `PointList`, so the list that `list` points at stays alive
    // as long as the iterator does.
    py::object owner;
    PkList *list;
    // Index of the next element to yield. It is checked against the current size at each step, so
    // a list shrunk during iteration simply ends the loop early.
    size_t next = 0;
};

PkList *newList(double width, double height, bool color, const py::handle &origin,
              const py::handle &comment)
{
    // With origin None the drawing area starts at (0, 0).
    double x = 0, y = 0;
    if (!origin.is_none()) {
        // A non-sequence, or a sequence whose length is not two, raises TypeError. The `||` checks
        // the type before `size()` is called.
        const py::sequence o = py::reinterpret_borrow<py::sequence>(origin);
        if (!py::isinstance<py::sequence>(origin) || o.size() != 2)
            throw py::type_error("origin is a pair (x, y)");
        x = toReal(o[0], "origin x");
        y = toReal(o[1], "origin y");
    }
    // The raw pointer goes to `py::init`, whose new Python object takes ownership of it.
    return new PkList(color, x, y, width, height, encodeText(comment, "comment"));
}

std::unique_ptr<PkList> loadFrom(const py::handle &source)
{
    std::string path;
    // Path branch: the core opens and parses the file itself, with the interpreter lock released.
    if (asPath(source, path)) {
        py::gil_scoped_release unlocked;
        return std::unique_ptr<PkList>(PkList::loadPath(path));
    }
    // File-object branch: anything with `read()` is accepted, whether a text or a binary stream.
    if (!py::hasattr(source, "read"))
        throw py::type_error("load() takes a path or a file object; loads() takes the text");
    // Called with the lock held. A text stream returns str and a binary one returns bytes, and
    // `encodeText` accepts both.
    const py::object data = source.attr("read")();
    std::string name = "<file>";
    if (py::hasattr(source, "name")) name = py::str(source.attr("name")).cast<std::string>();
    const std::string text = encodeText(data, "the file's contents");
    // Parsing works on the local copy `text` only, so it can run without the interpreter lock.
    py::gil_scoped_release unlocked;
    return std::unique_ptr<PkList>(PkList::load(text, name));
}

void saveTo(PkList &list, const py::handle &target)
{
    std::string path;
    if (asPath(target, path)) {
        // Only the path branch releases the lock, so only it needs the reader guard.
        Reading reading(list);
        py::gil_scoped_release unlocked;
        list.savePath(path);
        return;
    }
    if (!py::hasattr(target, "write")) throw py::type_error("save() takes a path or a file object");
    // The lock stays held for the rest of this branch, so no Python thread can change the list
    // while it is serialised and written.
    const std::string text = list.save();
    // A text stream takes str, a binary one bytes.
    const bool isText = py::isinstance(target, py::module_::import("io").attr("TextIOBase"));
    if (isText)
        target.attr("write")(decodeText(text));
    else
        target.attr("write")(py::bytes(text));
}

py::array renderArray(PkList &list, const py::handle &scale, bool binary,
                      const py::handle &background, Mode mode, bool *outside)
{
    // Converting the arguments touches Python objects, so it must finish before the lock is
    // released.
    const Scale s = toScale(scale);
    // A None background becomes zeroed `Rgb{}`.
    const Rgb bg = toRgb(background, Rgb{});
    ImagePtr im;
    {
        Reading reading(list);
        py::gil_scoped_release unlocked;
        im = render(list, s, binary, bg, mode, outside);
    }
    const ImageHeader *h = im->header;
    py::array out;
    // Image type sets the array: binary gives (H, W) bool, grey gives (H, W) uint8, and anything
    // else gives (H, W, 3) uint8 RGB.
    if (h->type == IMAGE_BINARY)
        out = py::array(py::dtype::of<bool>(), std::vector<py::ssize_t>{h->height, h->width});
    else if (h->type == IMAGE_GRAY) // a smooth binary rendering: drawn black on white
        out = py::array(py::dtype::of<uint8_t>(), std::vector<py::ssize_t>{h->height, h->width});
    else
        out = py::array(py::dtype::of<uint8_t>(), std::vector<py::ssize_t>{h->height, h->width, 3});
    // The array is new and C-contiguous. That is the layout `copyPixels` writes into, since it
    // receives only the base pointer and no strides.
    unsigned char *data = static_cast<unsigned char *>(out.mutable_data());
    {
        // No other Python code can reach the new array yet, so both the copy and the freeing of
        // the core image run without the lock.
        py::gil_scoped_release unlocked;
        copyPixels(im.get(), data);
        im.reset();
    }
    return out;
}

// "<pointkit.PointList colour 200 x 100 at (0, 0): 3 elements (1 point, 2 lines)>": the
// counts of the kinds present, in kind order.
std::string listRepr(const PkList &l)
{
    // Row 0 is empty so that rows are indexed directly by kind number, and column 1 is the plural.
    static const char *const names[5][2] = {
        {}, {"point", "points"}, {"line", "lines"}, {"ellipse", "ellipses"}, {"fill", "fills"}};
    const pkcore::KindCounts counts = pkcore::kindCounts(l);
    std::string kinds;
    // Kinds are listed in order and absent ones are skipped. Counts of 1 point and 2 lines give "1
    // point, 2 lines".
    for (int k = ELEM_POINT; k <= ELEM_FILL; k++) {
        if (counts.of[k] == 0) continue;
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(counts.of[k]) + " " +
                 names[k][counts.of[k] == 1 ? 0 : 1];
    }
    const size_t n = l.size();
    char text[200];
    std::snprintf(text, sizeof text, "<pointkit.PointList %s %.9g x %.9g at (%.9g, %.9g): %zu %s",
                  l.isColor() ? "colour" : "plain", l.width(), l.height(), l.xbase(), l.ybase(),
                  n, n == 1 ? "element" : "elements");
    // An empty list omits the parentheses entirely: "...: 0 elements>".
    return std::string(text) + (kinds.empty() ? "" : " (" + kinds + ")") + ">";
}

py::object previewOf(PkList &l)
{
    std::string png;
    // The guard and the lock release both end before the catch handler runs, so None is returned
    // with the lock held. Exceptions other than ArgError propagate unchanged.
    try {
        Reading reading(l);
        py::gil_scoped_release unlocked;
        png = pkcore::previewPng(l);
    } catch (const ArgError &) {
        return py::none(); // no picture to show: the notebook shows the repr
    }
    return py::bytes(png);
}

py::tuple renderOntoArray(PkList &list, const py::handle &image, const py::handle &scale,
                          bool inplace, const py::handle &ink, const std::string &order,
                          long long smooth, double opacity, long long threads)
{
    // Mode, scale and ink are all checked before the image is examined, so their errors come
    // first.
    const Mode mode = checkedMode(smooth, opacity, threads);
    const Scale s = toScale(scale);
    // A None ink means red (255, 0, 0).
    const Rgb inkRgb = toRgb(ink, Rgb{255, 0, 0});
    if (!py::isinstance<py::array>(image))
        throw py::type_error("the image must be a NumPy array: (H, W, 3) or (H, W, 4) uint8, "
                             "or (H, W) bool");
    py::array img = py::reinterpret_borrow<py::array>(image);
    long long channels;
    const bool bytes = img.dtype().is(py::dtype::of<uint8_t>());
    // Accepted images are 3-D uint8 with 3 or 4 channels, or 2-D bool, which counts as one
    // channel. Everything else raises ArgError, with the actual shape and dtype in the message.
    if (img.ndim() == 3 && (img.shape(2) == 3 || img.shape(2) == 4) && bytes)
        channels = img.shape(2);
    else if (img.ndim() == 2 && img.dtype().is(py::dtype::of<bool>()))
        channels = 1;
    else
        throw ArgError("the image must be (H, W, 3) or (H, W, 4) uint8 (colour) or (H, W) bool "
                       "(binary), got shape " + py::str(img.attr("shape")).cast<std::string>() +
                       " of " + py::str(img.dtype()).cast<std::string>());
    // A bool image has no channel order, so only the default "rgb" is allowed with it.
    if (channels == 1 && order != "rgb")
        throw ArgError("a bool image is binary: it has no channel order (order=\"" + order + "\")");
    // `layoutOf` maps the order name and channel count to a layout. A bool image takes `MRK_RGB`,
    // the value its checked "rgb" order names.
    const int layout = channels == 1 ? MRK_RGB : layoutOf(order, channels);
    py::array out = img;
    // `numpy.array(..., order="C")` always makes a fresh, writable, C-ordered copy. The input is
    // left untouched and the copy is what gets returned.
    if (!inplace)
        out = py::module_::import("numpy").attr("array")(img, py::arg("order") = "C");
    else if (!img.writeable())
        throw ArgError("inplace=True needs a writable image");
    const long long height = out.shape(0), width = out.shape(1);
    // Each element is one byte (uint8 or bool), so the pixel stride must equal the channel count
    // and channels must be adjacent. Rows may have any stride. A crop `a[10:50, 20:80]` of a
    // C-ordered (H, W, 3) array has strides (3*W, 3, 1) and passes.
    if (out.strides(1) != channels || (channels > 1 && out.strides(2) != 1))
        throw ArgError("inplace=True needs the pixels of each row side by side (a C-ordered "
                       "row); pass inplace=False to draw on a copy");
    const long long rowStride = out.strides(0);
    // The bytes the drawing may touch are the start of the last row plus one row of pixels. For
    // height 2, width 4, 3 channels and row stride 30, that is 30 + 12 = 42. It is 0 for an empty
    // image or a negative row stride.
    checkBufferImage(height, width, channels, rowStride, channels,
                     height < 1 || rowStride < 0 ? 0
                                                 : static_cast<size_t>((height - 1) * rowStride +
                                                                       width * channels));
    // Checked after all argument checks, so a bad argument is reported even on a build without
    // this drawing.
    if (!haveRenderOnto())
        throw NotBuilt("render_onto needs the library's drawing onto images, "
                       "which this build lacks");
    unsigned char *data = static_cast<unsigned char *>(out.mutable_data());
    bool outside;
    {
        Reading reading(list);
        py::gil_scoped_release unlocked;
        // Writes straight into `out`'s buffer, which is either the copy or the caller's own array.
        outside = renderOnto(list, data, height, width, channels, rowStride, layout, s, inkRgb, mode);
    }
    // `out` is the caller's own array when `inplace` is True.
    return py::make_tuple(out, outside);
}

void appendArray(PkList &list, const py::array &records)
{
    // Requires exact dtype equality, one dimension and C order, so the buffer can be read directly
    // as contiguous `PointListElemRec` values.
    if (!records.dtype().equal(theDtype()) || records.ndim() != 1 ||
        !(records.flags() & py::array::c_style))
        throw py::type_error("records must be a 1-D C-ordered array of pointkit.ELEMENT_DTYPE");
    list.appendRecords(static_cast<const PointListElemRec *>(records.data()),
                       static_cast<size_t>(records.shape(0)));
}

py::array toArray(PkList &list)
{
    // Sized to the current length before the copy, which fills 24 bytes per element.
    py::array out(theDtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(list.size())});
    list.copyRecords(static_cast<PointListElemRec *>(out.mutable_data()));
    return out;
}

}  // namespace

PYBIND11_MODULE(_pointkit, m)
{
    m.doc() = "Point lists (points, lines, ellipses and fills with a pen size and a colour), "
              "their text format, and their rendering into NumPy arrays.";

    // A ValueError subclass, so existing `except ValueError` handlers still catch it. As a
    // function-level static it is visible inside the capture-less translator below.
    static py::exception<FormatError> formatError(m, "FormatError", PyExc_ValueError);
    formatError.doc() = "A point list that does not read; `line` is the 1-based line refused.";
    // Exception types not caught here are left to pybind11's other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const FormatError &e) {
            // The exception instance is built first so that the 1-based `line` can be set on it
            // before it is raised.
            py::object err = py::handle(formatError.ptr())(e.what());
            err.attr("line") = e.line;
            PyErr_SetObject(formatError.ptr(), err.ptr());
        } catch (const ArgError &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const IoError &e) {
            // A nonzero errno uses the two-argument `OSError(errno, message)`, which Python turns
            // into the matching subclass, for example FileNotFoundError for ENOENT.
            py::object err = e.error != 0 ? py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                                e.error, e.what())
                                          : py::reinterpret_borrow<py::object>(PyExc_OSError)(
                                                e.what());
            // Raising with the instance's own type keeps that subclass instead of plain OSError.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        } catch (const TooLarge &e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        } catch (const NotBuilt &e) {
            PyErr_SetString(PyExc_NotImplementedError, e.what());
        }
    });

    {
        py::list members;
        // Member names come from `kindName`, so enum names and element reprs always agree.
        for (unsigned char k = ELEM_POINT; k <= ELEM_FILL; k++)
            members.append(py::make_tuple(kindName(k), k));
        // Kept on the heap and never freed, like the dtype, so `kindObject` can use it for as long
        // as the module lives.
        kindEnum = new py::object(py::module_::import("enum").attr("IntEnum")(
            "Kind", members, py::arg("module") = "pointkit"));
        kindEnum->attr("__doc__") =
            "Element kinds: POINT (p), LINE (l), ELLIPSE (e) and FILL (f), numbered 1 to 4.";
        m.attr("Kind") = *kindEnum;
    }
    // The same object that `_append_records` compares against and that `to_array` builds with.
    m.attr("ELEMENT_DTYPE") = theDtype();

    py::class_<Element>(m, "Element", R"doc(
One drawing element: a point, line, ellipse or flood fill with a pen size and a colour.

Element(kind, x1, y1, x2=0.0, y2=0.0, size=0.0, color=None)

kind is a Kind, its number 1 to 4, or a letter/word ("p", "line", ...). (x1, y1) is the
point, the line's start, the ellipse's centre or the fill's seed; (x2, y2) the line's end or
the ellipse's semi-axes along x and y (0 for points and fills). size is the pen size in list
units (a negative size is kept as 0; fills ignore it). color is (red, green, blue),
"#rrggbb" or 0xRRGGBB; None is white, the colour elements of plain lists carry. Values are
stored in single precision and must be finite. Elements are values: changing a list's
element means assigning a new one, marks[i] = Element(...).
)doc")
        .def(py::init([](const py::object &kind, double x1, double y1, double x2, double y2,
                         double size, const py::object &color) {
                 // `checkedElement` applies the core's checks to kind, size, coordinates and
                 // colour. A None colour is white.
                 return Element{checkedElement(toKind(kind), size, x1, y1, x2, y2, toRgb(color))};
             }),
             py::arg("kind"), py::arg("x1"), py::arg("y1"), py::arg("x2") = 0.0,
             py::arg("y2") = 0.0, py::arg("size") = 0.0, py::arg("color") = py::none())
        .def_property_readonly("kind", [](const Element &e) { return kindObject(e.rec.kind); },
                               "The element's Kind.")
        .def_property_readonly("size", [](const Element &e) { return e.rec.size; },
                               "Pen size in list units (0 is the finest pen).")
        .def_property_readonly("x1", [](const Element &e) { return e.rec.x1; })
        .def_property_readonly("y1", [](const Element &e) { return e.rec.y1; })
        .def_property_readonly("x2", [](const Element &e) { return e.rec.x2; })
        .def_property_readonly("y2", [](const Element &e) { return e.rec.y2; })
        .def_property_readonly(
            "color", [](const Element &e) { return rgbTuple(e.rec.red, e.rec.green, e.rec.blue); },
            "The colour as (red, green, blue).")
        .def("__eq__", [](const Element &a, const py::object &b) -> py::object {
            // Returning NotImplemented lets Python try the other operand and then fall back to
            // identity, so `Element(...) == 3` is False rather than an error.
            if (!py::isinstance<Element>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
            return py::bool_(sameElement(a.rec, b.cast<const Element &>().rec));
        })
        .def("__hash__", [](const Element &e) {
            // Hashes the same 24 raw bytes that `__eq__` compares.
            return py::hash(py::bytes(reinterpret_cast<const char *>(&e.rec), sizeof e.rec));
        })
        .def("__repr__", [](const Element &e) { return elementRepr(e.rec); })
        .def(py::pickle(
            [](const Element &e) {
                // The state orders fields as (kind, x1, y1, x2, y2, size, colour), unlike the
                // record. The kind is stored as a plain integer and the colour as a tuple.
                return py::make_tuple(e.rec.kind, e.rec.x1, e.rec.y1, e.rec.x2, e.rec.y2,
                                      e.rec.size, rgbTuple(e.rec.red, e.rec.green, e.rec.blue));
            },
            [](const py::tuple &t) {
                // Unpickling goes back through `checkedElement`, so a hand-made state faces the
                // same checks as the constructor.
                if (t.size() != 7) throw py::type_error("bad Element state");
                return Element{checkedElement(toKind(t[0]), toReal(t[5], "size"),
                                              toReal(t[1], "x1"), toReal(t[2], "y1"),
                                              toReal(t[3], "x2"), toReal(t[4], "y2"), toRgb(t[6]))};
            }));

    py::class_<ElementIterator>(m, "_ElementIterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](ElementIterator &it) {
            // The size is re-read at every step, so removals during iteration end the loop instead
            // of reading past the end.
            if (it.next >= it.list->size()) throw py::stop_iteration();
            // Post-increment yields the element at the current index and moves on.
            return elementObject(it.list->at(static_cast<long long>(it.next++)));
        });

    py::class_<PkList>(m, "PointList", R"doc(
A point list: a drawing area (origin, width, height in list units), a colour flag, a comment
and an ordered sequence of Elements.

PointList(width, height, color=False, origin=(0, 0), comment="")

A colour list (color=True) keeps each element's colour in its file ("CMRK"); a plain list
("MRK") saves no colours and its elements read back white. Rendering does not consult the
flag: render(binary=...) decides. Behaves as a sequence of Elements: len(), indexing (negative
from the end), iteration, marks[i] = element, del marks[i], append(), pop(), remove().
Bulk access without a Python loop: to_array()/to_columns() and extend().
A list being rendered in another thread refuses changes (RuntimeError).
)doc")
        .def(py::init(&newList), py::arg("width"), py::arg("height"), py::arg("color") = false,
             py::arg("origin") = py::make_tuple(0, 0), py::arg("comment") = "")
        .def("__len__", &PkList::size)
        .def("__getitem__", [](const PkList &l, const py::object &index) -> py::object {
            // A slice returns a plain Python list of new Element copies, not a PointList.
            if (py::isinstance<py::slice>(index)) {
                py::list out;
                for (long long i : slicePositions(l, index)) out.append(elementObject(l.at(i)));
                return out;
            }
            // Any non-slice index must be a non-bool integer, and `at` receives it as long long.
            return elementObject(l.at(toInteger(index, "an index")));
        })
        .def("__setitem__", [](PkList &l, const py::object &index, const Element &e) {
            // Only integer indices are accepted. A slice has no `__index__`, so slice assignment
            // raises TypeError in `toInteger`.
            l.set(toInteger(index, "an index"), e.rec);
        })
        .def("__delitem__", [](PkList &l, const py::object &index) {
            if (py::isinstance<py::slice>(index)) {
                std::vector<long long> positions = slicePositions(l, index);
                // From the back, so that the positions still to go stay put.
                std::sort(positions.rbegin(), positions.rend());
                for (long long i : positions) l.remove(i);
                return;
            }
            l.remove(toInteger(index, "an index"));
        })
        .def("__iter__", [](py::object self) {
            // The iterator stores `self` as `owner`, which keeps the list alive for the pointer
            // taken from the same object.
            return ElementIterator{self, &self.cast<PkList &>(), 0};
        })
        .def("append", [](PkList &l, const Element &e) { l.append(e.rec); }, py::arg("element"),
             "Appends one Element at the end.")
        .def("pop", [](PkList &l, const py::object &index) {
                 const long long i = toInteger(index, "an index");
                 // The element is copied out before removal. If `at` throws for a bad index,
                 // `remove` never runs and the list is unchanged.
                 py::object e = elementObject(l.at(i));
                 l.remove(i);
                 return e;
             }, py::arg("index") = -1, "Removes and returns the element at `index` (the last by default).")
        .def("remove", [](PkList &l, const Element &e) {
                 // `n` is never re-read after a removal because the loop returns straight away.
                 const size_t n = l.size();
                 for (size_t i = 0; i < n; i++) {
                     if (sameElement(l.at(static_cast<long long>(i)), e.rec)) {
                         l.remove(static_cast<long long>(i));
                         return;
                     }
                 }
                 // ValueError when no element matches, as with Python's `list.remove`.
                 throw py::value_error("the element is not in the list");
             }, py::arg("element"), "Removes the first element equal to `element` (ValueError when none is).")
        .def("add_point", [](PkList &l, double x, double y, double size, const py::object &color) {
                 // Points carry a zero second pair.
                 l.append(checkedElement(ELEM_POINT, size, x, y, 0, 0, toRgb(color)));
             }, py::arg("x"), py::arg("y"), py::kw_only(), py::arg("size") = 0.0,
             py::arg("color") = py::none(), "Appends a point at (x, y).")
        .def("add_line", [](PkList &l, double x1, double y1, double x2, double y2, double size,
                            const py::object &color) {
                 l.append(checkedElement(ELEM_LINE, size, x1, y1, x2, y2, toRgb(color)));
             }, py::arg("x1"), py::arg("y1"), py::arg("x2"), py::arg("y2"), py::kw_only(),
             py::arg("size") = 0.0, py::arg("color") = py::none(),
             "Appends a line from (x1, y1) to (x2, y2).")
        .def("add_ellipse", [](PkList &l, double cx, double cy, double rx, double ry, double size,
                               const py::object &color) {
                 l.append(checkedElement(ELEM_ELLIPSE, size, cx, cy, rx, ry, toRgb(color)));
             }, py::arg("cx"), py::arg("cy"), py::arg("rx"), py::arg("ry"), py::kw_only(),
             py::arg("size") = 0.0, py::arg("color") = py::none(),
             "Appends the outline of an ellipse centred at (cx, cy) with semi-axes rx, ry.")
        .def("add_fill", [](PkList &l, double x, double y, const py::object &color) {
                 // Fills are built with pen size 0.
                 l.append(checkedElement(ELEM_FILL, 0, x, y, 0, 0, toRgb(color)));
             }, py::arg("x"), py::arg("y"), py::kw_only(), py::arg("color") = py::none(),
             "Appends a flood fill seeded at (x, y) (binary renderings fill; colour ones leave fills out).")
        .def_property("color", &PkList::isColor, [](PkList &l, bool c) { l.setColor(c); },
                      "True for a colour list, whose element colours are saved.")
        .def_property("width", &PkList::width,
                      [](PkList &l, double w) { l.setSize(w, l.height()); },
                      "Width of the drawing area in list units (> 0).")
        .def_property("height", &PkList::height,
                      [](PkList &l, double h) { l.setSize(l.width(), h); },
                      "Height of the drawing area in list units (> 0).")
        .def_property("origin",
                      [](const PkList &l) { return py::make_tuple(l.xbase(), l.ybase()); },
                      [](PkList &l, const py::sequence &o) {
                          // Any other length raises TypeError, leaving the origin unchanged.
                          if (o.size() != 2) throw py::type_error("origin is a pair (x, y)");
                          // Both components are converted before `setOrigin` runs, so a bad y
                          // leaves x unchanged too.
                          l.setOrigin(toReal(o[0], "origin x"), toReal(o[1], "origin y"));
                      },
                      "Origin (xbase, ybase) of the drawing area in list units.")
        .def_property("comment", [](const PkList &l) { return decodeText(l.comment()); },
                      [](PkList &l, const py::object &c) { l.setComment(encodeText(c, "comment")); },
                      "Free text saved with the list (no NUL characters).")
        .def("to_array", &toArray,
             "All elements as a 1-D structured array of ELEMENT_DTYPE (kind, red, green, blue, "
             "size, x1, y1, x2, y2), a copy.")
        .def("_append_records", &appendArray, py::arg("records"))
        .def("save", &saveTo, py::arg("target"),
             "Writes the list to a path (str, bytes or os.PathLike) or a file object (text or "
             "binary). OSError when it cannot be written.")
        .def("dumps", [](const PkList &l) { return decodeText(l.save()); },
             "The list in the text format, as str.")
        .def("__repr__", &listRepr)
        .def("_repr_png_", &previewOf,
             "The list as a notebook shows it: PNG bytes of its rendering scaled so that the "
             "long side is at most 800 pixels (never past 4 pixels a unit), colour lists in "
             "colour on black, plain lists black on white; None when that image would have "
             "no pixel.");

    // `release()` hands the pointer to pybind11, whose default policy for a returned pointer takes
    // ownership.
    m.def("load", [](const py::object &source) { return loadFrom(source).release(); },
          py::arg("source"), R"doc(
Loads a point list from a path (str, bytes or os.PathLike) or a file object (text or binary).
FormatError (a ValueError) names the line refused and why; OSError when the file cannot be
read.
)doc");
    m.def("loads", [](const py::object &text) {
              // Str is encoded with surrogateescape and bytes are used as they are. The parse then
              // runs on this copy without the lock.
              const std::string data = encodeText(text, "the text");
              py::gil_scoped_release unlocked;
              return PkList::load(data, "<string>");
          },
          py::arg("text"), "Loads a point list from its text (str or bytes). FormatError as load().");

    m.def("render", [](PkList &l, const py::object &scale, bool binary, const py::object &background,
                       bool withOutside, long long smooth, long long threads) -> py::object {
              // `render` always uses opacity 1. Only `render_onto` exposes opacity.
              const Mode mode = checkedMode(smooth, 1.0, threads);
              bool outside = false;
              py::array image = renderArray(l, scale, binary, background, mode, &outside);
              // `with_outside` changes the return type from an array to an (array, outside) tuple.
              if (withOutside) return py::make_tuple(image, outside);
              return image;
          },
          py::arg("marks"), py::arg("scale") = 1.0, py::kw_only(), py::arg("binary") = false,
          py::arg("background") = py::make_tuple(0, 0, 0), py::arg("with_outside") = false,
          py::arg("smooth") = 1, py::arg("threads") = 1,
          R"doc(
Renders a point list into a new array: (H, W, 3) uint8 colours blended over `background`, or
with binary=True an (H, W) bool array, True where drawn. The same bytes as the C library's
mrkRender. scale is one number or (sx, sy), pixels per list unit (> 0). The array's row 0 and
column 0 are the image's first row and column: the list's origin times the scale, rounded.
smooth=k (2 to 8) draws smooth (anti-aliased) marks, exact to the bit: the list drawn on a
grid k times finer, each pixel the mean of its k x k; a binary one then gives an (H, W) uint8
grey array, drawn black on white. threads=n draws with n threads (the same bytes).
with_outside=True returns (image, outside), outside being True when some element reached
beyond the image. Colour renderings leave fills out. MemoryError for an image larger than the
machine's memory; the interpreter lock is released while drawing.
)doc");

    // All validation and drawing happen in `renderOntoArray`.
    m.def("render_onto", &renderOntoArray, py::arg("marks"), py::arg("image"),
          py::arg("scale") = 1.0, py::kw_only(), py::arg("inplace") = false,
          py::arg("ink") = py::make_tuple(255, 0, 0), py::arg("order") = "rgb",
          py::arg("smooth") = 1, py::arg("opacity") = 1.0, py::arg("threads") = 1, R"doc(
Draws a point list onto an existing image and returns (image, outside). The image is an
(H, W, 3) or (H, W, 4) uint8 array or an (H, W) bool array; list point (x, y) lands on pixel
row y*sy, column x*sx. order gives the channels of a colour image: "rgb" (the default) or
"bgr" (as OpenCV holds frames), with a fourth channel (alpha, never changed) for "rgba" and
"bgra" ("rgb" and "bgr" also fit four channels). A colour list blends into a colour image as
render() does into its background; a plain list paints `ink` there; on a bool image drawn
pixels become True. inplace=False (the default) draws on a C-ordered copy; inplace=True
draws into `image` itself, which must be writable with the pixels of each row side by side
(a crop of a larger array is fine), and costs what the marks cost, whatever the image's
size. smooth=k (2 to 8) draws smooth marks (see render), opacity (0 to 1) mixes them with
the image: both need a colour image. threads=n draws with n threads (the same bytes).
outside is True when something fell beyond the image. The interpreter lock is released
while drawing.
)doc");

    m.def("render_file", [](const py::object &source, const py::object &output,
                            const py::object &scale, bool binary, const py::object &background) {
              std::string src, out;
              // Unlike `load` and `save`, file objects are refused here, and both arguments must
              // be paths.
              if (!asPath(source, src) || !asPath(output, out))
                  throw py::type_error("render_file takes two paths");
              const Scale s = toScale(scale);
              const Rgb bg = toRgb(background, Rgb{});
              // Reading, drawing and writing happen in the core with the lock released, and its
              // out-of-image flag is returned.
              py::gil_scoped_release unlocked;
              return renderFile(src, out, s, binary, bg);
          },
          py::arg("source"), py::arg("output"), py::arg("scale") = 1.0, py::kw_only(),
          py::arg("binary") = false, py::arg("background") = py::make_tuple(0, 0, 0), R"doc(
Renders the list file `source` into the picture file `output` (.png, .jpg/.jpeg at quality
90 or .tif/.tiff for either kind, .pbm for binary, .ppm for colour, .pnm for the image's own
kind) and returns the out-of-image flag. The picture is written beside `output` and renamed
over it: a failure leaves no new file. Raises as load() and render(); OSError when the picture cannot be written.
)doc");

    // Converts and discards scale and background, raising exactly the TypeError or ValueError that
    // `render` would, without drawing anything.
    m.def("_check_render_args", [](const py::object &scale, const py::object &background) {
        (void)toScale(scale);
        (void)toRgb(background, Rgb{});
    }, py::arg("scale"), py::arg("background"));
    // Deep Zoom pyramids: the package's render_tiles() drives these.
    py::class_<Tiler>(m, "_Tiler")
        .def(py::init([](const py::object &source, const py::object &scale,
                         const py::object &binary, long long tile, long long overlap) {
                 // Arguments are converted and checked under the lock. Construction itself then
                 // runs without it.
                 const std::string path = pathArg(source, "the list");
                 const Scale s = toScale(scale);
                 const Binary b = binaryArg(binary);
                 checkTileArgs(tile, overlap);
                 py::gil_scoped_release unlocked;
                 // `tile` and `overlap` are narrowed to int only after `checkTileArgs` has seen
                 // them as long long.
                 return new Tiler(path, s, b, static_cast<int>(tile), static_cast<int>(overlap));
             }),
             py::arg("source"), py::arg("scale"), py::arg("binary"), py::arg("tile"),
             py::arg("overlap"))
        .def_property_readonly("plan", [](const Tiler &t) { return planTuple(t.plan()); })
        .def("index_outside", &Tiler::indexOutside)
        .def("write_base", [](const Tiler &t, const py::object &dzi, const py::object &ink,
                              long long first, long long count, long long threads) {
                 // Path, ink and thread count are checked under the lock before `writeBase` runs
                 // without it.
                 const std::string path = pathArg(dzi, "out_dzi");
                 const Rgb rgb = toRgb(ink, Rgb{255, 0, 0});
                 const int n = checkedThreads(threads);
                 py::gil_scoped_release unlocked;
                 // `first` and `count` reach the core unchecked, still as long long.
                 return t.writeBase(path, rgb, first, count, n);
             },
             py::arg("out_dzi"), py::arg("ink"), py::arg("first"), py::arg("count"),
             py::arg("threads"));
    // One (width, height, columns, rows) tuple per level of the plan that `planOf` accepts.
    m.def("_tiles_levels", [](const py::tuple &plan) {
        py::list out;
        for (const LevelSize &s : levelSizes(planOf(plan)))
            out.append(py::make_tuple(s.width, s.height, s.columns, s.rows));
        return out;
    }, py::arg("plan"));
    // Writes the pyramid's descriptor file for the validated plan.
    m.def("_tiles_descriptor", [](const py::tuple &plan, const py::object &dzi) {
        const DziPlan p = planOf(plan);
        const std::string path = pathArg(dzi, "out_dzi");
        py::gil_scoped_release unlocked;
        writeDescriptor(p, path);
    }, py::arg("plan"), py::arg("out_dzi"));
    // Writes `row_count` tile rows of one level, starting at `first_row`.
    m.def("_tiles_level", [](const py::tuple &plan, const py::object &dzi, long long level,
                             long long firstRow, long long rowCount, long long threads) {
        const DziPlan p = planOf(plan);
        const std::string path = pathArg(dzi, "out_dzi");
        const int n = checkedThreads(threads);
        py::gil_scoped_release unlocked;
        writeLevelRows(p, path, level, firstRow, rowCount, n);
    }, py::arg("plan"), py::arg("out_dzi"), py::arg("level"), py::arg("first_row"),
       py::arg("row_count"), py::arg("threads"));
    m.def("_tiles_pyramid", [](const py::object &source, const py::object &dzi,
                               const py::object &scale, const py::object &binary,
                               const py::object &ink, long long tile, long long overlap,
                               long long threads) {
        // Conversions run in the order written, so the first bad argument is the one reported.
        const std::string src = pathArg(source, "list_path");
        const Binary b = binaryArg(binary);
        const std::string out = pathArg(dzi, "out_dzi");
        const Scale s = toScale(scale);
        const Rgb rgb = toRgb(ink, Rgb{255, 0, 0});
        checkTileArgs(tile, overlap);
        const int n = checkedThreads(threads);
        py::gil_scoped_release unlocked;
        return writePyramid(src, out, s, b, rgb, static_cast<int>(tile),
                            static_cast<int>(overlap), n);
    }, py::arg("source"), py::arg("out_dzi"), py::arg("scale"), py::arg("binary"),
       py::arg("ink"), py::arg("tile"), py::arg("overlap"), py::arg("threads"));
    // Lets Python code check for `render_onto` support at import time, before calling it.
    m.attr("HAVE_RENDER_ONTO") = py::bool_(haveRenderOnto());
    // Shown, documented and pickled as the package's own.
    for (const char *name : {"PointList", "Element", "FormatError"})
        m.attr(name).attr("__module__") = "pointkit";
}
