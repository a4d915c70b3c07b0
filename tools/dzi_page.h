// The page beside a pyramid: NAME.html shows NAME.dzi in OpenSeadragon, whose script and
// images are copied into the pyramid's folder, so that viewing fetches nothing from
// elsewhere. The viewer is taken from the folder named by the environment variable
// POINTKIT_OPENSEADRAGON, else from share/pointkit/openseadragon beside the installed
// program, else from npm's copy found when the program was configured.
#ifndef POINTKIT_TOOLS_DZI_PAGE_H
#define POINTKIT_TOOLS_DZI_PAGE_H

#include <string>

namespace cli {

// Writes NAME.html beside `dziPath` showing it in OpenSeadragon over a plain
// background, or over `underDzi` (empty: none), and copies the viewer's script and
// images into the output folder. false with *why set on failure.
bool writeViewerPage(const std::string &dziPath, const std::string &underDzi,
                     std::string *why);

} // namespace cli

#endif
