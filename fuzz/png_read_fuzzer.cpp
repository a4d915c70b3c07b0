// PNG reader target: the bytes as a PNG through imReadPngF, once with alpha composited on
// a background and once with alpha dropped. Both reads must agree on whether the file is
// good and on its size, type and comment. A picture that reads must write as PNG and read
// back as the same pixels and comment. Mutations rarely keep a chunk's CRC right, so the
// bytes go through a second time with every CRC made right, to reach what lies past it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "image_read_check.h"
#include "platform/image.h"

namespace {

// libpng writes no picture wider or higher than a million pixels.
const int32_t kWritableSide = 1000000;

Image *readPng(const void *data, size_t size, const unsigned char *background)
{
    return fuzzimage::readBytes(data, size, [background](FILE *fp) {
        return imReadPngF(fp, fuzzimage::kMaxPixels, background);
    });
}

uint32_t bigEndian32(const unsigned char *p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// `bytes` with the CRC of every whole chunk after the signature set right.
std::string withRightCrcs(std::string bytes)
{
    auto *p = reinterpret_cast<unsigned char *>(bytes.data());
    size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const uint64_t length = bigEndian32(p + at);
        if (length > bytes.size() - at - 12) break;
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, p + at + 4, static_cast<uInt>(length + 4)));
        for (int k = 0; k < 4; k++)
            p[at + 8 + length + k] = static_cast<unsigned char>(crc >> (24 - 8 * k));
        at += 12 + length;
    }
    return bytes;
}

void check(const uint8_t *data, size_t size)
{
    static const unsigned char background[3] = {200, 120, 40};
    Image *composited = readPng(data, size, background);
    Image *plain = readPng(data, size, nullptr);
    if ((composited == nullptr) != (plain == nullptr)) std::abort();
    if (plain == nullptr) return;
    const ImageHeader *h = plain->header;
    if (!fuzzimage::sameKind(plain, composited)) std::abort();
    fuzzimage::release(composited);

    if (h->width <= kWritableSide && h->height <= kWritableSide) {
        const std::string png = fuzzimage::written(plain, imWritePngF);
        Image *again = readPng(png.data(), png.size(), nullptr);
        if (again == nullptr || !fuzzimage::samePixels(plain, again) ||
            std::strcmp(strGet(h->comment), strGet(again->header->comment)) != 0)
            std::abort();
        fuzzimage::release(again);
    }
    fuzzimage::release(plain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(data, size);
    const std::string original(reinterpret_cast<const char *>(data), size);
    const std::string repaired = withRightCrcs(original);
    if (repaired != original)
        check(reinterpret_cast<const uint8_t *>(repaired.data()), repaired.size());
    return 0;
}
