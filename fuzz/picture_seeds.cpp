// Writes the seed corpora of the JPEG and TIFF reader targets into DIR/jpeg_read_fuzzer/
// and DIR/tiff_read_fuzzer/: a small file of every kind the readers take, and a few broken
// ones. Run by fuzz/make_picture_seeds.sh.
#include <cstdio>
#include <string>

#include "support/pictures.h"

namespace {

bool save(const std::string &path, const std::string &bytes)
{
    FILE *fp = std::fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    return std::fclose(fp) == 0 && ok && !bytes.empty();
}

int channelsOf(J_COLOR_SPACE input)
{
    return input == JCS_GRAYSCALE ? 1 : input == JCS_RGB ? 3 : 4;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: picture_seeds DIR\n");
        return 2;
    }
    const std::string jpegDir = std::string(argv[1]) + "/jpeg_read_fuzzer/";
    const std::string tiffDir = std::string(argv[1]) + "/tiff_read_fuzzer/";
    bool ok = true;
    std::string baseline;
    for (const auto &kind : pictures::jpegKinds()) {
        const std::string bytes =
            pictures::jpegBytes(pictures::pattern(19, 13, channelsOf(kind.input), 8), kind, 75);
        if (baseline.empty()) baseline = bytes;
        ok = save(jpegDir + kind.name + ".jpg", bytes) && ok;
    }
    // Broken: cut in the scan; a size over any limit (65500 x 65500 in the frame header).
    ok = save(jpegDir + "broken-truncated.jpg", baseline.substr(0, baseline.size() * 2 / 3)) && ok;
    std::string huge = baseline;
    const size_t frame = huge.find("\xff\xc0");
    if (frame != std::string::npos) huge.replace(frame + 5, 4, "\xff\xdc\xff\xdc");
    ok = save(jpegDir + "broken-huge.jpg", huge) && ok;

    std::string first;
    for (const auto &kind : pictures::tiffKinds()) {
        const std::string bytes =
            pictures::tiffBytes(pictures::pattern(19, 13, kind.channels, kind.bits), kind);
        if (first.empty()) first = bytes;
        ok = save(tiffDir + kind.name + ".tif", bytes) && ok;
    }
    ok = save(tiffDir + "broken-truncated.tif", first.substr(0, first.size() / 2)) && ok;
    if (!ok) std::fprintf(stderr, "picture_seeds: could not write every seed\n");
    return ok ? 0 : 1;
}
