// The page beside a pyramid: how it names the pyramids it shows, what it copies, and what
// it refuses. The page in a browser is tests/page/page_test.py's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/dzi_page.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

namespace {

std::string slurp(const fs::path &path)
{
    // Binary mode keeps the copied files byte for byte, so the comparison in
    // CopiesTheViewerBesideThePage also holds for image bytes and the embedded zero written below.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Overlap is single-quoted while the other attributes use double quotes, so reading the descriptor
// cannot rely on one quote style.
std::string descriptor(int width, int height)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\"\n"
           "  TileSize=\"254\" Overlap='1' Format=\"png\">\n"
           "  <Size Width=\"" + std::to_string(width) + "\" Height=\"" +
           std::to_string(height) + "\"/>\n</Image>\n";
}

// A folder of its own with a stand-in viewer that POINTKIT_OPENSEADRAGON names.
class DziPage : public testing::Test {
protected:
    fs::path dir, viewer;

    void SetUp() override
    {
        char tmpl[] = "/tmp/pointkit-page-XXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place and returns null on failure, and the
        // assertion then stops SetUp before dir is used.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        viewer = dir / "viewer";
        fs::create_directories(viewer / "images");
        write(viewer / "openseadragon.min.js", "function OpenSeadragon() {}\n");
        // The explicit length of 6 keeps the byte after the embedded zero, which a plain C-string
        // constructor would drop.
        write(viewer / "images" / "home_rest.png", std::string("\x89PNG\0\1", 6));
        write(viewer / "images" / "zoomin_rest.png", "zoom");
        write(viewer / "LICENSE.txt", "licence");
        // The last argument, 1, overwrites any value already set, so every test starts from this
        // folder.
        setenv("POINTKIT_OPENSEADRAGON", viewer.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("POINTKIT_OPENSEADRAGON");
        fs::remove_all(dir);
    }

    static void write(const fs::path &path, const std::string &text)
    {
        // Creating the parent first lets callers name files in folders that do not exist yet, such
        // as out/x/y.
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // A pyramid's descriptor at `relative` (its tiles need not exist for the page).
    std::string pyramid(const std::string &relative, const std::string &text = descriptor(2000, 1500))
    {
        write(dir / relative, text);
        return (dir / relative).string();
    }
};

TEST_F(DziPage, NamesEachPyramidByItsPathFromThePage) {
    struct Case {
        const char *dzi, *under;   // under: "" none
        const char *underTiles;    // how the page reaches under's tiles
        const char *tiles;         // and the marks' tiles
        const char *title;
    } const cases[] = {
        {"out/a.dzi", "", nullptr, "a_files/", "a"},
        {"out/a b.dzi", "slides/s 1.dzi", "../slides/s%201_files/", "a%20b_files/", "a b"},
        {"out/x/y/m.dzi", "out/s.dzi", "../../s_files/", "m_files/", "m"},
        {"out/m.dzi", "out/deep/s.dzi", "deep/s_files/", "m_files/", "m"},
        {"out/m.dzi", "out/./x/../s.dzi", "s_files/", "m_files/", "m"},
        // Quotes, markup, fragment and escape characters end neither a string nor a tag.
        {"out/q\"<&'#%>.dzi", "", nullptr, "q%22%3C%26%27%23%25%3E_files/",
         "q&quot;&lt;&amp;&#39;#%&gt;"},
        {"out/\xc3\xa9t\xc3\xa9.dzi", "", nullptr, "%C3%A9t%C3%A9_files/", "\xc3\xa9t\xc3\xa9"},
    };
    for (const Case &c : cases) {
        const std::string dzi = pyramid(c.dzi);
        std::string under;
        // The slide gets a different size, 1000 by 750, so its Width and Height can be told apart
        // from the marks' 2000 by 1500 in the page.
        if (*c.under) under = pyramid(c.under, descriptor(1000, 750));
        std::string why;
        ASSERT_TRUE(cli::writeViewerPage(dzi, under, &why)) << c.dzi << ": " << why;
        // The page sits beside the descriptor: the last four characters, ".dzi", are dropped and
        // ".html" is added, so out/a b.dzi gives out/a b.html.
        const std::string page = slurp(dzi.substr(0, dzi.size() - 4) + ".html");
        const std::string tiles = std::string("Url: \"") + c.tiles + "\"";
        EXPECT_THAT(page, HasSubstr(tiles)) << c.dzi;
        EXPECT_THAT(page, HasSubstr("<title>" + std::string(c.title) + "</title>")) << c.dzi;
        EXPECT_THAT(page, HasSubstr("Width: \"2000\", Height: \"1500\"")) << c.dzi;
        if (c.underTiles) {
            // The slide first, under the marks.
            const size_t slide = page.find(std::string("Url: \"") + c.underTiles + "\"");
            EXPECT_NE(slide, std::string::npos) << c.dzi << " over " << c.under;
            // The slide's Url must come before the marks' Url, which keeps the slide under the
            // marks.
            EXPECT_LT(slide, page.find(tiles)) << c.dzi << " over " << c.under;
            EXPECT_THAT(page, HasSubstr("Width: \"1000\", Height: \"750\"")) << c.dzi;
        }
        // Nothing of the name reaches the script but its percent-encoded form.
        const std::string script = page.substr(page.rfind("<script>"));
        // The search starts at index 1 to skip the '<' of "<script>", so the first '<', '&', '\''
        // or '#' must be the one opening "</script>". Only '%' and '"' may appear in the script's
        // strings, for example q%22%3C... in place of q"<....
        EXPECT_EQ(script.find_first_of("<&'#", 1), script.find("</script>")) << c.dzi;
        // Each case starts from empty out and slides folders, so a page or viewer copy left by one
        // case cannot satisfy the next.
        fs::remove_all(dir / "out");
        fs::remove_all(dir / "slides");
    }
}

TEST_F(DziPage, OtherDescriptorsAreNamedByTheirUrl) {
    struct Case {
        const char *what, *text;
    } const cases[] = {
        {"tiles elsewhere", "<Image Url=\"http://x/\" TileSize=\"254\" Overlap=\"1\" "
                            "Format=\"jpg\"><Size Width=\"9\" Height=\"9\"/></Image>"},
        {"a sparse image", "<Image TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"><Size "
                           "Width=\"9\" Height=\"9\"/><DisplayRects><DisplayRect/></DisplayRects></Image>"},
        {"no size", "<Image TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"></Image>"},
        {"a format that is no word", "<Image TileSize=\"254\" Overlap=\"1\" Format=\"x&quot;\">"
                                     "<Size Width=\"9\" Height=\"9\"/></Image>"},
        {"a negative size", "<Image TileSize=\"254\" Overlap=\"1\" Format=\"jpg\"><Size "
                            "Width=\"-9\" Height=\"9\"/></Image>"},
        {"not XML", "\x01\x02"},
    };
    const std::string dzi = pyramid("out/m.dzi");
    for (const Case &c : cases) {
        // Every case writes the same path, and its apostrophe must reach the page as %27.
        const std::string under = pyramid("slides/o'ther.dzi", c.text);
        std::string why;
        ASSERT_TRUE(cli::writeViewerPage(dzi, under, &why)) << c.what << ": " << why;
        // None of these descriptors is written into the page as a plain size. Instead, each is
        // named by its path relative to the page, with the default position and a width of 1.
        EXPECT_THAT(slurp(dir / "out/m.html"),
                    HasSubstr("{tileSource: \"../slides/o%27ther.dzi\", x: 0, y: 0, width: 1}"))
            << c.what;
    }
}

TEST_F(DziPage, CopiesTheViewerBesideThePage) {
    const std::string dzi = pyramid("out/m.dzi");
    std::string why;
    // Twice: a second page in the same folder replaces the viewer's files whole.
    for (int run = 0; run < 2; ++run) {
        // An empty under asks for a page with the marks only.
        ASSERT_TRUE(cli::writeViewerPage(dzi, "", &why)) << why;
        for (const char *file : {"openseadragon.min.js", "images/home_rest.png",
                                 "images/zoomin_rest.png", "LICENSE.txt"})
            EXPECT_EQ(slurp(dir / "out/openseadragon" / file), slurp(viewer / file)) << file;
        int entries = 0;
        for (auto &entry : fs::recursive_directory_iterator(dir / "out")) {
            // Replacing the viewer's files leaves no temporary files behind.
            EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".tmp")));
            ++entries;
        }
        // The recursive iterator counts folders as well as files, which is why the viewer's folder
        // and its images folder are among the eight.
        EXPECT_EQ(entries, 8) << "m.dzi, m.html, the viewer's folder, script, licence, "
                                 "images folder and two images";
    }
    EXPECT_THAT(slurp(dir / "out/m.html"),
                HasSubstr("<script src=\"openseadragon/openseadragon.min.js\"></script>"));
    EXPECT_THAT(slurp(dir / "out/m.html"), HasSubstr("prefixUrl: \"openseadragon/images/\""));
}

TEST_F(DziPage, RefusesWhatItCannotShow) {
    struct Case {
        const char *what, *dzi, *under, *viewer;   // viewer: nullptr keeps the stand-in
        const char *why;
    } const cases[] = {
        {"under missing", "out/m.dzi", "slides/none.dzi", nullptr, "slides/none.dzi: no such file"},
        {"under a folder", "out/m.dzi", "slides", nullptr, "slides is not a file"},
        {"no .dzi", "out/m.xml", "", nullptr, "is not the path of a .dzi file"},
        {"only .dzi", "out/.dzi", "", nullptr, "is not the path of a .dzi file"},
        {"no viewer there", "out/m.dzi", "", "empty", "POINTKIT_OPENSEADRAGON names "},
    };
    fs::create_directories(dir / "slides");
    fs::create_directories(dir / "empty");
    for (const Case &c : cases) {
        const std::string dzi = pyramid(c.dzi);
        // An empty case.under means no slide; otherwise the path is made absolute under dir.
        const std::string under = *c.under ? (dir / c.under).string() : "";
        // "empty" is created below with nothing in it, so the variable names a folder without the
        // viewer's files.
        if (c.viewer) setenv("POINTKIT_OPENSEADRAGON", (dir / c.viewer).c_str(), 1);
        std::string why;
        EXPECT_FALSE(cli::writeViewerPage(dzi, under, &why)) << c.what;
        EXPECT_THAT(why, HasSubstr(c.why)) << c.what;
        // A refused page must not be written at all, not even a partial one.
        EXPECT_FALSE(fs::exists(dir / "out/m.html")) << c.what;
        // The variable is restored after every case so a later case sees the viewer folder again.
        setenv("POINTKIT_OPENSEADRAGON", viewer.c_str(), 1);
        fs::remove_all(dir / "out");
    }
}

} // namespace
