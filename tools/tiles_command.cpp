// `pointkit tiles`: a Deep Zoom pyramid of a list's marks, and the page that shows it. The
// list is read whole (the tiles are cut from an index of its elements), the full-resolution
// tiles are written in batches and each level below row by row, so that progress can be
// shown; the library's pyramid calls do the work.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "cli_input.h"
#include "commands.h"
#include "dzi_page.h"
#include "list_reader.h"
#include "pointlist/mrk.h"
#include "pyramid/dzi.h"

namespace cli {
namespace {

// A line on the standard error stream that says how far the pyramid has come.
class Progress {
public:
    explicit Progress(bool shown) : shown_(shown) {}
    ~Progress() { end(); }
    void show(const std::string &what, long done, long total)
    {
        if (!shown_) return;
        std::fprintf(stderr, "\rpointkit: %s: %ld of %ld\033[K", what.c_str(), done, total);
        std::fflush(stderr);
        drawn_ = true;
    }
    void end()
    {
        if (drawn_) std::fprintf(stderr, "\r\033[K");
        drawn_ = false;
    }

private:
    bool shown_, drawn_ = false;
};

// The list of `in`, read whole; NULL after reporting why not. *fillLine is the line of the
// first fill, or 0.
PointList readWholeList(const ListStream &in, ListHeader &header, long *fillLine)
{
    std::string message;
    PointList mrk = readListElements(in, header, fillLine, message);
    if (mrk == nullptr) fail(kBadInput, message);
    return mrk;
}

// Rows of a level written by one call: each call makes again the rows of cores beside its
// first and last rows (for their overlap), a sixteenth more work at this size.
constexpr int kRowBatch = 32;

// Writes the pyramid of the index; false after reporting why not.
bool writePyramid(MrkIndex index, const DziPlan &plan, const TilesOptions &o, Progress &progress,
                  signed char &outside)
{
    const char *dzi = o.output.c_str();
    if (dziWriteDescriptor(&plan, dzi) != 0) return fail(kBadInput, dziError()) == kOk;
    int columns, rows;
    dziLevelSize(&plan, plan.levels - 1, nullptr, nullptr, &columns, &rows);
    const long total = long(columns) * rows;
    // Batches big enough to keep every thread busy, small enough to show progress often.
    const long batch = std::max(64L, 16L * o.threads);
    const std::string top = "level " + std::to_string(plan.levels - 1) + " tiles";
    for (long first = 0; first < total; first += batch) {
        progress.show(top, first, total);
        signed char flag = 0;
        if (dziWriteBaseTiles(index, &plan, dzi, o.ink, first, std::min(batch, total - first),
                              o.threads, &flag) != 0)
            return fail(kBadInput, dziError()) == kOk;
        outside |= flag;
    }
    for (int level = plan.levels - 2; level >= 0; level--) {
        dziLevelSize(&plan, level, nullptr, nullptr, nullptr, &rows);
        const std::string what = "level " + std::to_string(level) + " rows";
        for (int row = 0; row < rows; row += kRowBatch) {
            progress.show(what, row, rows);
            if (dziWriteLevelRows(&plan, dzi, level, row, std::min(kRowBatch, rows - row), o.threads) != 0)
                return fail(kBadInput, dziError()) == kOk;
        }
    }
    return true;
}

int tiles(const TilesOptions &o)
{
    // Checked before the work: the page is written last.
    std::error_code ec;
    if (!o.under.empty() && !std::filesystem::is_regular_file(o.under, ec))
        return fail(kBadInput, "--under " + o.under + ": no such pyramid descriptor");
    Input input(o.input);
    if (!openOrReport(input)) return kBadInput;
    ListStream in(input.stream(), input.name(), o.progress);
    ListHeader header;
    std::string message;
    if (!readListHeader(in, header, message)) {
        in.endProgress();
        return fail(kBadInput, message);
    }
    unsigned short type = header.isColor ? IMAGE_COLOR : IMAGE_BINARY;
    if (o.kind == ImageKind::Binary) type = IMAGE_BINARY;
    if (o.kind == ImageKind::Color) type = IMAGE_COLOR;
    long fillLine = 0;
    PointList mrk = readWholeList(in, header, &fillLine);
    in.endProgress();
    if (mrk == nullptr) return kBadInput;
    if (type == IMAGE_BINARY && fillLine != 0) {
        mrkFree(mrk);
        return fail(kBadInput, input.name() + ":" + std::to_string(fillLine) +
                                   ": a fill floods whatever region it is in, anywhere in the "
                                   "picture, so a list with fills drawn in an ink cannot be cut "
                                   "into tiles "
                                   "(render it whole with `pointkit render`)");
    }
    MrkIndex index = mrkIndexNew(mrk, type, o.sx, o.sy);
    mrkFree(mrk);
    if (index == nullptr)
        return fail(kBadInput, input.name() + ": cannot cut this list into tiles at this scale "
                                              "(no pixels, coordinates beyond 32 bits, or too "
                                              "little memory)");
    int width, height;
    mrkIndexGeometry(index, nullptr, nullptr, &width, &height);
    DziPlan plan;
    if (dziPlan(width, height, o.tile, o.overlap, &plan) != 0) {
        mrkIndexFree(index);
        return fail(kUsage, "--tile must be 1 to 4096 and --overlap 0 to half the tile");
    }
    // The output's folder is made when it is missing.
    const std::filesystem::path parent = std::filesystem::path(o.output).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    signed char outside = mrkIndexOutside(index);
    Progress progress(o.progress);
    const bool written = writePyramid(index, plan, o, progress, outside);
    progress.end();
    mrkIndexFree(index);
    if (!written) return kBadInput;
    std::string why;
    if (!writeViewerPage(o.output, o.under, &why))
        return fail(kBadInput, "the pyramid is written, but not its page: " + why);
    if (outside) warn("some elements of " + input.name() + " fell outside the picture");
    return kOk;
}

} // namespace

int runTiles(const TilesOptions &options)
{
    const std::string &out = options.output;
    if (out.size() <= 4 || out.compare(out.size() - 4, 4, ".dzi") != 0 || out[out.size() - 5] == '/')
        return fail(kUsage, "-o names the pyramid's descriptor, DIR/NAME.dzi, not " + out);
    if (options.tile < 1 || options.tile > 4096)
        return fail(kUsage, "--tile must be 1 to 4096 pixels");
    if (options.overlap < 0 || options.overlap > options.tile / 2)
        return fail(kUsage, "--overlap must be 0 to half the tile (" + std::to_string(options.tile / 2) + ")");
    try {
        return tiles(options);
    } catch (const std::bad_alloc &) {
        return fail(kBadInput, options.input + ": out of memory");
    }
}

} // namespace cli
