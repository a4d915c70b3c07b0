// What the pyramid's sources share: the per-thread reason, tile geometry and paths, PNG
// tiles in memory, files written under temporary names, blank tiles, and a pool of threads.
#ifndef POINTKIT_PYRAMID_DZI_PRIVATE_H
#define POINTKIT_PYRAMID_DZI_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pyramid/dzi.h"

namespace dzi {

using Bytes = std::vector<unsigned char>;

// Largest tile side: a tile's pixels, and a lower level's rows of tiles, stay in memory.
constexpr int kTileMax = 4096;

// Sets this thread's reason (dziError) to `why`; returns -1 for the caller to return.
int fail(const std::string &why);
// Clears this thread's reason.
void clear();

// Whether `plan` is one dziPlan makes.
bool planValid(const DziPlan *plan);

// A rectangle of a level, in the level's pixels.
struct Rect {
    int x, y, w, h;
};

// The pixels of tile (`column`, `row`) of a level of `width` x `height`: its core widened
// by the overlap where the level goes on.
Rect tileRect(const DziPlan &plan, int width, int height, int column, int row);

// The core of a tile: the pixels it owns, which the cores of a level partition.
Rect coreRect(const DziPlan &plan, int width, int height, int column, int row);

// NAME_files for NAME.dzi; false (with the reason set) when `dziPath` is not "*.dzi".
bool filesFolder(const char *dziPath, std::string *folder);
std::string levelFolder(const std::string &files, int level);
std::string tilePath(const std::string &files, int level, int column, int row);

// Makes `path` as a folder unless it is one; false with *why set.
bool makeFolder(const std::string &path, std::string *why);

// PNG of `width` x `height` RGBA pixels, rows `stride` bytes apart, into *out (replaced).
bool encodePng(const unsigned char *rgba, int width, int height, size_t stride, Bytes *out,
               std::string *why);
// Decodes the PNG `png` into `rgba` (width * height * 4 bytes); false unless it is an
// 8-bit RGBA picture of exactly that size.
bool decodePng(const Bytes &png, int width, int height, unsigned char *rgba, std::string *why);

// The text of the error number `error`, safe in any thread.
std::string errorText(int error);
// A new name beside `path` for a temporary file: unique in this process, and tagged with
// its id (another process may still have taken it: create it exclusively).
std::string tempName(const std::string &path);

// The whole file at `path` into *out; false with *why set.
bool readWhole(const std::string &path, Bytes *out, std::string *why);
// Writes `data` under a temporary name beside `path` and renames it over `path`: readers
// see the old file or the whole new one, never a part. False with *why set; nothing of the
// temporary file stays.
bool writeAtomic(const std::string &path, const unsigned char *data, size_t size,
                 std::string *why);

// The blank tiles of one pyramid, one file per tile size (NAME_files/blank-WxH.png), made
// on first need and shared by the threads of one call.
class BlankTiles {
public:
    explicit BlankTiles(std::string files) : files_(std::move(files)) {}
    // The encoded blank tile of this size; NULL with *why set.
    const Bytes *encoded(int width, int height, std::string *why);
    // Puts the blank tile of this size at `path`: a hard link of the blank file, or a copy
    // of it where the file system refuses the link; false with *why set.
    bool place(const std::string &path, int width, int height, std::string *why);

private:
    struct Blank {
        std::string path;
        Bytes png;
        bool onDisk = false;
    };
    Blank *find(int width, int height, bool onDisk, std::string *why);

    std::string files_;
    std::mutex mutex_;
    std::map<std::pair<int, int>, Blank> made_;
};

// Writes a tile: the blank one when every alpha is 0, else its PNG. `rgba` holds
// width * height pixels, rows `stride` bytes apart.
bool writeTile(BlankTiles &blanks, const std::string &path, const unsigned char *rgba,
               int width, int height, size_t stride, std::string *why);

// Calls work(k, why) for k in 0 .. count - 1 on up to `threads` threads, the calling one
// among them; after the first failure no further k is started, and its reason is *why.
// Threads that cannot be started leave their share to the others. False on a failure.
bool runParallel(long count, int threads, const std::function<bool(long, std::string *)> &work,
                 std::string *why);

} // namespace dzi

#endif
