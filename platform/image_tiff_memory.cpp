// libtiff's input and output on a file held in memory.
#include "platform/image_tiff_private.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The handle libtiff passes back is the TiffMemory given to tiff_open_memory.
TiffMemory *memory_of(thandle_t handle)
{
    return static_cast<TiffMemory *>(handle);
}

tmsize_t read_bytes(thandle_t handle, void *buffer, tmsize_t count)
{
    TiffMemory *m = memory_of(handle);
    // Reading at or past the end gives 0 bytes; otherwise it is cut to what remains, e.g. size
    // 100, at 90, count 20 copies 10.
    if (count <= 0 || m->at >= m->size) return 0;
    const size_t n = static_cast<size_t>(count) < m->size - m->at ? static_cast<size_t>(count)
                                                                   : m->size - m->at;
    std::memcpy(buffer, m->data + m->at, n);
    m->at += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t write_bytes(thandle_t handle, void *buffer, tmsize_t count)
{
    TiffMemory *m = memory_of(handle);
    if (count < 0) return -1;
    const size_t n = static_cast<size_t>(count);
    // Seek keeps `at` at most SIZE_MAX / 2, so `end` and the doubled capacity below cannot
    // overflow.
    if (n > SIZE_MAX / 2 - m->at) return -1;
    const size_t end = m->at + n;
    if (end > m->capacity) {
        size_t capacity = m->capacity == 0 ? 65536 : m->capacity;
        while (capacity < end) capacity *= 2;
        auto *grown = static_cast<unsigned char *>(std::realloc(m->data, capacity));
        if (grown == nullptr) return -1;
        m->data = grown;
        m->capacity = capacity;
    }
    // Otherwise the bytes between the old size and `at` would be left unset, yet become part of
    // the file.
    if (m->at > m->size) std::memset(m->data + m->size, 0, m->at - m->size); // a gap seeked over
    std::memcpy(m->data + m->at, buffer, n);
    m->at = end;
    if (end > m->size) m->size = end;
    return count;
}

toff_t seek(thandle_t handle, toff_t offset, int whence)
{
    TiffMemory *m = memory_of(handle);
    // Any other `whence` counts from 0; the unsigned offset only moves forward from the base, and
    // may pass the end.
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->at;
    if (whence == SEEK_END) base = m->size;
    if (offset > UINT64_MAX - base || base + offset > SIZE_MAX / 2) return static_cast<toff_t>(-1);
    m->at = static_cast<size_t>(base + offset);
    return m->at;
}

int close_file(thandle_t)
{
    // Nothing is freed here; the bytes stay in the TiffMemory.
    return 0;
}

toff_t size_of(thandle_t handle)
{
    return memory_of(handle)->size;
}

// Reading takes strips straight from the bytes in memory, without copies.
int map(thandle_t handle, void **base, toff_t *size)
{
    TiffMemory *m = memory_of(handle);
    *base = m->data;
    *size = m->size;
    return 1;
}

// Used when writing, where write_bytes may move `data` by reallocating it.
int no_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void unmap(thandle_t, void *, toff_t) {}

} // namespace

TIFF *tiff_open_memory(TiffMemory *file, const char *mode, TIFFOpenOptions *options)
{
    // A mode starting with 'r' maps the bytes; `file` must outlive the TIFF.
    const bool reading = mode[0] == 'r';
    return TIFFClientOpenExt("TIFF", mode, file, read_bytes, write_bytes, seek, close_file,
                             size_of, reading ? map : no_map, unmap, options);
}
