// pointkit: renders point lists into images and tiled pyramids, and tells what a list holds.
//
//   pointkit render INPUT... [-o OUTPUT] [--quality Q] [--scale S | --scale SX,SY]
//                            [--binary | --color] [--background RRGGBB] [--over PICTURE
//                            [--offset X,Y] [--ink RRGGBB] [--opacity A]] [--smooth K]
//                            [--max-pixels N] [--quiet] [-j N]
//   pointkit tiles INPUT -o DIR/NAME.dzi [--scale S | --scale SX,SY] [--tile 254]
//                        [--overlap 1] [--ink RRGGBB] [--binary | --color]
//                        [--under OTHER.dzi] [-j N] [--quiet]
//   pointkit info INPUT
//   pointkit check INPUT
//
// Exit status: 0 success, 1 bad input or failed write, 2 usage error.
#include <CLI/CLI.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli_input.h"
#include "commands.h"

namespace {

// "S" or "SX,SY", each a finite number greater than 0.
bool parseScale(const std::string &text, float &sx, float &sy)
{
    // Accepts a part only when strtod uses all of it and the value is above 0, which also refuses
    // NaN. The finite test on the float refuses values too large for a float, such as "1e39", and
    // the final test refuses values that become 0 as a float, such as "1e-50".
    auto number = [](const std::string &part, float &out) {
        if (part.empty()) return false;
        char *end;
        const double v = std::strtod(part.c_str(), &end);
        if (*end != '\0' || !(v > 0) || !std::isfinite(static_cast<float>(v))) return false;
        out = static_cast<float>(v);
        return out > 0;
    };
    // Without a comma one number serves both axes, so "2" gives sx = sy = 2. With a comma, "2,3"
    // gives sx 2 and sy 3. "2,3,4" fails because its second part leaves ",4" unread, and ",3"
    // fails on its empty first part.
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        if (!number(text, sx)) return false;
        sy = sx;
        return true;
    }
    return number(text.substr(0, comma), sx) && number(text.substr(comma + 1), sy);
}

// "X,Y", two finite numbers.
bool parseOffset(const std::string &text, float &x, float &y)
{
    // Unlike the scale's parts, zero and negative values are accepted here. A part must still be
    // read to its end by strtod and be finite as a float.
    auto number = [](const std::string &part, float &out) {
        if (part.empty()) return false;
        char *end;
        const double v = std::strtod(part.c_str(), &end);
        out = static_cast<float>(v);
        return *end == '\0' && std::isfinite(out);
    };
    // A comma is required, since an offset has no one-number form. "3,-4" gives x 3 and y -4.
    const size_t comma = text.find(',');
    return comma != std::string::npos && number(text.substr(0, comma), x) &&
           number(text.substr(comma + 1), y);
}

// "RRGGBB" in hexadecimal, with or without a leading "#" or "0x".
bool parseColor(std::string text, unsigned char rgb[3])
{
    // rfind at position 0 tests for a prefix. Only one prefix is removed, so "#0x" is not stripped
    // twice.
    if (text.rfind('#', 0) == 0) text.erase(0, 1);
    else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    // After the prefix, exactly six characters must remain.
    if (text.size() != 6) return false;
    char *end;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    // strtoul would also accept leading blanks and a sign. Refusing "+", "-" and space keeps only
    // the hexadecimal digits that were written.
    if (*end != '\0' || text.find_first_of("+- ") != std::string::npos) return false;
    // The value is split into bytes from high to low. For example, "ff8000" gives 0xff8000, so red
    // 255, green 128 and blue 0.
    rgb[0] = static_cast<unsigned char>(v >> 16);
    rgb[1] = static_cast<unsigned char>(v >> 8);
    rgb[2] = static_cast<unsigned char>(v);
    return true;
}

} // namespace

// main declares the four subcommands and binds their options, then parses the command line. It
// converts the text options that CLI11 leaves as strings and hands the filled options to exactly
// one run function, whose result becomes the exit status.
int main(int argc, char **argv)
{
    CLI::App app{"pointkit: render point lists into images, and look at what they hold"};
    app.name("pointkit");
    app.set_version_flag("--version", "pointkit " POINTKIT_VERSION);
    // Exactly one subcommand must be named, so the final fall-through to check is reached only
    // when check was chosen.
    app.require_subcommand(1, 1);

    cli::RenderOptions render;
    std::vector<std::string> inputs;
    // Scale, colours and offset are taken as raw text here and parsed into the option structs only
    // after parsing succeeds.
    std::string scale, background, offset, ink;
    bool binary = false, color = false, quiet = false;
    int jobs = 1;
    CLI::App *renderCmd = app.add_subcommand("render", "Render point lists into images");
    renderCmd->add_option("INPUT", inputs,
                          "Point-list files (each to its own default output), or - for "
                          "standard input")
        ->required();
    renderCmd->add_option("-o,--output", render.output,
                          "Image to write: .png, .pbm, .pgm, .ppm, .jpg/.jpeg or .tif/.tiff; - "
                          "writes PNM to standard output (default: INPUT with .png; one INPUT only)");
    renderCmd->add_option("--quality", render.quality,
                          "JPEG quality of a .jpg output, 1 to 100 (default 90)")
        ->check(CLI::Range(1, 100));
    renderCmd->add_option("--scale", scale, "Pixels per list unit: S, or SX,SY (default 1)");
    auto *binaryFlag = renderCmd->add_flag("--binary", binary, "Render a binary image");
    auto *colorFlag = renderCmd->add_flag("--color", color, "Render a colour image");
    binaryFlag->excludes(colorFlag);
    renderCmd->add_option("--background", background,
                          "Background of a colour image, RRGGBB in hex (default 000000); "
                          "with --over, what transparent pixels of the picture show");
    // --over refuses --binary and --color because the output keeps the picture's own kind.
    auto *overOption = renderCmd->add_option(
        "--over", render.over,
        "Draw onto this PNG, PNM, JPEG or TIFF picture (its pixels as stored, whatever "
        "orientation it records) instead of a new image; the output keeps its size and kind "
        "(a grey picture turns into colour). Colour lists blend into it, plain lists are "
        "drawn in the --ink colour (binary pictures: black)");
    overOption->excludes(binaryFlag)->excludes(colorFlag);
    // --offset, --ink and --opacity mean something only over a picture, so CLI11 refuses them
    // without --over.
    renderCmd->add_option("--offset", offset,
                          "With --over: the list point X,Y (list units) that goes on the "
                          "picture's top-left pixel (default: the list's own origin)")
        ->needs(overOption);
    renderCmd->add_option("--ink", ink,
                          "With --over: colour of plain lists over colour pictures, RRGGBB "
                          "in hex (default ff0000, red)")
        ->needs(overOption);
    renderCmd->add_option("--max-pixels", render.maxPixels,
                          "Largest image to make, or picture to read with --over, in pixels "
                          "(default 268435456 = 2^28, about 16384 x 16384)")
        ->check(CLI::PositiveNumber);
    renderCmd->add_flag("-q,--quiet", quiet,
                        "No progress display (shown only when standard error is a terminal)");
    renderCmd->add_option("-j,--jobs", jobs,
                          "Render this many INPUTs at once; with one INPUT, draw it with this "
                          "many threads (the same image) (default 1)")
        ->check(CLI::Range(1, 256));
    renderCmd->add_option("--smooth", render.smooth,
                          "Smooth (anti-aliased) marks, exact to the bit: draw on a grid K "
                          "times finer and give each pixel the mean of its K x K; plain lists "
                          "then make grey images (1 to 8, default 1: the exact drawing)")
        ->check(CLI::Range(1, 8));
    renderCmd->add_option("--opacity", render.opacity,
                          "With --over: how much of the marks covers the picture, 0 to 1 "
                          "(default 1)")
        ->check(CLI::Range(0.0, 1.0))
        ->needs(overOption);

    cli::TilesOptions tiles;
    std::string tilesScale, tilesInk;
    bool tilesBinary = false, tilesColor = false, tilesQuiet = false;
    CLI::App *tilesCmd = app.add_subcommand(
        "tiles", "Write a Deep Zoom pyramid of a list's marks (RGBA PNG tiles, transparent "
                 "where nothing is drawn) and a page that shows it");
    tilesCmd->add_option("INPUT", tiles.input, "Point-list file, or - for standard input")->required();
    tilesCmd->add_option("-o,--output", tiles.output,
                         "The pyramid's descriptor, DIR/NAME.dzi: tiles go to DIR/NAME_files, "
                         "the page to DIR/NAME.html")
        ->required();
    tilesCmd->add_option("--scale", tilesScale, "Pixels per list unit: S, or SX,SY (default 1)");
    tilesCmd->add_option("--tile", tiles.tile, "Tile size in pixels, 1 to 4096 (default 254)");
    tilesCmd->add_option("--overlap", tiles.overlap,
                         "Pixels each tile takes from its neighbours on every side, 0 to half "
                         "the tile (default 1)");
    tilesCmd->add_option("--ink", tilesInk, "Colour of plain lists' marks, RRGGBB in hex "
                                            "(default ff0000, red)");
    auto *tilesBinaryFlag = tilesCmd->add_flag("--binary", tilesBinary,
                                               "Draw the marks in the ink, whatever the list");
    auto *tilesColorFlag = tilesCmd->add_flag("--color", tilesColor,
                                              "Draw the marks in the elements' colours");
    tilesBinaryFlag->excludes(tilesColorFlag);
    tilesCmd->add_option("--under", tiles.under,
                         "A pyramid (a slide's .dzi) that the page shows under the marks");
    tilesCmd->add_option("-j,--jobs", tiles.threads, "Threads writing tiles (default 1)")
        ->check(CLI::Range(1, 256));
    tilesCmd->add_flag("-q,--quiet", tilesQuiet,
                       "No progress display (shown only when standard error is a terminal)");

    std::string infoInput, checkInput;
    CLI::App *infoCmd =
        app.add_subcommand("info", "Print what a point list (or a PNG, PNM, JPEG or TIFF "
                                   "picture) holds");
    infoCmd->add_option("INPUT", infoInput, "Point-list file or picture, or - for standard input")
        ->required();
    CLI::App *checkCmd = app.add_subcommand(
        "check", "Report the first malformed line of a point list, or why a PNG, PNM, JPEG "
                 "or TIFF picture does not read (silent when it is good)");
    checkCmd->add_option("INPUT", checkInput, "Point-list file or picture, or - for standard input")
        ->required();

    // Help and version requests leave through app.exit with its own status. Any other parse error
    // is printed by app.exit, but the program returns the usage status 2 instead.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return cli::kUsage;
    }

    // A subcommand object tests true when that subcommand was given.
    if (*renderCmd) {
        // An empty string means the option was not given, so the defaults already in RenderOptions
        // stay.
        if (!scale.empty() && !parseScale(scale, render.sx, render.sy))
            return cli::fail(cli::kUsage, "--scale wants S or SX,SY, numbers greater than 0");
        if (!background.empty() && !parseColor(background, render.background))
            return cli::fail(cli::kUsage, "--background wants RRGGBB in hexadecimal");
        if (!offset.empty() && !parseOffset(offset, render.offsetX, render.offsetY))
            return cli::fail(cli::kUsage, "--offset wants X,Y, two numbers");
        // The offset is flagged separately because 0,0 is a valid offset and cannot mark "not
        // given".
        render.hasOffset = !offset.empty();
        if (!ink.empty() && !parseColor(ink, render.ink))
            return cli::fail(cli::kUsage, "--ink wants RRGGBB in hexadecimal");
        // CLI11 already makes --binary and --color exclude each other, so at most one of these
        // sets the kind.
        if (binary) render.kind = cli::ImageKind::Binary;
        if (color) render.kind = cli::ImageKind::Color;
        if (inputs.size() > 1 && !render.output.empty())
            return cli::fail(cli::kUsage, "-o names one output: drop it to render several inputs");
        // A quality other than 0 is treated as one given on the command line, since the range
        // check allows only 1 to 100.
        if (inputs.size() > 1 && render.quality != 0)
            return cli::fail(cli::kUsage, "--quality is for JPEG output, and several inputs are "
                                          "written as .png");
        // Standard input can be read only once, so "-" must be the only input.
        if (inputs.size() > 1 && std::find(inputs.begin(), inputs.end(), "-") != inputs.end())
            return cli::fail(cli::kUsage, "standard input (-) can only be rendered alone");
        // New files get the usual 0666 & ~umask; the mask is read once, before any thread.
        const mode_t mask = umask(0);
        // umask(0) returns the old mask and the old mask is set back at once. A mask of 022, for
        // example, gives files mode 0644.
        umask(mask);
        render.fileMode = 0666u & ~static_cast<unsigned>(mask);
        // Progress lines of several files at once would mix: shown for one at a time only.
        render.progress = !quiet && isatty(STDERR_FILENO) && (jobs == 1 || inputs.size() == 1);
        // With one input, -j sets the threads used to draw that image. With several inputs, it
        // sets how many files are rendered at once.
        if (inputs.size() == 1) {
            render.input = inputs[0];
            render.threads = jobs;
            return cli::runRender(render);
        }
        return cli::runRenderAll(render, inputs, jobs);
    }
    // Tiles take a single input, so the checks on several inputs do not apply. Progress depends
    // only on --quiet and on standard error being a terminal.
    if (*tilesCmd) {
        // As for render, the scale and ink replace the defaults in TilesOptions only when given.
        if (!tilesScale.empty() && !parseScale(tilesScale, tiles.sx, tiles.sy))
            return cli::fail(cli::kUsage, "--scale wants S or SX,SY, numbers greater than 0");
        if (!tilesInk.empty() && !parseColor(tilesInk, tiles.ink))
            return cli::fail(cli::kUsage, "--ink wants RRGGBB in hexadecimal");
        if (tilesBinary) tiles.kind = cli::ImageKind::Binary;
        if (tilesColor) tiles.kind = cli::ImageKind::Color;
        tiles.progress = !tilesQuiet && isatty(STDERR_FILENO);
        return cli::runTiles(tiles);
    }
    // info and check each take just their input path.
    if (*infoCmd) return cli::runInfo(infoInput);
    return cli::runCheck(checkInput);
}
