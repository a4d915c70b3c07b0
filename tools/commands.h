// The commands of the `pointkit` program. Each returns the process's exit status
// (cli::Status) after printing its own messages.
#ifndef POINTKIT_TOOLS_COMMANDS_H
#define POINTKIT_TOOLS_COMMANDS_H

#include <cstddef>
#include <string>
#include <vector>

namespace cli {

enum class ImageKind { FromList, Binary, Color };

// JPEG quality of written files unless --quality says otherwise.
constexpr int kJpegQuality = 90;

struct RenderOptions {
    std::string input;                 // a path, or "-" for the standard input
    std::string output;                // empty: the input's name with ".png"
    float sx = 1.0f, sy = 1.0f;
    ImageKind kind = ImageKind::FromList;
    unsigned char background[3] = {0, 0, 0};
    std::string over;                  // a picture to draw onto, or empty
    bool hasOffset = false;            // otherwise the list's origin goes to the picture's
    float offsetX = 0, offsetY = 0;    // list point put on the picture's top-left pixel
    unsigned char ink[3] = {255, 0, 0}; // plain lists over colour pictures
    size_t maxPixels = size_t{1} << 28; // largest image made or picture read
    int quality = 0;                   // of JPEG output, 1 to 100; 0: kJpegQuality
    bool progress = false;             // show progress on the standard error stream
    unsigned fileMode = 0644;          // of new output files: 0666 & ~umask
    int threads = 1;                   // drawing one image
    int smooth = 1;                    // 1: exact; 2 to 8: smooth, the fine grid k times finer
    float opacity = 1;                 // onto a picture
};

// Streams the list into an image (a new one, or the picture of `over`) and writes it;
// warns when elements fell outside.
int runRender(const RenderOptions &options);

// Renders each of `inputs` to its default output, `jobs` at a time; 1 when any failed
// (each failure names its file), else 0.
int runRenderAll(const RenderOptions &options, const std::vector<std::string> &inputs, int jobs);

struct TilesOptions {
    std::string input;                  // a path, or "-" for the standard input
    std::string output;                 // DIR/NAME.dzi
    float sx = 1.0f, sy = 1.0f;
    ImageKind kind = ImageKind::FromList;
    unsigned char ink[3] = {255, 0, 0}; // of a binary rendering's marks
    int tile = 254, overlap = 1;
    std::string under;                  // a pyramid the page shows beneath, or empty
    int threads = 1;
    bool progress = false;              // show progress on the standard error stream
};

// Writes the Deep Zoom pyramid of the list's marks (DIR/NAME.dzi and DIR/NAME_files) and
// the page beside it (DIR/NAME.html); warns when elements fell outside.
int runTiles(const TilesOptions &options);

// Prints the list's flavour, geometry, comment, element counts, bounds and pens; of a
// picture (PNG, PNM, JPEG, TIFF), its format, size, kind, orientation and comment.
int runInfo(const std::string &input);

// Reads the whole list; prints the first malformed line as FILE:LINE: what is wrong. A
// picture is read whole; a refusal prints the reader's reason.
int runCheck(const std::string &input);

} // namespace cli

#endif
