// The checked layer under the Python package: every value that comes from Python is checked
// here, in plain C++, before it reaches the library, so that no argument can trip one of the
// library's assertions or overflow a size. The binding only converts Python objects to these
// plain values and back; the fuzz target py_args_fuzzer drives the same entry points with
// decoded bytes.
//
// Failures are C++ exceptions that the binding turns into Python ones: ArgError (a bad
// argument: ValueError), FormatError (a list that does not read: pointkit.FormatError, a
// ValueError), IoError (a file that cannot be opened, read or written: OSError), TooLarge
// and std::bad_alloc (MemoryError), NotBuilt (NotImplementedError). A failed call leaves every object as it was.
//
// One List is used by one thread at a time for changes; any number of threads may read or
// render it at once while nobody changes it (the binding enforces this with readers()).
#ifndef POINTKIT_PYTHON_CORE_H
#define POINTKIT_PYTHON_CORE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pointlist/mrk.h"
#include "pyramid/dzi.h"

namespace pkcore {

struct ArgError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// A list that does not read; the message starts with "<name>:<line>: ".
struct FormatError : std::runtime_error {
    FormatError(const std::string &message, long line) : std::runtime_error(message), line(line) {}
    long line;
};

struct IoError : std::runtime_error {
    IoError(const std::string &message, int error) : std::runtime_error(message), error(error) {}
    int error;  // errno, or 0
};

// A request for more memory than the machine has (refused before any allocation).
struct TooLarge : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A feature this build of the library lacks.
struct NotBuilt : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
};

// A colour given as one number 0xRRGGBB (0 to 0xFFFFFF).
Rgb colorFromInt(long long value);
// A colour given as text "#rrggbb" (the "#" may be left out).
Rgb colorFromText(std::string_view text);
// A colour given as three components, each 0 to 255.
Rgb colorFromParts(long long r, long long g, long long b);

// `value` as a float when it is finite and within float range, else ArgError naming `what`.
float checkedFloat(const char *what, double value);

// Element kind 1 to 4 (ELEM_POINT .. ELEM_FILL), else ArgError.
unsigned char checkedKind(long long kind);
// Element kind from a letter p, l, e or f (either case) or a word point, line, ellipse, fill.
unsigned char kindFromText(std::string_view text);

// A complete element record from plain values, all checked; points and fills get 0 in x2, y2.
// A negative size is kept as the library keeps it: 0.
PointListElemRec checkedElement(long long kind, double size, double x1, double y1, double x2,
                                double y2, Rgb color);

struct Scale {
    float sx, sy;
};
// Scales finite and > 0 (in single precision too), else ArgError.
Scale checkedScale(double sx, double sy);

// The geometry mrkRender gives a list with these header values at `scale`, checked: ArgError
// when a side is beyond 32 bits, TooLarge when the pixels with `bytesPerPixel` bytes
// each (the images and copies the call holds at once) would exceed the machine's memory.
struct Geometry {
    int xbase, ybase, width, height;
};
Geometry checkedGeometry(float xbase, float ybase, float width, float height, Scale scale,
                         size_t bytesPerPixel);

// Bytes of physical memory, or SIZE_MAX when unknown.
size_t physicalMemory();

// A caller's image given as a buffer: `height` rows of `width` pixels of `channels` bytes
// (1: binary, 3 or 4: colour), rows `rowStride` bytes apart, pixels `pixelStride` bytes apart
// within a row; `bufferSize` bytes from `data`. ArgError unless the pixels of a row lie side
// by side (pixelStride == channels), rows do not overlap, every pixel lies in the buffer and
// each side fits 32 bits.
void checkBufferImage(long long height, long long width, long long channels,
                      long long rowStride, long long pixelStride, size_t bufferSize);

// Owns a PointList. Elements are addressed by position, negative from the end.
class List {
public:
    List(bool isColor, double xbase, double ybase, double width, double height,
         std::string_view comment);
    explicit List(PointList adopted) : mrk_(adopted) {}
    ~List();
    List(const List &) = delete;
    List &operator=(const List &) = delete;

    // Reads a whole list from `data`; FormatError names `name` and the line refused.
    static List *load(std::string_view data, const std::string &name);
    // Reads the file at `path` whole and loads it; IoError when it cannot be read.
    static List *loadPath(const std::string &path);
    // The list in the text format.
    std::string save() const;
    // Writes the list to the file at `path`; IoError when it cannot be written.
    void savePath(const std::string &path) const;

    // Element count. at/set/remove take a position (negative from the end; std::out_of_range
    // beyond); set and append check the record first (ArgError), and changes throw
    // std::logic_error while readers() is not 0. bad_alloc leaves the list as it was.
    size_t size() const;
    PointListElemRec at(long long index) const;
    void set(long long index, const PointListElemRec &elem);
    void append(const PointListElemRec &elem);
    // Appends `count` records, checked first: all are appended or none.
    void appendRecords(const PointListElemRec *records, size_t count);
    void remove(long long index);
    // Copies every element, in order, to `out` (room for size() records).
    void copyRecords(PointListElemRec *out) const;

    bool isColor() const { return mrk_->isColor != 0; }
    void setColor(bool isColor) { mrk_->isColor = isColor; }
    float xbase() const { return mrk_->xbase; }
    float ybase() const { return mrk_->ybase; }
    float width() const { return mrk_->width; }
    float height() const { return mrk_->height; }
    void setOrigin(double xbase, double ybase);
    void setSize(double width, double height);
    std::string comment() const;
    void setComment(std::string_view comment);

    PointList raw() const { return mrk_; }

    // Renderings in progress without the interpreter lock; changes are refused meanwhile.
    int &readers() { return readers_; }

private:
    size_t position(long long index) const;
    PointListElem node(long long index) const;
    void index() const;
    void checkUnchanged() const;

    PointList mrk_ = nullptr;
    mutable std::vector<ListNode> index_;  // the list's nodes in order, valid when indexed_
    mutable bool indexed_ = false;
    int readers_ = 0;
};

// Frees a library image.
struct ImageFree {
    void operator()(Image *im) const;
};
using ImagePtr = std::unique_ptr<Image, ImageFree>;

// Bytes of each pixel that a rendering holds at once: the image, the coverage counts of
// colour and the caller's copy.
size_t renderBytesPerPixel(bool binary);

// How a rendering is drawn beyond the list and the scales: smooth factor (1: exact, 2 to 8),
// opacity onto a picture (0 to 1) and threads.
struct Mode {
    int smooth = 1;
    float opacity = 1;
    int threads = 1;
};

// A thread count of 1 to 1024, else ArgError.
int checkedThreads(long long threads);

// The mode of these values; ArgError for a smooth factor outside 1..8, an opacity outside
// 0..1 or a thread count below 1.
Mode checkedMode(long long smooth, double opacity, long long threads);

// Renders `list` with mrkRenderWith into a new image (IMAGE_BINARY or IMAGE_COLOR on
// `background`; a smooth binary rendering gives IMAGE_GRAY); *outside gets the
// out-of-image flag. The geometry is checked first. ArgError for an opacity other than 1.
ImagePtr render(const List &list, Scale scale, bool binary, Rgb background, Mode mode,
                bool *outside);

// Copies the pixels of `im` to `out`, rows packed top to bottom (width x 3 bytes a row for
// colour, width bytes for grey and binary, 0 or 1 there).
void copyPixels(const Image *im, unsigned char *out);

// The library's layout (MRK_RGB ...) of colour pixels of `channels` bytes (3 or 4) in the
// channel order `order`: "rgb" or "bgr", with a fourth byte (alpha) after them when there
// are four ("rgba" and "bgra" say so too). ArgError for another order, or one of four
// channels given to three.
int layoutOf(std::string_view order, long long channels);

// Draws `list` onto a caller's image in memory (see checkBufferImage; origin (0, 0)) with
// mrkRenderOntoWith: a colour list blends into a colour image of `layout`; any other pairing
// draws the list's binary rendering, as `ink` in colour and 1 in binary. Returns the
// out-of-image flag. Work follows the marks: nothing is done for every pixel of the image.
// NotBuilt when the library has no drawing onto images, bad_alloc when it gets no memory.
// ArgError also for a smooth or translucent drawing onto a binary image.
bool renderOnto(const List &list, unsigned char *data, long long height, long long width,
                long long channels, long long rowStride, int layout, Scale scale, Rgb ink,
                Mode mode = Mode{});

// Whether this build of the library draws onto caller's images.
bool haveRenderOnto();

// Loads the list file `listPath` and renders it into the picture file `outPath` (.png,
// .jpg/.jpeg at quality 90, .tif/.tiff, or .pbm/.ppm/.pnm of the image's own kind),
// written beside it and renamed over it. Returns
// the out-of-image flag; FormatError, IoError, ArgError, TooLarge or bad_alloc on failure
// (no output file is left then).
bool renderFile(const std::string &listPath, const std::string &outPath, Scale scale,
                bool binary, Rgb background);

// The scale of a list's preview: its long side at most kPreviewSide pixels (as mrkRender
// sizes images, in single precision), never more than kPreviewMost pixels per unit.
constexpr int kPreviewSide = 800;
constexpr float kPreviewMost = 4.0f;
Scale previewScale(float width, float height);

// The list rendered at previewScale as PNG bytes, written fast (imWritePngFastF): colour
// lists in colour on black, plain lists black on white. ArgError when that image has no
// 32-bit geometry or no pixel (a list far thinner than it is long), bad_alloc when memory
// runs out.
std::string previewPng(const List &list);

// Elements of each kind, ELEM_POINT to ELEM_FILL at [1] to [4].
struct KindCounts {
    size_t of[5];
};
KindCounts kindCounts(const List &list);

// ---- Deep Zoom pyramids (pyramid/dzi.h) ----

// Tile size (1 to 4096) and overlap (0 to tile / 2) of a pyramid, else ArgError.
void checkTileArgs(long long tile, long long overlap);

// The size in pixels and the tile columns and rows of each level of `plan`, level 0 first.
struct LevelSize {
    int width, height, columns, rows;
};
std::vector<LevelSize> levelSizes(const DziPlan &plan);

// Which rendering a pyramid shows: the binary one (in an ink), the colour one, or the
// list's own (binary for plain lists, colour for colour lists).
enum class Binary { No, Yes, FromList };

// A list file loaded and indexed for the full-resolution tiles of its pyramid at `scale`. FormatError
// or IoError for a list that does not read; ArgError for a geometry beyond 32 bits or a
// binary rendering of a list with fills (which cannot be cut into tiles); bad_alloc. Tiles
// may be written by several threads at once.
class Tiler {
public:
    Tiler(const std::string &listPath, Scale scale, Binary binary, int tile, int overlap);
    ~Tiler();
    Tiler(const Tiler &) = delete;
    Tiler &operator=(const Tiler &) = delete;

    const DziPlan &plan() const { return plan_; }
    // Whether an element draws in no tile (it lies wholly outside the rendering).
    bool indexOutside() const;
    // Writes the full-resolution tiles `first` .. `first + count - 1` of the pyramid
    // `dziPath` (whose descriptor is written) with `threads` threads; returns whether an
    // element drawn in them reached outside. ArgError for a range beyond the level or a
    // thread count below 1, IoError when a tile cannot be written.
    bool writeBase(const std::string &dziPath, Rgb ink, long long first, long long count,
                   int threads) const;

private:
    MrkIndex index_ = nullptr;
    DziPlan plan_{};
};

// Writes the descriptor of `plan` to `dziPath` (ending in ".dzi") and makes its tile
// folder; IoError when it cannot.
void writeDescriptor(const DziPlan &plan, const std::string &dziPath);

// Writes rows `firstRow` .. `firstRow + rowCount - 1` of `level` (below the full
// resolution) of the pyramid `dziPath` from the level above, all of whose tiles are
// written. ArgError for a level or rows out of range, IoError when a tile cannot be read
// or written.
void writeLevelRows(const DziPlan &plan, const std::string &dziPath, long long level,
                    long long firstRow, long long rowCount, int threads);

// The whole pyramid of the list file `listPath` at `dziPath` with dziWritePyramid (the
// descriptor, the full resolution with `threads` threads, then each level below); returns
// the out-of-image flag. Raises as Tiler and writeDescriptor.
bool writePyramid(const std::string &listPath, const std::string &dziPath, Scale scale,
                  Binary binary, Rgb ink, int tile, int overlap, int threads);

}  // namespace pkcore

#endif
