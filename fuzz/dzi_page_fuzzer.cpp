// Viewer page target: the descriptor given with `tiles --under` is any file a user names.
// The bytes become that descriptor; the page is written beside a pyramid of its own (with a
// stand-in viewer, so that nothing is copied but two small files). Whatever the descriptor
// holds, the page must come out whole: its two scripts and nothing of the descriptor's text
// but numbers and a format of letters and digits, so that no byte of it can end a string, a
// script or a tag.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dzi_page.h"

namespace fs = std::filesystem;

namespace {

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

void write(const fs::path &path, const uint8_t *data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// A folder made once, with a stand-in viewer, an own pyramid's descriptor and a folder for
// the pages.
const fs::path &workFolder()
{
    static const fs::path folder = [] {
        char name[] = "/tmp/pkpage-XXXXXX";
        if (mkdtemp(name) == nullptr) abort();
        const fs::path f = name;
        fs::create_directories(f / "viewer/images");
        static const uint8_t script[] = "var OpenSeadragon = function () {};\n";
        write(f / "viewer/openseadragon.min.js", script, sizeof script - 1);
        write(f / "viewer/images/home.png", script, 1);
        fs::create_directories(f / "out");
        static const uint8_t own[] =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Image TileSize=\"254\" Overlap=\"1\" "
            "Format=\"png\" xmlns=\"http://schemas.microsoft.com/deepzoom/2008\"><Size "
            "Width=\"600\" Height=\"400\"/></Image>\n";
        write(f / "out/marks.dzi", own, sizeof own - 1);
        setenv("POINTKIT_OPENSEADRAGON", (f / "viewer").c_str(), 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(workFolder(), ignored);
        });
        return f;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const fs::path &folder = workFolder();
    const fs::path under = folder / "slide folder/slide.dzi";
    fs::create_directories(under.parent_path());
    write(under, data, size);
    std::string why;
    if (!cli::writeViewerPage((folder / "out/marks.dzi").string(), under.string(), &why)) {
        std::fprintf(stderr, "the page was not written: %s\n", why.c_str());
        abort();
    }
    std::ifstream in(folder / "out/marks.html", std::ios::binary);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Two scripts (the viewer's and the page's own), one page, and a bounded size whatever
    // the descriptor's length.
    if (count(page, "<script") != 2 || count(page, "</script>") != 2 ||
        count(page, "</html>") != 1 || page.size() > 4096) {
        std::fprintf(stderr, "a descriptor broke the page:\n%s\n", page.c_str());
        abort();
    }
    return 0;
}
