// pointkit: renders point lists into images and tells what a list holds.
//
//   pointkit render INPUT [-o OUTPUT] [--scale S | --scale SX,SY] [--binary | --color]
//                         [--background RRGGBB]
//   pointkit info INPUT
//   pointkit check INPUT
//
// Exit status: 0 success, 1 bad input or failed write, 2 usage error.
#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_input.h"
#include "commands.h"

namespace {

// "S" or "SX,SY", each a finite number greater than 0.
bool parseScale(const std::string &text, float &sx, float &sy)
{
    auto number = [](const std::string &part, float &out) {
        if (part.empty()) return false;
        char *end;
        const double v = std::strtod(part.c_str(), &end);
        if (*end != '\0' || !(v > 0) || !std::isfinite(static_cast<float>(v))) return false;
        out = static_cast<float>(v);
        return out > 0;
    };
    const size_t comma = text.find(',');
    if (comma == std::string::npos) {
        if (!number(text, sx)) return false;
        sy = sx;
        return true;
    }
    return number(text.substr(0, comma), sx) && number(text.substr(comma + 1), sy);
}

// "RRGGBB" in hexadecimal, with or without a leading "#" or "0x".
bool parseColor(std::string text, unsigned char rgb[3])
{
    if (text.rfind('#', 0) == 0) text.erase(0, 1);
    else if (text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0) text.erase(0, 2);
    if (text.size() != 6) return false;
    char *end;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || text.find_first_of("+- ") != std::string::npos) return false;
    rgb[0] = static_cast<unsigned char>(v >> 16);
    rgb[1] = static_cast<unsigned char>(v >> 8);
    rgb[2] = static_cast<unsigned char>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"pointkit: render point lists into images, and look at what they hold"};
    app.name("pointkit");
    app.set_version_flag("--version", "pointkit " POINTKIT_VERSION);
    app.require_subcommand(1, 1);

    cli::RenderOptions render;
    std::string scale, background;
    bool binary = false, color = false;
    CLI::App *renderCmd = app.add_subcommand("render", "Render a point list into an image");
    renderCmd->add_option("INPUT", render.input, "Point-list file, or - for standard input")
        ->required();
    renderCmd->add_option("-o,--output", render.output,
                          "Image to write: .png, .pbm, .pgm or .ppm; - writes PNM to "
                          "standard output (default: INPUT with .png)");
    renderCmd->add_option("--scale", scale, "Pixels per list unit: S, or SX,SY (default 1)");
    auto *binaryFlag = renderCmd->add_flag("--binary", binary, "Render a binary image");
    auto *colorFlag = renderCmd->add_flag("--color", color, "Render a colour image");
    binaryFlag->excludes(colorFlag);
    renderCmd->add_option("--background", background,
                          "Background of a colour image, RRGGBB in hex (default 000000)");

    std::string infoInput, checkInput;
    CLI::App *infoCmd = app.add_subcommand("info", "Print what a point list holds");
    infoCmd->add_option("INPUT", infoInput, "Point-list file, or - for standard input")
        ->required();
    CLI::App *checkCmd = app.add_subcommand(
        "check", "Report the first malformed line of a point list (silent when it is good)");
    checkCmd->add_option("INPUT", checkInput, "Point-list file, or - for standard input")
        ->required();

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

    if (*renderCmd) {
        if (!scale.empty() && !parseScale(scale, render.sx, render.sy))
            return cli::fail(cli::kUsage, "--scale wants S or SX,SY, numbers greater than 0");
        if (!background.empty() && !parseColor(background, render.background))
            return cli::fail(cli::kUsage, "--background wants RRGGBB in hexadecimal");
        if (binary) render.kind = cli::ImageKind::Binary;
        if (color) render.kind = cli::ImageKind::Color;
        return cli::runRender(render);
    }
    if (*infoCmd) return cli::runInfo(infoInput);
    return cli::runCheck(checkInput);
}
