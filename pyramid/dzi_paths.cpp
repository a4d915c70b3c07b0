// Where a pyramid's files go, and its descriptor.
#include "pyramid/dzi.h"
#include "pyramid/dzi_private.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace dzi {

// Names a Deep Zoom pyramid's files from its NAME.dzi path (NAME_files, a folder per level,
// COLUMN_ROW.png tiles), makes folders that may already exist, and writes the XML descriptor.
// dziWriteDescriptor checks the plan, derives the files folder, makes it, and only then writes the
// descriptor through writeAtomic, so a descriptor written here always has its folder beside it.
bool filesFolder(const char *dziPath, std::string *folder)
{
    static const char kEnd[] = ".dzi";
    const size_t n = dziPath == nullptr ? 0 : std::strlen(dziPath);
    // At least one character other than '/' must come before ".dzi": "a.dzi" gives "a_files",
    // while ".dzi" and "dir/.dzi" are refused.
    if (n <= 4 || std::strcmp(dziPath + n - 4, kEnd) != 0 || dziPath[n - 5] == '/') {
        fail(std::string("a pyramid's descriptor is named NAME.dzi, not \"") +
             (dziPath == nullptr ? "(null)" : dziPath) + "\"");
        return false;
    }
    folder->assign(dziPath, n - 4);
    *folder += "_files";
    return true;
}

std::string levelFolder(const std::string &files, int level)
{
    return files + "/" + std::to_string(level);
}

// tilePath("a_files", 3, 2, 5) gives "a_files/3/2_5.png", column before row.
std::string tilePath(const std::string &files, int level, int column, int row)
{
    return levelFolder(files, level) + "/" + std::to_string(column) + "_" +
           std::to_string(row) + ".png";
}

bool makeFolder(const std::string &path, std::string *why)
{
    if (mkdir(path.c_str(), 0777) == 0) return true;
    // errno is saved before stat, which may overwrite it.
    const int error = errno;
    struct stat st;
    // An existing folder counts as made, so a second call, or another thread making the same
    // folder, still succeeds; an existing file of that name fails.
    if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    *why = "cannot make the folder " + path + ": " + errorText(error);
    return false;
}

} // namespace dzi

int dziWriteDescriptor(const DziPlan *plan, const char *dziPath)
{
    dzi::clear();
    if (!dzi::planValid(plan)) return dzi::fail("not a pyramid's plan");
    try {
        std::string files, why;
        if (!dzi::filesFolder(dziPath, &files)) return -1;
        const std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\" Format=\"png\" "
            "Overlap=\"" + std::to_string(plan->overlap) + "\" TileSize=\"" +
            std::to_string(plan->tile) + "\">\n  <Size Width=\"" +
            std::to_string(plan->width) + "\" Height=\"" + std::to_string(plan->height) +
            "\"/>\n</Image>\n";
        const auto *data = reinterpret_cast<const unsigned char *>(xml.data());
        // The folder first: a descriptor is never left without it.
        if (!dzi::makeFolder(files, &why) || !dzi::writeAtomic(dziPath, data, xml.size(), &why))
            return dzi::fail(why);
        return 0;
    } catch (const std::bad_alloc &) {
        return dzi::fail("out of memory");
    }
}
