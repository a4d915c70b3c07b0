// The commands of the `pointkit` program. Each returns the process's exit status
// (cli::Status) after printing its own messages.
#ifndef POINTKIT_TOOLS_COMMANDS_H
#define POINTKIT_TOOLS_COMMANDS_H

#include <string>

namespace cli {

enum class ImageKind { FromList, Binary, Color };

struct RenderOptions {
    std::string input;                 // a path, or "-" for the standard input
    std::string output;                // empty: the input's name with ".png"
    float sx = 1.0f, sy = 1.0f;
    ImageKind kind = ImageKind::FromList;
    unsigned char background[3] = {0, 0, 0};
};

// Streams the list into an image and writes it; warns when elements fell outside.
int runRender(const RenderOptions &options);

// Prints the list's flavour, geometry, comment, element counts, bounds and pens.
int runInfo(const std::string &input);

// Reads the whole list; prints the first malformed line as FILE:LINE: what is wrong.
int runCheck(const std::string &input);

} // namespace cli

#endif
