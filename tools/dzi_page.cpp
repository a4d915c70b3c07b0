// The page beside a pyramid. Each pyramid's descriptor is put into the page itself when it
// reads as a plain Deep Zoom descriptor, so that OpenSeadragon needs no request for it and
// the page shows its tiles even opened straight from the disk (browsers refuse scripts'
// requests for local files, not images); any other descriptor is named by its URL and the
// page then needs a web server. Every path goes into the page percent-encoded, one byte at
// a time, so that nothing in a file name can end a string or a tag.
#include "dzi_page.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace cli {
namespace {

constexpr const char *kViewerScript = "openseadragon.min.js";
constexpr const char *kViewerImages = "images";
constexpr const char *kViewerFolder = "openseadragon"; // in the output folder
constexpr const char *kEnvironment = "POINTKIT_OPENSEADRAGON";

// A descriptor's numbers, as the page hands them to OpenSeadragon.
struct Descriptor {
    std::string format;
    long tileSize = 0, overlap = 0, width = 0, height = 0;
};

// `path` as a relative URL: each byte but the unreserved ones and "/" as %XX.
std::string urlOfPath(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string url;
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

// `text` as HTML character data or an attribute value.
std::string htmlText(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// The value of attribute `name` in the start tag `tag` ("<Image ...>"), if it has one.
std::optional<std::string> attribute(const std::string &tag, const std::string &name)
{
    for (size_t at = tag.find(name); at != std::string::npos; at = tag.find(name, at + 1)) {
        if (at == 0 || !std::isspace(static_cast<unsigned char>(tag[at - 1]))) continue;
        size_t i = at + name.size();
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i == tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && std::isspace(static_cast<unsigned char>(tag[i]))) ++i;
        if (i == tag.size() || (tag[i] != '"' && tag[i] != '\'')) return std::nullopt;
        const size_t end = tag.find(tag[i], i + 1);
        if (end == std::string::npos) return std::nullopt;
        return tag.substr(i + 1, end - i - 1);
    }
    return std::nullopt;
}

// The start tag of the first element `name` in `xml` ("" when there is none).
std::string startTag(const std::string &xml, const std::string &name)
{
    for (size_t at = xml.find("<" + name); at != std::string::npos;
         at = xml.find("<" + name, at + 1)) {
        const size_t after = at + 1 + name.size();
        if (after < xml.size() && (std::isspace(static_cast<unsigned char>(xml[after])) ||
                                   xml[after] == '>' || xml[after] == '/')) {
            const size_t end = xml.find('>', after);
            return end == std::string::npos ? std::string() : xml.substr(at, end - at + 1);
        }
    }
    return std::string();
}

// A count of decimal digits only, from `min` up, at most 2^31 - 1.
bool readCount(const std::optional<std::string> &text, long min, long *value)
{
    if (!text || text->empty() || text->size() > 10) return false;
    for (unsigned char c : *text)
        if (!std::isdigit(c)) return false;
    *value = std::strtol(text->c_str(), nullptr, 10);
    return *value >= min && *value <= 0x7fffffffL;
}

// The descriptor at `path` when it is a plain one: tiles in NAME_files beside it (no Url
// of its own), no display rectangles, numbers and a format of letters and digits.
std::optional<Descriptor> readDescriptor(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string xml;
    char buffer[4096];
    while (in && xml.size() < (1u << 16)) {
        in.read(buffer, sizeof buffer);
        xml.append(buffer, static_cast<size_t>(in.gcount()));
    }
    if (in.bad() || xml.size() >= (1u << 16) || xml.find("<DisplayRect") != std::string::npos)
        return std::nullopt;
    const std::string image = startTag(xml, "Image"), size = startTag(xml, "Size");
    Descriptor d;
    if (attribute(image, "Url")) return std::nullopt;
    const auto format = attribute(image, "Format");
    if (!format || format->empty() || format->size() > 8) return std::nullopt;
    for (unsigned char c : *format)
        if (!std::isalnum(c)) return std::nullopt;
    d.format = *format;
    if (!readCount(attribute(image, "TileSize"), 1, &d.tileSize) ||
        !readCount(attribute(image, "Overlap"), 0, &d.overlap) ||
        !readCount(attribute(size, "Width"), 1, &d.width) ||
        !readCount(attribute(size, "Height"), 1, &d.height))
        return std::nullopt;
    return d;
}

// `target` as seen from the folder `from`, both absolute and normal: relative when it can
// be, else the absolute path.
std::string pathFrom(const fs::path &from, const fs::path &target)
{
    const fs::path relative = target.lexically_relative(from);
    return relative.empty() ? target.string() : relative.string();
}

// What the page gives OpenSeadragon for the pyramid `dzi` (absolute and normal), seen
// from the page's folder: its descriptor inline, or its URL.
std::string tileSource(const fs::path &pageFolder, const fs::path &dzi)
{
    const auto d = readDescriptor(dzi);
    if (!d) return "\"" + urlOfPath(pathFrom(pageFolder, dzi)) + "\"";
    const fs::path tiles = dzi.parent_path() / (dzi.stem().string() + "_files");
    // The namespace only tells OpenSeadragon which format this is: nothing is fetched.
    std::ostringstream js;
    js << "{Image: {xmlns: \"http://schemas.microsoft.com/deepzoom/2008\", Url: \""
       << urlOfPath(pathFrom(pageFolder, tiles)) << "/\", Format: \"" << d->format
       << "\", Overlap: \"" << d->overlap << "\", TileSize: \"" << d->tileSize
       << "\", Size: {Width: \"" << d->width << "\", Height: \"" << d->height << "\"}}}";
    return js.str();
}

// The page: the viewer filling the window over a plain background. OpenSeadragon draws
// with a 2-D canvas, since WebGL refuses images of another origin, as a page opened from
// the disk takes its tiles to be.
std::string pageText(const std::string &title, const std::vector<std::string> &sources)
{
    std::string items;
    for (const std::string &source : sources)
        items += "    {tileSource: " + source + ", x: 0, y: 0, width: 1},\n";
    return "<!DOCTYPE html>\n"
           "<html lang=\"en\">\n"
           "<head>\n"
           "<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
           "<title>" + htmlText(title) + "</title>\n"
           "<style>\n"
           "  html, body { margin: 0; height: 100%; background: #303030; }\n"
           "  #viewer { position: absolute; inset: 0; }\n"
           "</style>\n"
           "</head>\n"
           "<body>\n"
           "<div id=\"viewer\"></div>\n"
           "<script src=\"" + std::string(kViewerFolder) + "/" + kViewerScript + "\"></script>\n"
           "<script>\n"
           "// Pictures in drawing order, each one unit of the viewport wide: the marks last.\n"
           "var viewer = OpenSeadragon({\n"
           "  id: \"viewer\",\n"
           "  prefixUrl: \"" + std::string(kViewerFolder) + "/" + kViewerImages + "/\",\n"
           "  drawer: \"canvas\",\n"
           "  showNavigator: true,\n"
           "  maxZoomPixelRatio: 4,\n"
           "  tileSources: [\n" + items +
           "  ]\n"
           "});\n"
           "</script>\n"
           "</body>\n"
           "</html>\n";
}

// Whether `folder` holds the viewer's script and its images' folder.
bool isViewer(const fs::path &folder)
{
    std::error_code ec;
    return fs::is_regular_file(folder / kViewerScript, ec) &&
           fs::is_directory(folder / kViewerImages, ec);
}

// The folder to copy the viewer from, or nullopt with *why set.
std::optional<fs::path> viewerSource(std::string *why)
{
    const char *named = std::getenv(kEnvironment);
    if (named != nullptr && *named != '\0') {
        if (isViewer(named)) return fs::path(named);
        *why = std::string(kEnvironment) + " names " + named + ", which holds no " +
               kViewerScript + " and " + kViewerImages + "/";
        return std::nullopt;
    }
    std::vector<fs::path> places;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) places.push_back(self.parent_path().parent_path() / "share/pointkit/openseadragon");
#ifdef POINTKIT_OPENSEADRAGON_DIR
    places.emplace_back(POINTKIT_OPENSEADRAGON_DIR);
#endif
    std::string looked;
    for (const fs::path &place : places) {
        if (isViewer(place)) return place;
        looked += (looked.empty() ? "" : ", ") + place.string();
    }
    *why = "OpenSeadragon is not installed where pointkit looks for it (" + looked +
           "): run scripts/setup.sh, which installs it with npm, or set " + kEnvironment +
           " to a folder holding " + kViewerScript + " and " + kViewerImages + "/";
    return std::nullopt;
}

// Copies `from` to `to` through a temporary file renamed over it, so that a page being
// viewed, or another run writing the same folder, never sees half a file.
bool copyFile(const fs::path &from, const fs::path &to, std::string *why)
{
    const fs::path temporary = to.string() + ".tmp" + std::to_string(getpid());
    std::error_code ec, ignored;
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(temporary, to, ec);
    if (ec) {
        fs::remove(temporary, ignored);
        *why = "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// The viewer's script, its images and its licence (npm's package keeps that two folders
// up) into `to`.
bool copyViewer(const fs::path &from, const fs::path &to, std::string *why)
{
    std::error_code ec;
    fs::create_directories(to / kViewerImages, ec);
    if (ec) {
        *why = "cannot make " + (to / kViewerImages).string() + ": " + ec.message();
        return false;
    }
    if (!copyFile(from / kViewerScript, to / kViewerScript, why)) return false;
    for (const fs::path &licence : {from / "LICENSE.txt", from / "../../LICENSE.txt"}) {
        if (!fs::is_regular_file(licence, ec)) continue;
        if (!copyFile(licence, to / "LICENSE.txt", why)) return false;
        break;
    }
    fs::directory_iterator images(from / kViewerImages, ec);
    for (; !ec && images != fs::directory_iterator(); images.increment(ec)) {
        if (images->is_regular_file(ec) &&
            !copyFile(images->path(), to / kViewerImages / images->path().filename(), why))
            return false;
    }
    if (ec) {
        *why = "cannot read " + (from / kViewerImages).string() + ": " + ec.message();
        return false;
    }
    return true;
}

// Writes `text` into `path` through a temporary file renamed over it.
bool writeFile(const fs::path &path, const std::string &text, std::string *why)
{
    const fs::path temporary = path.string() + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            const int error = errno;
            std::error_code ignored;
            fs::remove(temporary, ignored);
            *why = "cannot write " + path.string() + ": " + std::generic_category().message(error);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    if (ec) {
        fs::remove(temporary, ec);
        *why = "cannot write " + path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

} // namespace

bool writeViewerPage(const std::string &dziPath, const std::string &underDzi,
                     std::string *why)
{
    std::error_code ec;
    const fs::path dzi = fs::absolute(dziPath, ec).lexically_normal();
    const std::string file = dzi.filename().string();
    if (ec || file.size() <= 4 || file.compare(file.size() - 4, 4, ".dzi") != 0) {
        *why = dziPath + " is not the path of a .dzi file";
        return false;
    }
    const std::string name = file.substr(0, file.size() - 4);
    const fs::path folder = dzi.parent_path();
    std::vector<std::string> sources;
    if (!underDzi.empty()) {
        const fs::path under = fs::absolute(underDzi, ec).lexically_normal();
        const fs::file_status status = fs::status(under, ec);
        if (!fs::exists(status)) {
            *why = underDzi + ": " +
                   (status.type() == fs::file_type::not_found ? "no such file" : ec.message());
            return false;
        }
        if (!fs::is_regular_file(status)) {
            *why = underDzi + " is not a file";
            return false;
        }
        sources.push_back(tileSource(folder, under));
    }
    sources.push_back(tileSource(folder, dzi));
    const auto viewer = viewerSource(why);
    return viewer && copyViewer(*viewer, folder / kViewerFolder, why) &&
           writeFile(folder / (name + ".html"), pageText(name, sources), why);
}

} // namespace cli
