// Tiles with nothing drawn: one file per tile size, linked under each blank tile's name.
#include "pyramid/dzi_private.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace dzi {

BlankTiles::Blank *BlankTiles::find(int width, int height, bool onDisk, std::string *why)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto key = std::make_pair(width, height);
    auto found = made_.find(key);
    Blank *blank;
    if (found != made_.end()) {
        blank = &found->second;
    } else {
        Blank made;
        made.path = files_ + "/blank-" + std::to_string(width) + "x" + std::to_string(height) + ".png";
        const Bytes zeros(size_t(width) * size_t(height) * 4, 0);
        if (!encodePng(zeros.data(), width, height, size_t(width) * 4, &made.png, why))
            return nullptr;
        blank = &made_.emplace(key, std::move(made)).first->second;
    }
    if (!onDisk || blank->onDisk) return blank;
    // A blank file already there (from another process, or an earlier call) is kept when it
    // holds these very bytes, so that the tiles linked to it stay links of it.
    Bytes there;
    std::string ignored;
    if (!(readWhole(blank->path, &there, &ignored) && there == blank->png) &&
        !writeAtomic(blank->path, blank->png.data(), blank->png.size(), why))
        return nullptr;
    blank->onDisk = true;
    return blank;
}

const Bytes *BlankTiles::encoded(int width, int height, std::string *why)
{
    const Blank *blank = find(width, height, false, why);
    return blank == nullptr ? nullptr : &blank->png;
}

bool BlankTiles::place(const std::string &path, int width, int height, std::string *why)
{
    const Blank *blank = find(width, height, true, why);
    if (blank == nullptr) return false;
    // Linked under a temporary name, then renamed over any old tile. When the old tile is
    // already this link, rename does nothing and the temporary name stays: unlink it.
    for (;;) {
        const std::string temp = tempName(path);
        if (link(blank->path.c_str(), temp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            break; // no links here (or no more of them): copy the bytes
        }
        if (rename(temp.c_str(), path.c_str()) != 0) {
            const int error = errno;
            unlink(temp.c_str());
            *why = "cannot write " + path + ": " + errorText(error);
            return false;
        }
        unlink(temp.c_str());
        return true;
    }
    return writeAtomic(path, blank->png.data(), blank->png.size(), why);
}

bool writeTile(BlankTiles &blanks, const std::string &path, const unsigned char *rgba,
               int width, int height, size_t stride, std::string *why)
{
    bool blank = true;
    for (int y = 0; y < height && blank; y++) {
        const unsigned char *p = rgba + size_t(y) * stride;
        for (int x = 0; x < width; x++)
            if (p[4 * size_t(x) + 3] != 0) {
                blank = false;
                break;
            }
    }
    if (blank) return blanks.place(path, width, height, why);
    Bytes png;
    return encodePng(rgba, width, height, stride, &png, why) &&
           writeAtomic(path, png.data(), png.size(), why);
}

} // namespace dzi
