// Runs the built `pointkit` program on good and bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image.h"
#include "pointlist/mrk.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class Cli : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/pointkit-cli-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs `pointkit ARGS` in `dir`, with `input` on its standard input.
    Outcome run(const std::string &args, const std::string &input = "")
    {
        std::ofstream(dir / "stdin") << input;
        const std::string cmd = "cd '" + dir.string() + "' && '" POINTKIT_CLI "' " + args +
                                " <stdin >stdout 2>stderr";
        const int raw = std::system(cmd.c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stdout"),
                slurp(dir / "stderr")};
    }

    fs::path write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }

    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

const std::string kExample = std::string(POINTKIT_EXAMPLES) + "/colour.mrk";

// The RGB pixels of a PNG file, row by row.
std::vector<unsigned char> pngPixels(const fs::path &path, int &width, int &height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
    width = static_cast<int>(image.width);
    height = static_cast<int>(image.height);
    return pixels;
}

// The RGB pixels of a binary PPM (P6) text, checking its header.
std::vector<unsigned char> ppmPixels(const std::string &ppm, int width, int height)
{
    std::istringstream in(ppm);
    std::string magic;
    int w = 0, h = 0, maxval = 0;
    in >> magic;
    while (in >> std::ws && in.peek() == '#') in.ignore(1 << 20, '\n');
    in >> w >> h >> maxval;
    in.get();
    if (magic != "P6" || w != width || h != height || maxval != 255) return {};
    std::vector<unsigned char> pixels(3 * static_cast<size_t>(w) * h);
    in.read(reinterpret_cast<char *>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return pixels;
}

// The same list rendered by the library, as RGB rows (binary: drawn black on white).
std::vector<unsigned char> expectedPixels(const std::string &path, unsigned short type, float scale,
                                          int &width, int &height)
{
    PointList mrk = mrkLoad(path.c_str());
    if (mrk == nullptr) return {};
    static const unsigned char black[3] = {0, 0, 0};
    Image *im = mrkRender(mrk, type, scale, scale, black, nullptr);
    mrkFree(mrk);
    if (im == nullptr) return {};
    const ImageHeader *h = im->header;
    width = h->width;
    height = h->height;
    std::vector<unsigned char> rgb;
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        for (int x = h->xbase; x < h->xbase + h->width; x++)
            for (int c = 0; c < 3; c++)
                rgb.push_back(type == IMAGE_COLOR ? im->rows[y][3 * x + c]
                                                  : (im->rows[y][x] ? 0 : 255));
    im_Free_(im, h->type);
    return rgb;
}

TEST_F(Cli, RenderedPixelsMatchTheLibrary) {
    struct Case { const char *args; const char *output; unsigned short type; float scale; } const cases[] = {
        {"", "colour.png", IMAGE_COLOR, 1.0f},             // CMRK renders in colour by default
        {"--scale 2 -o big.png", "big.png", IMAGE_COLOR, 2.0f},
        {"--binary -o bin.png", "bin.png", IMAGE_BINARY, 1.0f},
        {"-o out.ppm --scale 1.5,1.5", "out.ppm", IMAGE_COLOR, 1.5f},
        {"--binary -o bin.ppm", "bin.ppm", IMAGE_BINARY, 1.0f},
    };
    fs::copy_file(kExample, dir / "colour.mrk");
    for (auto const &c : cases) {
        Outcome r = run(std::string("render colour.mrk ") + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        int width = 0, height = 0;
        std::vector<unsigned char> want = expectedPixels(kExample, c.type, c.scale, width, height);
        ASSERT_FALSE(want.empty());
        std::vector<unsigned char> got;
        if (fs::path(c.output).extension() == ".png") {
            int w = 0, h = 0;
            got = pngPixels(dir / c.output, w, h);
            EXPECT_EQ(w, width);
            EXPECT_EQ(h, height);
        } else {
            got = ppmPixels(slurp(dir / c.output), width, height);
        }
        EXPECT_TRUE(got == want) << c.args;
    }
}

TEST_F(Cli, StreamsStandardInputToStandardOutput) {
    Outcome r = run("render - -o - --color --background 102030", "MRK 0 0 4 3\n\np 1 1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> px = ppmPixels(r.out, 4, 3);
    ASSERT_EQ(px.size(), 36u);
    EXPECT_EQ(px[0], 0x10); EXPECT_EQ(px[1], 0x20); EXPECT_EQ(px[2], 0x30); // background
    const size_t at = 3 * (1 * 4 + 1);                                      // plain lists draw white
    EXPECT_EQ(px[at], 255); EXPECT_EQ(px[at + 1], 255); EXPECT_EQ(px[at + 2], 255);

    r = run("render - -o - ", "MRK 0 0 4 3\n\np 1 1\n"); // binary list: PBM
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("P4"));
}

TEST_F(Cli, WarnsWhenElementsFallOutside) {
    write("out.mrk", "MRK 0 0 10 10\n\n5p 0 0\n");
    Outcome r = run("render out.mrk");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("warning: some elements of out.mrk fell outside the image"));
    EXPECT_TRUE(fs::exists(dir / "out.png"));
}

TEST_F(Cli, CheckNamesTheFirstBadLine) {
    std::string text = "CMRK 0 0 100 100\n# comment\n#\n\n";
    int line = 4;
    for (int i = 0; i < 5000; i++, line++) text += "2p 1 2 0xff00ff\n";
    text += "\n# skipped\n";
    line += 2;
    const int bad = ++line;
    text += "  x 1 2 0x00ff00\n";
    text += "l 1 2 3\n";
    write("deep.mrk", text);

    Outcome r = run("check deep.mrk");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pointkit: deep.mrk:" + std::to_string(bad) +
                         ": unknown element letter 'x' (expected p, l, e or f)\n");

    struct Case { const char *text; const char *message; } const cases[] = {
        {"MRK 0 0 1 1\n\np 1\n", "bad.mrk:3: too few coordinates for a point (needs 2, found 1)"},
        {"CMRK 0 0 1 1\n\n#c\n\nl 1 2 3 4\n", "bad.mrk:5: no colour after the coordinates"},
        {"MRX 0 0 1 1\n", "bad.mrk:1: 'MRX' is not a point-list header (expected MRK or CMRK)"},
        {"MRK 0 0\n 0 1\n", "bad.mrk:2: the header's width must be greater than 0"},
        {"MRK 0 0 1\n", "bad.mrk:2: the header's height is missing or not a number"},
        {"MRK 0 0 1 1\n\n2.5\n", "bad.mrk:3: a size without an element letter"},
    };
    for (auto const &c : cases) {
        write("bad.mrk", c.text);
        r = run("check bad.mrk");
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.text;
    }

    r = run("check " + kExample);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    r = run("check -", "MRK 0 0 1 1\n\np 0 0\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Cli, CheckCountsLongLinesAsTheReaderSplitsThem) {
    // 299 characters are read whole; the 300th starts a new piece, here a bad one.
    const std::string ok = "p 1 2" + std::string(294, ' ') + "\n";
    const std::string split = "p 1 2" + std::string(294, ' ') + "q\n";
    write("long.mrk", "MRK 0 0 1 1\n\n" + ok + split);
    Outcome r = run("check long.mrk");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("long.mrk:4: unknown element letter 'q'"));
    EXPECT_THAT(r.err, HasSubstr("read in pieces"));
}

TEST_F(Cli, InfoSummarisesTheList) {
    Outcome r = run("info " + kExample);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("flavour:   colour (CMRK)\n"));
    EXPECT_THAT(r.out, HasSubstr("size:      200 x 150\n"));
    EXPECT_THAT(r.out, HasSubstr("elements:  16 (points 8, lines 3, ellipses 4, fills 1)\n"));
    EXPECT_THAT(r.out, HasSubstr("pens:      0 .. 12\n"));

    r = run("info -", "MRK -1 2 3 4\n\n#two\n#lines\n\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("origin:    -1, 2\n"));
    EXPECT_THAT(r.out, HasSubstr("comment:   two\n           lines\n"));
    EXPECT_THAT(r.out, HasSubstr("elements:  0 (points 0"));
}

TEST_F(Cli, UsageErrorsExitTwo) {
    write("a.mrk", "MRK 0 0 1 1\n\n");
    const char *const cases[] = {
        "",                                    // no command
        "frobnicate a.mrk",                    // unknown command
        "render",                              // no input
        "render a.mrk --scale 0",
        "render a.mrk --scale -1,2",
        "render a.mrk --scale 1,x",
        "render a.mrk --background 12345",
        "render a.mrk --background gg0000",
        "render a.mrk --binary --color",
        "render a.mrk -o a.gif",
        "render a.mrk --color -o a.pbm",
        "render - ",                           // standard input needs an output
        "info",
        "check a.mrk b.mrk",
    };
    for (const char *args : cases) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << "'" << args << "': " << r.err;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    EXPECT_THAT(files(), testing::ElementsAre("a.mrk", "stderr", "stdin", "stdout"));
}

TEST_F(Cli, HelpAndVersion) {
    for (const char *args : {"--help", "render --help", "info --help", "check --help"}) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 0) << args;
        EXPECT_THAT(r.out, HasSubstr("Usage")) << args;
    }
    Outcome r = run("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("pointkit "));
}

TEST_F(Cli, BadInputAndFailedWritesExitOneAndLeaveNoFile) {
    write("bad.mrk", "MRK 0 0 10 10\n\np 1 1\nx 1 1\n");
    write("good.mrk", "MRK 0 0 10 10\n\np 1 1\n");
    fs::create_directory(dir / "taken.png");
    struct Case { const char *args; const char *message; } const cases[] = {
        {"render bad.mrk", "bad.mrk: cannot render"},
        {"render missing.mrk", "cannot open missing.mrk"},
        {"render good.mrk -o taken.png", "cannot write taken.png"},  // a directory is in the way
        {"render good.mrk -o no/such/dir.png", "cannot write no/such/dir.png"},
        {"info bad.mrk", "bad.mrk: malformed element line"},
        {"info missing.mrk", "cannot open missing.mrk"},
        {"check missing.mrk", "cannot open missing.mrk"},
    };
    for (auto const &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.args;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    }
    EXPECT_THAT(files(), testing::ElementsAre("bad.mrk", "good.mrk", "stderr", "stdin", "stdout",
                                              "taken.png"));
    EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
    Outcome r = run("render - -o -", "not a list");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

} // namespace
