// Runs `pointkit tiles` and compares what it writes with the library's own pyramid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pointlist/mrk.h"
#include "pyramid/dzi.h"

namespace fs = std::filesystem;
using testing::HasSubstr;

namespace {

// Each test runs the built `pointkit tiles` through the shell inside its own temporary folder,
// keeping the exit status and whatever reached standard error in an `Outcome`. For each accepted
// command line, the library's `dziWritePyramid` then writes the same list into `lib/`, and the
// descriptor and tile files are compared byte for byte. `SetUp` prepares a viewer folder (a
// one-line script and an empty `images/`) that `run` names through `POINTKIT_OPENSEADRAGON`, plus
// the plain list. `TearDown` removes everything, so no run sees another test's files.
struct Outcome {
    int status;
    std::string err;
};

std::string slurp(const fs::path &path)
{
    // Read in binary so the bytes match exactly; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The files under `folder` by relative name, with their bytes.
std::vector<std::pair<std::string, std::string>> filesUnder(const fs::path &folder)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (auto const &e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), folder), slurp(e.path()));
    // The directory iterator's order is unspecified, so sorting by relative name lets two folders
    // compare equal whatever order the filesystem lists them in.
    std::sort(out.begin(), out.end());
    return out;
}

// `POINTKIT_EXAMPLES` is a build-time macro naming the folder of example lists.
const std::string kColour = std::string(POINTKIT_EXAMPLES) + "/colour.mrk";

// A plain list without fills: a frame, a ring, a line through and dots partly outside.
const char kPlain[] =
    "MRK 0 0 120 80\n\n"
    "2l\t2 2 118 2\n2l\t118 2 118 78\n6e\t60 40 25 20\n1l\t0 0 120 80\n"
    "4p\t5 40\n9p\t119 79\n3p\t60 40\n";

class Tiles : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // `mkdtemp` replaces the six X's in place, so each test gets a folder of its own.
        char tmpl[] = "/tmp/pointkit-tiles-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // A stand-in viewer, so that the page is written wherever OpenSeadragon is missing.
        fs::create_directories(dir / "viewer/images");
        std::ofstream(dir / "viewer/openseadragon.min.js") << "// viewer\n";
        std::ofstream(dir / "plain.mrk") << kPlain;
    }
    void TearDown() override { fs::remove_all(dir); }

    Outcome run(const std::string &args)
    {
        // `cd` first, so relative paths in `args`, and the stdout and stderr files, land in `dir`;
        // standard input from /dev/null keeps the command from ever waiting on the terminal.
        const std::string cmd = "cd '" + dir.string() + "' && POINTKIT_OPENSEADRAGON='" +
                                (dir / "viewer").string() + "' '" POINTKIT_CLI "' tiles " + args +
                                " </dev/null >stdout 2>stderr";
        const int raw = std::system(cmd.c_str());
        // `system` returns a wait status; a command ended by a signal is reported as -1, which no
        // expected status equals.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stderr")};
    }

    // The library's pyramid of `list` into DIR/lib/NAME.dzi.
    void libraryPyramid(const std::string &list, unsigned short type, float scale,
                        const unsigned char *ink, int tile, int overlap, const std::string &name)
    {
        PointList mrk = mrkLoad(list.c_str());
        ASSERT_NE(mrk, nullptr);
        fs::create_directories(dir / "lib");
        const std::string dzi = (dir / "lib" / (name + ".dzi")).string();
        // The same scale is given for both axes, matching the command's single `--scale S`.
        ASSERT_EQ(dziWritePyramid(mrk, type, scale, scale, ink, tile, overlap, 1, dzi.c_str(), nullptr), 0)
            << dziError();
        mrkFree(mrk);
    }
};

// Cases a and b differ only in `-j`, so the check after the loop compares their tiles.
TEST_F(Tiles, WritesTheLibrarysPyramidAndItsPage) {
    const unsigned char ink[3] = {0x12, 0x34, 0x56};
    struct Case {
        std::string args, list, name;
        unsigned short type;
        float scale;
        const unsigned char *ink;
        int tile, overlap;
    } const cases[] = {
        {kColour + " -o out/a.dzi --scale 2 --tile 64 -j 1", kColour, "a", IMAGE_COLOR, 2, nullptr, 64, 1},
        {kColour + " -o out/b.dzi --scale 2 --tile 64 -j 2", kColour, "b", IMAGE_COLOR, 2, nullptr, 64, 1},
        {"plain.mrk -o c.dzi --ink 123456 --tile 30 --overlap 3", (dir / "plain.mrk").string(), "c",
         IMAGE_BINARY, 1, ink, 30, 3},
        {"plain.mrk -o out/d.dzi --color --scale 1.5", (dir / "plain.mrk").string(), "d",
         IMAGE_COLOR, 1.5, nullptr, 254, 1},
        {kColour + " -o out/e.dzi --binary --tile 100 --overlap 0 -j 3", kColour, "e", IMAGE_BINARY,
         1, nullptr, 100, 0},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(c.args);
        // Case e asks for a binary rendering of the colour example; it is expected to fail, and no
        // other case does.
        if (c.type == IMAGE_BINARY && c.list == kColour) {
            // The colour example holds a fill, refused in a binary rendering.
            const Outcome o = run(c.args);
            EXPECT_EQ(o.status, 1);
            EXPECT_THAT(o.err, HasSubstr("colour.mrk:11: a fill floods whatever region it is in"));
            EXPECT_THAT(o.err, HasSubstr("cannot be cut into tiles"));
            // A refused list must leave no descriptor behind.
            EXPECT_FALSE(fs::exists(dir / "out/e.dzi"));
            continue;
        }
        const Outcome o = run(c.args);
        ASSERT_EQ(o.status, 0) << o.err;
        // The library pyramid is written only after the command succeeds, into `lib/` under the
        // same name, so the paths compared below differ only in their folder.
        libraryPyramid(c.list, c.type, c.scale, c.ink, c.tile, c.overlap, c.name);
        // Only case c names its output without the `out/` folder.
        const fs::path out = (c.name == "c" ? dir : dir / "out");
        EXPECT_EQ(slurp(out / (c.name + ".dzi")), slurp(dir / "lib" / (c.name + ".dzi")));
        EXPECT_TRUE(filesUnder(out / (c.name + "_files")) == filesUnder(dir / "lib" / (c.name + "_files")));
        EXPECT_TRUE(fs::is_regular_file(out / (c.name + ".html")));
        // The viewer is copied beside the page, into `openseadragon/` of the output folder.
        EXPECT_TRUE(fs::is_regular_file(out / "openseadragon/openseadragon.min.js"));
    }
    // -j 2 wrote what -j 1 wrote.
    EXPECT_TRUE(filesUnder(dir / "out/a_files") == filesUnder(dir / "out/b_files"));
    // Marks beyond the list's area are drawn where they reach, and told.
    EXPECT_THAT(run("plain.mrk -o c.dzi").err, HasSubstr("warning: some elements of plain.mrk fell outside"));
}

TEST_F(Tiles, RefusesBadUseAndBadInput) {
    std::ofstream(dir / "broken.mrk") << "MRK 0 0 10 10\n\n3p\t5\n";
    struct Case {
        std::string args;
        int status;
        std::string says;
    } const cases[] = {
        {"plain.mrk -o x.png", 2, "-o names the pyramid's descriptor, DIR/NAME.dzi, not x.png"},
        {"plain.mrk -o out/.dzi", 2, "DIR/NAME.dzi"},
        {"plain.mrk", 2, "--output is required"},
        {"plain.mrk -o x.dzi --tile 0", 2, "--tile must be 1 to 4096"},
        {"plain.mrk -o x.dzi --tile 5000", 2, "--tile must be 1 to 4096"},
        {"plain.mrk -o x.dzi --tile 64 --overlap 33", 2, "--overlap must be 0 to half the tile (32)"},
        {"plain.mrk -o x.dzi --scale 0", 2, "--scale wants S or SX,SY"},
        {"plain.mrk -o x.dzi --ink red", 2, "--ink wants RRGGBB"},
        {"plain.mrk -o x.dzi --binary --color", 2, "excludes"},
        {"plain.mrk -o x.dzi -j 0", 2, "-j"},
        {"missing.mrk -o x.dzi", 1, "cannot open missing.mrk"},
        {"broken.mrk -o x.dzi", 1, "broken.mrk:3:"},
        {"plain.mrk -o plain.mrk/x.dzi", 1, "cannot make the folder plain.mrk/x_files: Not a directory"},
        {"plain.mrk -o x.dzi --under nothing.dzi", 1, "--under nothing.dzi: no such pyramid descriptor"},
    };
    for (auto const &c : cases) {
        // All cases run in one folder; each must fail before writing, or the checks below would
        // see leftovers.
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_THAT(o.err, HasSubstr(c.says)) << c.args;
    }
    // Refused before any work: nothing written.
    EXPECT_FALSE(fs::exists(dir / "x.dzi"));
    // The tile folder `x_files` must not exist either, so no case got as far as making it.
    EXPECT_FALSE(fs::exists(dir / "x_files"));
}

} // namespace
