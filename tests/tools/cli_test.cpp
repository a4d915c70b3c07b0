// Runs the built `pointkit` program on good and bad files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/image.h"
#include "pointlist/mrk.h"
#include "support/pictures.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The result of one run: status is the exit status when the program ended by exiting and -1
// otherwise, for example when a signal ended it; out and err hold all of its standard output and
// standard error as bytes.
struct Outcome {
    int status;
    std::string out, err;
};

// Reads a whole file in binary mode. A file that cannot be opened gives an empty string rather
// than an error, so a missing output shows up as a mismatch in the caller's comparison.
std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each test gets its own new directory under /tmp, made in SetUp and removed with everything in it
// in TearDown. The program runs inside it, so outputs named by default land there and tests cannot
// see one another's files.
class Cli : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/pointkit-cli-XXXXXX";
        // If no directory can be made, the test stops here and dir stays empty.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // remove_all deletes the outputs and the three redirect files along with the directory.
    void TearDown() override { fs::remove_all(dir); }

    // Runs `pointkit ARGS` in `dir`, with `input` on its standard input, after the shell
    // commands of `before`.
    Outcome run(const std::string &args, const std::string &input = "",
                const std::string &before = "true")
    {
        // The input file is written even when it is empty, because the command always redirects
        // standard input from it. Each run therefore leaves stdin, stdout and stderr in the
        // directory, and the checks of files() depend on that.
        std::ofstream(dir / "stdin") << input;
        // The directory and the POINTKIT_CLI path are single-quoted. args and before are spliced
        // in unquoted, so the shell splits them into words, and a trailing space in args does
        // nothing. The && chain skips the program if cd or the `before` commands fail.
        const std::string cmd = "cd '" + dir.string() + "' && " + before + " && '" POINTKIT_CLI
                                "' " + args + " <stdin >stdout 2>stderr";
        // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS decode
        // it.
        const int raw = std::system(cmd.c_str());
        // Both streams are read only after the process has ended, so they hold everything it
        // wrote.
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir / "stdout"),
                slurp(dir / "stderr")};
    }

    // Binary mode keeps NUL bytes and line endings exactly as given; the full path is returned for
    // use with fs calls.
    fs::path write(const std::string &name, const std::string &text)
    {
        std::ofstream(dir / name, std::ios::binary) << text;
        return dir / name;
    }

    // The entries are sorted because directory_iterator has no set order; ElementsAre then
    // compares in a fixed order. Tests use this to show that a refused or failed run left no stray
    // file.
    std::vector<std::string> files()
    {
        std::vector<std::string> names;
        for (auto &entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

// The other tests rely on this example being a 200 x 150 CMRK list from (0, 0) with 16 elements.
const std::string kExample = std::string(POINTKIT_EXAMPLES) + "/colour.mrk";

// The RGB pixels of a PNG file, row by row.
std::vector<unsigned char> pngPixels(const fs::path &path, int &width, int &height)
{
    // libpng's simplified reader needs a zeroed png_image with version set before begin_read.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
    // Asking for PNG_FORMAT_RGB makes libpng convert grey output to three bytes per pixel, so
    // binary and colour renders compare against the same RGB layout.
    image.format = PNG_FORMAT_RGB;
    // PNG_IMAGE_SIZE is taken from the format just set, so this must follow that assignment.
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows packed one after another. On failure the caller gets an empty
    // vector and its width and height stay as they were.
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
    // Skips the single whitespace byte after maxval; without this the first pixel would start with
    // that byte.
    in.get();
    // Any header mismatch returns an empty vector, and that never equals a non-empty expectation.
    if (magic != "P6" || w != width || h != height || maxval != 255) return {};
    // The buffer starts zeroed, so a short file leaves its tail zero instead of reading past the
    // text.
    std::vector<unsigned char> pixels(3 * static_cast<size_t>(w) * h);
    in.read(reinterpret_cast<char *>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    return pixels;
}

// The same list rendered by the library, as RGB rows (binary: drawn black on white).
std::vector<unsigned char> expectedPixels(const std::string &path, unsigned short type, float scale,
                                          int &width, int &height)
{
    // The expectation comes from the library: it loads the same file and renders it at equal x and
    // y scales.
    PointList mrk = mrkLoad(path.c_str());
    if (mrk == nullptr) return {};
    // Black ink, which matches the conversion below where a set binary pixel becomes 0 in all
    // three channels.
    static const unsigned char black[3] = {0, 0, 0};
    Image *im = mrkRender(mrk, type, scale, scale, black, nullptr);
    mrkFree(mrk);
    if (im == nullptr) return {};
    const ImageHeader *h = im->header;
    width = h->width;
    height = h->height;
    std::vector<unsigned char> rgb;
    // Rows and columns are indexed from ybase and xbase. A binary pixel that is set becomes 0, 0,
    // 0 and an unset one 255, 255, 255, which is black on white as the program writes binary
    // renders. A 4 x 3 image gives 36 bytes either way.
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        for (int x = h->xbase; x < h->xbase + h->width; x++)
            for (int c = 0; c < 3; c++)
                rgb.push_back(type == IMAGE_COLOR ? im->rows[y][3 * x + c]
                                                  : (im->rows[y][x] ? 0 : 255));
    // The image is freed by the type in its own header.
    im_Free_(im, h->type);
    return rgb;
}

// For each case, the program's output, read back from PNG or from PPM, must equal mrkRender's
// pixels for the same type and scale. The first case also covers the default output name and the
// default colour mode for a CMRK list.
TEST_F(Cli, RenderedPixelsMatchTheLibrary) {
    struct Case { const char *args; const char *output; unsigned short type; float scale; } const cases[] = {
        {"", "colour.png", IMAGE_COLOR, 1.0f},             // CMRK renders in colour by default
        {"--scale 2 -o big.png", "big.png", IMAGE_COLOR, 2.0f},
        {"--binary -o bin.png", "bin.png", IMAGE_BINARY, 1.0f},
        {"-o out.ppm --scale 1.5,1.5", "out.ppm", IMAGE_COLOR, 1.5f},
        {"--binary -o bin.ppm", "bin.ppm", IMAGE_BINARY, 1.0f},
    };
    // Copied into the test directory so that the default output colour.png is written there.
    fs::copy_file(kExample, dir / "colour.mrk");
    for (auto const &c : cases) {
        Outcome r = run(std::string("render colour.mrk ") + c.args);
        ASSERT_EQ(r.status, 0) << c.args << ": " << r.err;
        int width = 0, height = 0;
        std::vector<unsigned char> want = expectedPixels(kExample, c.type, c.scale, width, height);
        ASSERT_FALSE(want.empty());
        std::vector<unsigned char> got;
        // Width and height are checked only for PNG; ppmPixels compares them with the PPM header
        // itself and returns nothing on a mismatch.
        if (fs::path(c.output).extension() == ".png") {
            int w = 0, h = 0;
            got = pngPixels(dir / c.output, w, h);
            EXPECT_EQ(w, width);
            EXPECT_EQ(h, height);
        } else {
            got = ppmPixels(slurp(dir / c.output), width, height);
        }
        // EXPECT_TRUE on == reports a mismatch without printing both pixel vectors in full.
        EXPECT_TRUE(got == want) << c.args;
    }
}

// With "-" as both input and output, there is no name to take a format from. A colour render comes
// out as PPM and a binary list as PBM (P4).
TEST_F(Cli, StreamsStandardInputToStandardOutput) {
    Outcome r = run("render - -o - --color --background 102030", "MRK 0 0 4 3\n\np 1 1\n");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<unsigned char> px = ppmPixels(r.out, 4, 3);
    ASSERT_EQ(px.size(), 36u);
    // Pixel (0, 0) holds the background given as the hex text 102030.
    EXPECT_EQ(px[0], 0x10); EXPECT_EQ(px[1], 0x20); EXPECT_EQ(px[2], 0x30); // background
    // Pixel (1, 1) of a 4-wide image starts at byte 3 * (1 * 4 + 1) = 15.
    const size_t at = 3 * (1 * 4 + 1);                                      // plain lists draw white
    EXPECT_EQ(px[at], 255); EXPECT_EQ(px[at + 1], 255); EXPECT_EQ(px[at + 2], 255);

    r = run("render - -o - ", "MRK 0 0 4 3\n\np 1 1\n"); // binary list: PBM
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, StartsWith("P4"));
}

// A pen of 5 centred on (0, 0) reaches past the top-left corner. This is only a warning: status 0,
// the file named, and the default output out.png is still written.
TEST_F(Cli, WarnsWhenElementsFallOutside) {
    write("out.mrk", "MRK 0 0 10 10\n\n5p 0 0\n");
    Outcome r = run("render out.mrk");
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("warning: some elements of out.mrk fell outside the image"));
    EXPECT_TRUE(fs::exists(dir / "out.png"));
}

TEST_F(Cli, CheckNamesTheFirstBadLine) {
    std::string text = "CMRK 0 0 100 100\n# comment\n#\n\n";
    // line holds the number of the last line written so far. It is 4 after the header, the two
    // comment lines and the blank line, and 5004 after the 5000 good lines. After the blank line
    // and "# skipped" it is 5006, so the bad line is 5007.
    int line = 4;
    for (int i = 0; i < 5000; i++, line++) text += "2p 1 2 0xff00ff\n";
    text += "\n# skipped\n";
    line += 2;
    const int bad = ++line;
    // The error text is compared whole, so the bad "l 1 2 3" line after it must add no second
    // message: only the first bad line is named.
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
        {"MRK 0 0 1 1\n\np 1 nan\n", "bad.mrk:3: a coordinate of a point is not a finite number"},
        {"MRK 0 0 1 1\n\n#\nl 1 2 3 1e99\n", "bad.mrk:4: a coordinate of a line is not a finite"},
        {"MRK 0 0 1 1\n\ninfp 1 1\n", "bad.mrk:3: the pen size is not a finite number"},
        {"CMRK 0 0 1 1\n\nP 1 21E- 02\n", "bad.mrk:3: no colour after the coordinates"}, // 21, then "E-"
    };
    for (auto const &c : cases) {
        write("bad.mrk", c.text);
        r = run("check bad.mrk");
        EXPECT_EQ(r.status, 1) << c.text;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.text;
    }

    // A good list passes silently, with status 0 and nothing on either stream.
    r = run("check " + kExample);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    // check also reads a list from standard input.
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

// info prints one labelled field per line, with values aligned after the label.
TEST_F(Cli, InfoSummarisesTheList) {
    Outcome r = run("info " + kExample);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("flavour:   colour (CMRK)\n"));
    EXPECT_THAT(r.out, HasSubstr("size:      200 x 150\n"));
    EXPECT_THAT(r.out, HasSubstr("elements:  16 (points 8, lines 3, ellipses 4, fills 1)\n"));
    EXPECT_THAT(r.out, HasSubstr("pens:      0 .. 12\n"));

    // An origin may be negative. Comment lines are joined in order, each later one indented under
    // the first, and a list with no elements reports zero counts.
    r = run("info -", "MRK -1 2 3 4\n\n#two\n#lines\n\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("origin:    -1, 2\n"));
    EXPECT_THAT(r.out, HasSubstr("comment:   two\n           lines\n"));
    EXPECT_THAT(r.out, HasSubstr("elements:  0 (points 0"));
}

// Each bad command line must exit with 2 and explain itself on standard error.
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
        "render a.mrk --offset 1,2",           // offset and ink need a picture
        "render a.mrk --ink 00ff00",
        "render a.mrk --over p.png --binary",  // a picture keeps its own kind
        "render a.mrk --over p.png --offset 1",
        "render a.mrk --over p.png --ink red",
        "render a.mrk --max-pixels 0",
        "render a.mrk a.mrk -o x.png",         // one output names one input
        "render a.mrk - ",
        "render a.mrk -j 0",
        "render a.mrk --quality 0",
        "render a.mrk -o a.jpg --quality 101",
        "render a.mrk -o a.png --quality 80",  // quality is for JPEG output
        "render a.mrk a.mrk --quality 80",
        "info",
        "check a.mrk b.mrk",
    };
    for (const char *args : cases) {
        Outcome r = run(args);
        EXPECT_EQ(r.status, 2) << "'" << args << "': " << r.err;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    // Only the list and the three redirect files remain, so none of the refused commands wrote an
    // output.
    EXPECT_THAT(files(), testing::ElementsAre("a.mrk", "stderr", "stdin", "stdout"));
}

// Help for the program and for each subcommand goes to standard output with status 0.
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

// Bad or missing inputs and failed writes exit with 1, name the file, and leave no output. A
// directory named taken.png stands where the output would go, and it must survive.
TEST_F(Cli, BadInputAndFailedWritesExitOneAndLeaveNoFile) {
    write("bad.mrk", "MRK 0 0 10 10\n\np 1 1\nx 1 1\n");
    write("good.mrk", "MRK 0 0 10 10\n\np 1 1\n");
    fs::create_directory(dir / "taken.png");
    struct Case { const char *args; const char *message; } const cases[] = {
        {"render bad.mrk", "pointkit: bad.mrk:4: unknown element letter 'x'"},
        {"render missing.mrk", "cannot open missing.mrk"},
        {"render good.mrk -o taken.png", "cannot write taken.png"},  // a directory is in the way
        {"render good.mrk -o no/such/dir.png", "cannot write no/such/dir.png"},
        {"info bad.mrk", "pointkit: bad.mrk:4: unknown element letter 'x'"},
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
    // An unreadable list on standard input must put nothing at all on standard output.
    Outcome r = run("render - -o -", "not a list");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
}

// A picture file of `type` made by the library, `width` x `height`, with a pattern of
// pixels; PPM, PGM and PBM by the extension of `path`, PNG otherwise. The caller frees the
// picture returned.
Image *makePictureFile(const fs::path &path, unsigned short type, int width, int height)
{
    // The picture's origin is (0, 0), so rows and columns below are indexed from 0.
    Image *im = im_NewOrWrap_(type, width, height, 0, 0, 0, 0, 0, 0);
    // The casts wrap the values modulo 256. A colour pixel (10, 20) is 40, 100, 118. Binary pixels
    // form 4 x 4 squares alternating 0 and 1, and grey pixels are x * 3 + y.
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            if (type == IMAGE_COLOR) {
                im->rows[y][3 * x] = static_cast<unsigned char>(x * 4);
                im->rows[y][3 * x + 1] = static_cast<unsigned char>(y * 5);
                im->rows[y][3 * x + 2] = static_cast<unsigned char>(128 + x - y);
            } else {
                im->rows[y][x] = static_cast<unsigned char>(type == IMAGE_BINARY ? (x / 4 + y / 4) % 2 : x * 3 + y);
            }
        }
    // The comment is stored so tests can check that it survives reading and writing by the
    // program.
    im->header->comment = strMake("a test picture");
    const fs::path ext = path.extension();
    // The writer is chosen by extension: .png, .jpg at quality 90, .tif, and PNM for any other
    // extension. EXPECT rather than ASSERT, so a failed write is reported but the picture is still
    // returned.
    EXPECT_EQ(ext == ".png"   ? imWritePng(im, path.c_str())
              : ext == ".jpg" ? imWriteJpeg(im, path.c_str(), 90)
              : ext == ".tif" ? imWriteTiff(im, path.c_str())
                              : imWritePnm(im, path.c_str()),
              0);
    return im;
}

// For tests that need only the file: writes it and frees the picture at once.
void writePicture(const fs::path &path, unsigned short type, int width, int height)
{
    Image *im = makePictureFile(path, type, width, height);
    im_Free_(im, im->header->type);
}

// The bytes of every pixel of `im`, row by row.
std::string pixelBytes(const Image *im)
{
    const ImageHeader *h = im->header;
    // Binary and grey pixels take one byte each, colour pixels three.
    const int bpp = h->type == IMAGE_COLOR ? 3 : 1;
    std::string s;
    // Each row starts at bpp * xbase, so two images with the same pixels give equal strings even
    // when their origins differ. This is what lets a picture read back from a file at (0, 0)
    // compare with one placed at an offset.
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        s.append(reinterpret_cast<const char *>(im->rows[y] + bpp * h->xbase),
                 static_cast<size_t>(bpp) * h->width);
    return s;
}

// What --over must give: the picture (grey turned into colour) at the origin the offset
// and scale put it, drawn onto by the library.
std::string expectedOver(const fs::path &list, Image *picture, float scale, float ox, float oy,
                         const unsigned char *ink)
{
    const ImageHeader *p = picture->header;
    // A grey picture turns into colour, which is the type the test expects the program to write
    // for a grey picture.
    const unsigned short type = p->type == IMAGE_GRAY ? IMAGE_COLOR : p->type;
    const int bpp = type == IMAGE_COLOR ? 3 : 1;
    // Rounds half away from zero: an offset of 20 at scale 1.5 gives 30, and -10 gives -15; -2.5
    // would give -3.
    auto round = [](float v) {
        const double d = v;
        return static_cast<int>(std::trunc(d >= 0 ? d + 0.5 : d - 0.5));
    };
    // The copy's origin is the offset times the scale, so the library's drawing in list units
    // lands on the pixels where the program puts the picture.
    Image *im = im_NewOrWrap_(type, p->width, p->height, round(ox * scale), round(oy * scale),
                              0, 0, 0, 0);
    const ImageHeader *h = im->header;
    // For a grey source the index is i for each of the three channels c, so each grey byte fills
    // all three channels. Colour copies byte for byte, and binary uses one byte per pixel.
    for (int j = 0; j < h->height; j++)
        for (int i = 0; i < h->width; i++)
            for (int c = 0; c < bpp; c++)
                im->rows[h->ybase + j][bpp * (h->xbase + i) + c] =
                    picture->rows[j][p->type == IMAGE_COLOR ? 3 * i + c : i];
    PointList mrk = mrkLoad(list.c_str());
    EXPECT_NE(mrk, nullptr);
    // The ink is nullptr for colour lists and red or green for plain lists drawn onto colour. A
    // result of 0 means nothing fell outside.
    EXPECT_EQ(mrkRenderOnto(mrk, im, scale, scale, ink, nullptr), 0);
    mrkFree(mrk);
    std::string bytes = pixelBytes(im);
    // Freed by the type it was made with, which for a grey picture is colour.
    im_Free_(im, type);
    return bytes;
}

TEST_F(Cli, RenderOverAPictureDrawsWhatTheLibraryDraws) {
    fs::copy_file(kExample, dir / "colour.mrk"); // 200 x 150 from (0, 0)
    write("plain.mrk", "MRK 10 5 40 30\n\n3e 30 20 8 5\nf 30 20\n2l 10 5 50 35\n");
    const unsigned char red[3] = {255, 0, 0}, green[3] = {0, 255, 0};
    struct Case {
        const char *list, *picture;
        unsigned short type;
        const char *args;
        float scale, ox, oy; // ox, oy: the list point on the picture's top-left pixel
        const unsigned char *ink;
        const char *output;
    } const cases[] = {
        {"colour.mrk", "photo.png", IMAGE_COLOR, "", 1, 0, 0, nullptr, "out.png"},
        {"colour.mrk", "photo.ppm", IMAGE_COLOR, "--scale 1.5 --offset 20,-10", 1.5f, 20, -10, nullptr, "out.ppm"},
        {"colour.mrk", "grey.pgm", IMAGE_GRAY, "--scale 0.5", 0.5f, 0, 0, nullptr, "out.png"},
        {"plain.mrk", "photo.png", IMAGE_COLOR, "", 1, 10, 5, red, "out.png"}, // the list's origin
        {"plain.mrk", "photo.png", IMAGE_COLOR, "--ink 00ff00 --scale 2", 2, 10, 5, green, "out.png"},
        {"plain.mrk", "mask.pbm", IMAGE_BINARY, "--offset 0,0", 1, 0, 0, nullptr, "out.pbm"},
        {"colour.mrk", "mask.pbm", IMAGE_BINARY, "-o out.pbm", 1, 0, 0, nullptr, "out.pbm"},
        {"colour.mrk", "photo.tif", IMAGE_COLOR, "--scale 1.5", 1.5f, 0, 0, nullptr, "out.tif"},
        {"plain.mrk", "mask.tif", IMAGE_BINARY, "--offset 0,0", 1, 0, 0, nullptr, "out.tif"},
    };
    // Each case writes the 120 x 90 pattern in the case's format, builds the expected bytes from
    // the in-memory picture, and then runs the program on the file. This relies on PNG, PNM and
    // TIFF keeping pixels exactly.
    for (auto const &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " over " + c.picture + " " + c.args);
        Image *picture = makePictureFile(dir / c.picture, c.type, 120, 90);
        const std::string want = expectedOver(dir / c.list, picture, c.scale, c.ox, c.oy, c.ink);
        im_Free_(picture, c.type);
        std::string args = std::string("render ") + c.list + " --over " + c.picture + " " + c.args;
        // -o is added only when the case gives none; the case that already names out.pbm is not
        // given a second one.
        if (std::string(c.args).find("-o ") == std::string::npos) args += std::string(" -o ") + c.output;
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Image *got = imRead((dir / c.output).c_str(), 0, nullptr);
        ASSERT_NE(got, nullptr) << imReadError();
        // The output takes the picture's size, not the list's.
        EXPECT_EQ(got->header->width, 120); // the picture's size
        EXPECT_EQ(got->header->height, 90);
        EXPECT_EQ(got->header->type, c.type == IMAGE_GRAY ? IMAGE_COLOR : c.type);
        EXPECT_STREQ(strGet(got->header->comment), "a test picture");
        EXPECT_TRUE(pixelBytes(got) == want);
        im_Free_(got, got->header->type);
        // Removing the output stops a later case from passing by reading an earlier case's file.
        fs::remove(dir / c.output);
    }
}

// Smooth drawings, opacity over a picture and one input drawn by several threads give the
// library's bytes; what cannot be done is said.
TEST_F(Cli, SmoothOpacityAndThreadsDrawWhatTheLibraryDraws) {
    fs::copy_file(kExample, dir / "colour.mrk");
    write("plain.mrk", "MRK 10 5 40 30\n\n3e 30 20 8 5\nf 30 20\n2l 10 5 50 35\n");
    struct Case {
        const char *list, *args;
        int smooth, threads;
        float opacity;
        bool over;
    } const cases[] = {
        {"colour.mrk", "--smooth 3 --scale 0.5", 3, 1, 1, false},
        {"plain.mrk", "--smooth 4", 4, 1, 1, false},
        {"colour.mrk", "-j 3 --scale 2", 1, 3, 1, false},
        {"plain.mrk", "-j 2 --binary", 1, 2, 1, false},
        {"colour.mrk", "-j 2 --binary", 1, 2, 1, false},
        {"colour.mrk", "--over photo.png -j 2", 1, 2, 1, true},
        {"colour.mrk", "--over photo.png --smooth 2 --opacity 0.5", 2, 1, 0.5f, true},
        {"plain.mrk", "--over photo.png --opacity 0.25 -j 2", 1, 2, 0.25f, true},
    };
    for (auto const &c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + c.args);
        // Each case writes photo.png afresh and keeps the pattern in memory to draw on.
        Image *picture = makePictureFile(dir / "photo.png", IMAGE_COLOR, 120, 90);
        PointList mrk = mrkLoad((dir / c.list).c_str());
        ASSERT_NE(mrk, nullptr);
        // The options mirror the flags in args: smooth, threads and opacity as given, the rest at
        // their defaults.
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = c.smooth, options.threads = c.threads, options.opacity = c.opacity;
        // The scale is read back from args by substring; cases without --scale use 1.
        const float scale = std::strstr(c.args, "--scale 0.5") ? 0.5f : std::strstr(c.args, "--scale 2") ? 2.0f : 1.0f;
        const unsigned char black[3] = {0, 0, 0};
        Image *want = nullptr;
        if (c.over) {
            const ImageHeader *p = picture->header;
            // The list's origin goes on the picture's top-left pixel.
            Image *moved = im_NewOrWrap_(IMAGE_COLOR, p->width, p->height, int(std::lround(mrk->xbase * scale)),
                                         int(std::lround(mrk->ybase * scale)), 0, 0, 0, 0);
            // The source rows start at (0, 0), and the copy is written from the moved image's own
            // origin.
            for (int y = 0; y < p->height; y++)
                std::memcpy(moved->rows[moved->header->ybase + y] + 3 * moved->header->xbase,
                            picture->rows[y], 3 * size_t(p->width));
            ASSERT_EQ(mrkRenderOntoWith(mrk, moved, scale, scale, nullptr, &options, nullptr), 0);
            want = moved;
        } else {
            // A colour image only for a colour list that is not forced to --binary.
            const unsigned short type = mrk->isColor && !std::strstr(c.args, "--binary") ? IMAGE_COLOR : IMAGE_BINARY;
            want = mrkRenderWith(mrk, type, scale, scale, black, &options, nullptr);
        }
        ASSERT_NE(want, nullptr);
        Outcome r = run(std::string("render ") + c.list + " " + c.args + " -o out.png");
        ASSERT_EQ(r.status, 0) << r.err;
        Image *got = imRead((dir / "out.png").c_str(), 0, nullptr);
        ASSERT_NE(got, nullptr) << imReadError();
        if (want->header->type == IMAGE_BINARY) { // written black on white
            // Set pixels become 0 and unset ones 255, the black-on-white bytes the program writes.
            for (int y = want->header->ybase; y < want->header->ybase + want->header->height; y++)
                for (int x = want->header->xbase; x < want->header->xbase + want->header->width; x++)
                    want->rows[y][x] = want->rows[y][x] ? 0 : 255;
            want->header->type = IMAGE_GRAY; // the same bytes as what a grey picture reads
        }
        EXPECT_EQ(got->header->type, want->header->type);
        // The two images have different origins, so they are compared through pixelBytes, which
        // ignores origins.
        EXPECT_TRUE(pixelBytes(got) == pixelBytes(want));
        im_Free_(got, got->header->type);
        im_Free_(want, want->header->type);
        im_Free_(picture, IMAGE_COLOR);
        mrkFree(mrk);
    }
    // A binary picture for the case that asks for smoothing over a binary picture.
    writePicture(dir / "mask.pbm", IMAGE_BINARY, 50, 40);
    struct Bad { const char *args; int status; const char *says; } const bad[] = {
        {"render colour.mrk --opacity 0.5", 2, "--over"},
        {"render colour.mrk --smooth 9", 2, "smooth"},
        {"render colour.mrk --over photo.png --opacity 1.5", 2, "opacity"},
        {"render plain.mrk --over mask.pbm --smooth 2 -o out.pbm", 1, "binary picture"},
        {"render plain.mrk --smooth 2 -o out.pbm", 1, "grey"},
        {"render plain.mrk --smooth 8 --scale 40 --max-pixels 10000000", 1, "plain.mrk:4: a fill"},
    };
    for (auto const &b : bad) {
        Outcome r = run(b.args);
        EXPECT_EQ(r.status, b.status) << b.args;
        EXPECT_THAT(r.err, HasSubstr(b.says)) << b.args;
    }
}

// Render says what check says about a bad list, from a file or the standard input, and
// writes nothing.
TEST_F(Cli, RenderNamesTheRefusedLineAsCheckDoes) {
    // The bad texts include an empty text, a CMRK point with no colour, and a long line that gets
    // split into pieces.
    const std::string texts[] = {
        "MRK 0 0 10 10\n\np 1 1\n#c\n\nl 1 2 3\n",
        "CMRK 0 0 10 10\n\np 1 1\n",
        "MRK 0 0\n -3 1\n",
        "MRK 0 0 1\n",
        "MRX 0 0 1 1\n",
        "",
        "MRK 0 0 10 10\n\np 1 2" + std::string(300, ' ') + "q\n", // a long line, in pieces
    };
    for (const std::string &text : texts) {
        write("bad.mrk", text);
        Outcome check = run("check bad.mrk");
        ASSERT_EQ(check.status, 1) << text;
        // Rendering alone and rendering over a picture must both stop before writing and must
        // print exactly what check printed.
        for (const char *args : {"render bad.mrk", "render bad.mrk --over photo.png -o o.png"}) {
            // Rewritten before each run so the --over form always has a picture to open and fails
            // only on the list.
            writePicture(dir / "photo.png", IMAGE_COLOR, 8, 8);
            Outcome r = run(args);
            EXPECT_EQ(r.status, 1) << args << ": " << text;
            EXPECT_EQ(r.err, check.err) << args;
            EXPECT_FALSE(fs::exists(dir / "bad.png") || fs::exists(dir / "o.png")) << args;
        }
        // The same holds on standard input: no bytes on standard output, and the same message as
        // check - gives.
        Outcome fromStdin = run("render - -o -", text);
        Outcome checkStdin = run("check -", text);
        EXPECT_EQ(fromStdin.status, 1);
        EXPECT_EQ(fromStdin.out, "");
        EXPECT_EQ(fromStdin.err, checkStdin.err) << text;
    }
}

TEST_F(Cli, MaxPixelsRefusesLargeImagesAndPicturesAtOnce) {
    write("huge.mrk", "MRK 0 0 1000000 1000000\n\np 1 1\n");
    write("small.mrk", "MRK 0 0 100 50\n\np 1 1\n");
    writePicture(dir / "photo.png", IMAGE_COLOR, 100, 50);
    // The default limit is 268435456 pixels. 200 x 100 = 20000 pixels, so a limit of 19999 refuses
    // and 20000 allows: the limit itself is allowed. The 100 x 50 picture is likewise refused at
    // 4999 and allowed at 5000.
    struct Case { const char *args; int status; const char *message; } const cases[] = {
        {"render huge.mrk", 1, "huge.mrk: the image would be 1000000 x 1000000 pixels, over the "
                               "limit of 268435456 pixels (--max-pixels raises it)"},
        {"render small.mrk --scale 2 --max-pixels 19999", 1, "the image would be 200 x 100 pixels"},
        {"render small.mrk --scale 2 --max-pixels 20000", 0, ""},
        {"render small.mrk --over photo.png --max-pixels 4999", 1,
         "picture of 100 x 50 pixels is over the limit of 4999 (--max-pixels raises it)"},
        {"render small.mrk --over photo.png --max-pixels 5000 -o o.png", 0, ""},
    };
    for (auto const &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.err;
        EXPECT_THAT(r.err, HasSubstr(c.message)) << c.args;
    }
    // The refused render must leave no output.
    EXPECT_FALSE(fs::exists(dir / "huge.png"));
}

TEST_F(Cli, WrittenFilesFollowTheUmaskOrKeepTheReplacedFilesMode) {
    write("a.mrk", "MRK 0 0 4 4\n\np 1 1\n");
    // New files get 0666 less the umask: 022 gives 0644, 027 gives 0640, and 000 gives 0666. A
    // file that is replaced keeps its 0664 even under 077.
    struct Case { const char *umask; int existing; fs::perms mode; } const cases[] = {
        {"022", -1, fs::perms(0644)},
        {"027", -1, fs::perms(0640)},
        {"000", -1, fs::perms(0666)},
        {"077", 0664, fs::perms(0664)}, // a replaced file keeps its mode
    };
    for (auto const &c : cases) {
        // Each case starts without a.png unless it sets one up with a known mode.
        fs::remove(dir / "a.png");
        if (c.existing >= 0) {
            write("a.png", "old");
            fs::permissions(dir / "a.png", fs::perms(c.existing));
        }
        // The umask runs in the same shell just before the program, so the program inherits it.
        Outcome r = run("render a.mrk", "", std::string("umask ") + c.umask);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(fs::status(dir / "a.png").permissions(), c.mode) << "umask " << c.umask;
    }
}

// Several inputs render in parallel, each to its own output, as one at a time does; a bad
// one is named and the others still complete.
TEST_F(Cli, SeveralInputsInParallel) {
    std::vector<std::string> names;
    std::string args;
    // The six lists differ in pen and colour: k = 3 gives "3p 10 10 0xff0030" and a line to (29,
    // 3).
    for (int k = 0; k < 6; k++) {
        const std::string name = "in" + std::to_string(k) + ".mrk";
        write(name, "CMRK 0 0 30 20\n\n" + std::to_string(k) + "p 10 10 0xff00" +
                        std::to_string(k) + "0\nl 0 0 29 " + std::to_string(k) + " 0x00ff00\n");
        names.push_back(name);
        args += " " + name;
    }
    write("bad.mrk", "MRK 0 0 10 10\n\nq 1\n");
    // A run with no -j gives the reference bytes of each output, and these are removed before the
    // parallel run.
    ASSERT_EQ(run("render" + args).status, 0);
    std::vector<std::string> sequential;
    for (int k = 0; k < 6; k++) {
        sequential.push_back(slurp(dir / ("in" + std::to_string(k) + ".png")));
        fs::remove(dir / ("in" + std::to_string(k) + ".png"));
    }
    // With -j 4 and a bad and a missing input added, the status is 1 and both problems are named,
    // but each good output is still written byte for byte the same.
    Outcome r = run("render" + args + " bad.mrk missing.mrk -j 4");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("pointkit: bad.mrk:3: unknown element letter 'q'"));
    EXPECT_THAT(r.err, HasSubstr("cannot open missing.mrk"));
    for (int k = 0; k < 6; k++)
        EXPECT_EQ(slurp(dir / ("in" + std::to_string(k) + ".png")), sequential[k]) << k;
    // The bad list writes nothing.
    EXPECT_FALSE(fs::exists(dir / "bad.png"));
}

// Progress goes to a terminal only: run under `script`, which gives the program one.
TEST_F(Cli, ProgressOnATerminalOnlyAndClearedAtTheEnd) {
    // The test is skipped when the script tool is not installed.
    if (std::system("command -v script >/dev/null 2>&1") != 0) GTEST_SKIP() << "no script(1)";
    std::string text = "CMRK 0 0 100 100\n\n";
    for (int k = 0; k < 3000; k++) text += "p 1 2 0xff00ff\n"; // shown from line 256 on
    write("long.mrk", text);
    // Standard error here is a file, not a terminal, so no progress may appear.
    Outcome plain = run("render long.mrk");
    EXPECT_EQ(plain.err, ""); // not a terminal: nothing
    for (const char *flags : {"", "--quiet"}) {
        // script -q runs the command quietly, -e returns the command's exit status, and -c gives
        // the command. The typescript goes to /dev/null, and what the terminal shows is captured
        // from script's standard output into the tty file.
        const std::string cmd = "cd '" + dir.string() + "' && script -qec \"'" POINTKIT_CLI
                                "' render long.mrk -o t.png " + flags + "\" /dev/null > tty";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << flags;
        const std::string tty = slurp(dir / "tty");
        if (*flags == '\0') {
            EXPECT_THAT(tty, HasSubstr("pointkit: long.mrk: "));
            EXPECT_THAT(tty, testing::MatchesRegex(".*[0-9]+ elements, [0-9]+%.*"));
            // "\r\033[K" returns to the start of the line and erases to its end.
            EXPECT_THAT(tty, testing::EndsWith("\r\033[K")); // cleared at the end
        } else {
            // --quiet shows nothing even on a terminal.
            EXPECT_EQ(tty, "");
        }
    }
}

// A JPEG under a list gives what the same pixels saved as PNG give; -o .jpg writes the
// drawn pixels at quality 90, and a lower quality makes a smaller file.
TEST_F(Cli, OverAJpegDrawsAsOverItsPixelsSavedAsPng) {
    fs::copy_file(kExample, dir / "colour.mrk");
    // A JPEG does not keep pixels exactly. Reading it back gives the decoded pixels, and these are
    // saved as a lossless PNG to draw over as well.
    writePicture(dir / "photo.jpg", IMAGE_COLOR, 160, 120);
    Image *pixels = imRead((dir / "photo.jpg").c_str(), 0, nullptr);
    ASSERT_NE(pixels, nullptr) << imReadError();
    ASSERT_EQ(imWritePng(pixels, (dir / "same.png").c_str()), 0);
    im_Free_(pixels, pixels->header->type);
    for (const char *args : {"render colour.mrk --over photo.jpg -o a.png",
                             "render colour.mrk --over same.png -o b.png",
                             "render colour.mrk --over photo.jpg -o c.jpg",
                             "render colour.mrk --over photo.jpg -o d.jpeg --quality 40"}) {
        Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << args << ": " << r.err;
    }
    Image *a = imRead((dir / "a.png").c_str(), 0, nullptr);
    Image *b = imRead((dir / "b.png").c_str(), 0, nullptr);
    Image *c = imRead((dir / "c.jpg").c_str(), 0, nullptr);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr) << imReadError();
    // Drawing over the JPEG must equal drawing over its decoded pixels.
    EXPECT_TRUE(pixelBytes(a) == pixelBytes(b));
    EXPECT_STREQ(strGet(a->header->comment), "a test picture");
    EXPECT_STREQ(strGet(c->header->comment), "a test picture");
    // The JPEG written is the library's JPEG of the drawn pixels, at quality 90.
    ASSERT_EQ(imWriteJpeg(a, (dir / "expected.jpg").c_str(), 90), 0);
    // With no --quality, the .jpg output is byte for byte the library's JPEG of the drawn pixels
    // at quality 90.
    EXPECT_TRUE(slurp(dir / "c.jpg") == slurp(dir / "expected.jpg"));
    // The .jpeg extension is accepted too, and quality 40 must give a smaller file than the
    // default.
    EXPECT_LT(fs::file_size(dir / "d.jpeg"), fs::file_size(dir / "c.jpg"));
    for (Image *im : {a, b, c}) im_Free_(im, im->header->type);
}

TEST_F(Cli, InfoAndCheckReadPictures) {
    writePicture(dir / "photo.png", IMAGE_COLOR, 64, 48);
    writePicture(dir / "photo.jpg", IMAGE_GRAY, 30, 20);
    writePicture(dir / "photo.tif", IMAGE_COLOR, 17, 9);
    write("turned.jpg", pictures::jpegBytes(pictures::pattern(8, 6, 3, 8),
                                            {"turned", JCS_RGB, JCS_YCbCr, false, 0, 8}));
    write("big-endian.tif", pictures::tiffBytes(pictures::pattern(5, 3, 1, 16),
                                                {"grey", PHOTOMETRIC_MINISBLACK, 16, 1, 0,
                                                 COMPRESSION_NONE, false, false, nullptr, 6, true}));
    // Cut off after 300 bytes, so the reader runs out of data.
    write("short.jpg", slurp(dir / "photo.jpg").substr(0, 300));
    writePicture(dir / "grey.pgm", IMAGE_GRAY, 5, 7);
    writePicture(dir / "mask.pbm", IMAGE_BINARY, 9, 3);
    // The P6 header promises 4 x 4 x 3 = 48 bytes of pixels, but only 3 follow.
    write("short.ppm", "P6 4 4 255\nabc");
    struct Case { const char *args; int status; const char *out, *err; } const cases[] = {
        {"info photo.png", 0, "picture:   PNG, 64 x 48 pixels, colour\ncomment:   a test picture\n", ""},
        {"info grey.pgm", 0, "picture:   PNM, 5 x 7 pixels, grey\n", ""},
        {"info mask.pbm", 0, "picture:   PNM, 9 x 3 pixels, binary\n", ""},
        {"info photo.jpg", 0, "picture:   JPEG, 30 x 20 pixels, grey\ncomment:   a test picture\n", ""},
        {"info photo.tif", 0, "picture:   TIFF, 17 x 9 pixels, colour\ncomment:   a test picture\n", ""},
        {"info turned.jpg", 0, "picture:   JPEG, 8 x 6 pixels, colour\norientation: 8, shown "
         "turned a quarter turn anticlockwise (pixels are read and drawn on as stored", ""},
        {"info big-endian.tif", 0, "picture:   TIFF, 5 x 3 pixels, grey\norientation: 6,", ""},
        {"check photo.tif", 0, "", ""},
        {"check short.jpg", 1, "", "pointkit: short.jpg: cannot read JPEG: file ends early\n"},
        {"check photo.png", 0, "", ""},
        {"check short.ppm", 1, "", "pointkit: short.ppm: "},
        {"info short.ppm", 1, "", "pointkit: short.ppm: "},
    };
    for (auto const &c : cases) {
        Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_THAT(r.out, HasSubstr(c.out)) << c.args;
        EXPECT_THAT(r.err, HasSubstr(c.err)) << c.args;
    }
    // On standard input the picture is recognised by its content, since there is no extension.
    Outcome r = run("info -", slurp(dir / "grey.pgm"));
    EXPECT_THAT(r.out, HasSubstr("5 x 7 pixels, grey"));
    // "MM" (a big-endian TIFF) and "MRK" (a plain list) are told apart on a pipe too.
    r = run("info -", slurp(dir / "big-endian.tif"));
    EXPECT_THAT(r.out, HasSubstr("picture:   TIFF, 5 x 3 pixels, grey"));
    // A plain list on standard input is still checked as a list.
    r = run("check -", "MRK 0 0 5 5\n\np 1 1\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

} // namespace
