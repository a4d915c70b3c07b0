// Images in tests: their samples, their release, and Pillow as a second decoder.
#ifndef POINTKIT_TESTS_SUPPORT_IMAGES_H
#define POINTKIT_TESTS_SUPPORT_IMAGES_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/image.h"

inline void releaseImage(Image *im)
{
    if (im != nullptr) im_Free_(im, im->header->type);
}

// The image's samples row by row, wherever its origin is.
inline std::vector<unsigned char> samplesOf(const Image *im)
{
    const ImageHeader *h = im->header;
    const int channels = h->type == IMAGE_COLOR ? 3 : 1;
    std::vector<unsigned char> out;
    for (int y = h->ybase; y < h->ybase + h->height; y++) {
        const unsigned char *row = im->rows[y] + h->xbase * channels;
        out.insert(out.end(), row, row + h->width * channels);
    }
    return out;
}

// Whether Debian's python3 has Pillow (python3-pil).
inline bool havePillow()
{
    return std::system("/usr/bin/python3 -c 'import PIL' > /dev/null 2>&1") == 0;
}

// What the Python `script` prints when run on `bytes` saved as a file, whose path is
// sys.argv[1]. The script must not hold single quotes.
inline std::string runOnFile(const std::string &bytes, const std::string &script)
{
    char path[] = "/tmp/pointkit-picture-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const std::string command = "/usr/bin/python3 -c '" + script + "' " + path;
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        for (int c; (c = std::getc(p)) != EOF;) out += static_cast<char>(c);
        pclose(p);
    }
    std::remove(path);
    return out;
}

// The pixels Pillow decodes from `bytes`, converted to "L" (grey) or "RGB".
inline std::vector<unsigned char> pillowPixels(const std::string &bytes, bool grey)
{
    const std::string out = runOnFile(
        bytes, std::string("import sys; from PIL import Image; sys.stdout.buffer.write("
                           "Image.open(sys.argv[1]).convert(\"") +
                   (grey ? "L" : "RGB") + "\").tobytes())");
    return std::vector<unsigned char>(out.begin(), out.end());
}

// The largest difference of two samples at the same place; 256 for different sizes.
inline int largestDifference(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (size_t i = 0; i < a.size(); i++) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

#endif
