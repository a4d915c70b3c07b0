// The PNG writer: rows filtered as PNG's adaptive heuristic picks them, the zlib stream cut
// into segments of a fixed number of rows that up to `threads` threads deflate at once, and
// the calling thread writing the segments in order. A segment is primed with the last 32 KiB
// of the filtered bytes before it, so cutting the stream costs little space, and since the
// cut depends on the row size only, the bytes written never depend on the thread count.
#include "platform/image.h"
#include "platform/image_write_private.h"

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr size_t kSegmentBytes = size_t{1} << 20; // filtered bytes a segment aims at
constexpr size_t kWindow = 32768;                 // deflate's window: the dictionary's size
// PNG readers refuse larger sides unless told otherwise (libpng's default user limits);
// the PNG fields themselves hold 31 bits.
constexpr int32_t kMaxSide = 1000000;

// What every segment needs to know of the image; fixed for one call.
struct Plan {
    const Image *im;
    bool binary;       // 1-bit rows, always filter None
    size_t width;      // pixels of a row
    size_t rowBytes;   // bytes of a row as stored, without its filter byte
    size_t lineBytes;  // rowBytes + 1
    size_t bpp;        // bytes of a pixel, the distance Sub, Average and Paeth look back
    int64_t height;
    int64_t segRows;   // rows of a segment (the last may have fewer)
    int64_t segments;
    int64_t dictRows;  // rows before a segment that hold its dictionary
    unsigned filters;  // bit t set: filter type t (1 to 4) is tried besides None
};

Plan plan_of(const Image *im)
{
    Plan p{};
    const ImageHeader *h = im->header;
    p.im = im;
    p.binary = h->type == IMAGE_BINARY;
    p.width = static_cast<size_t>(h->width);
    p.bpp = h->type == IMAGE_COLOR ? 3 : 1;
    p.rowBytes = p.binary ? (p.width + 7) / 8 : p.width * p.bpp;
    p.lineBytes = p.rowBytes + 1;
    p.height = h->height;
    p.segRows = static_cast<int64_t>(kSegmentBytes / p.lineBytes);
    if (p.segRows < 1) p.segRows = 1;
    if (p.segRows > p.height) p.segRows = p.height;
    p.segments = (p.height + p.segRows - 1) / p.segRows;
    p.dictRows = static_cast<int64_t>((kWindow + p.lineBytes - 1) / p.lineBytes);
    // As libpng: one row has nothing above it worth predicting from (Up, Average and Paeth
    // go), one column nothing to its left (Sub, Average and Paeth go).
    p.filters = p.binary ? 0u : 0x1eu;
    if (p.height == 1) p.filters &= ~0x1cu;
    if (p.width == 1) p.filters &= ~0x1au;
    return p;
}

// A filtered byte's weight in the choice of filter: its distance from 0 as a signed byte.
inline unsigned weight(unsigned char v)
{
    const int s = static_cast<signed char>(v);
    return static_cast<unsigned>(s < 0 ? -s : s);
}

// The prediction of filter `Type` (1 Sub, 2 Up, 3 Average, 4 Paeth) from the byte to the
// left `a`, the one above `b` and the one above left `c`.
template <int Type>
inline unsigned predict(int a, int b, int c)
{
    if constexpr (Type == 1) return static_cast<unsigned>(a);
    if constexpr (Type == 2) return static_cast<unsigned>(b);
    if constexpr (Type == 3) return static_cast<unsigned>((a + b) >> 1);
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return static_cast<unsigned>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Bytes `from` to `to` (from >= bpp) of a row filtered with `Type`; the sum of their
// weights. Branch-free so that the compiler can vectorise it.
template <int Type>
unsigned filter_span(const unsigned char *__restrict cur, const unsigned char *__restrict prev,
                     unsigned char *__restrict out, size_t from, size_t to, size_t bpp)
{
    unsigned sum = 0;
    for (size_t i = from; i < to; i++) {
        const unsigned pred = predict<Type>(cur[i - bpp], prev[i], prev[i - bpp]);
        const unsigned char v = static_cast<unsigned char>(cur[i] - pred);
        out[i] = v;
        sum += weight(v);
    }
    return sum;
}

// Bytes filtered between two looks at the sum: a candidate already worse than the best is
// dropped early, as libpng drops it, without changing the choice.
constexpr size_t kBlock = 4096;

// Row `cur` with filter `Type` against the row above `prev` into `out`; the sum of the
// weights, or any sum of at least `limit` when it reaches that.
template <int Type>
uint64_t filter_with(const unsigned char *cur, const unsigned char *prev, unsigned char *out,
                     size_t n, size_t bpp, uint64_t limit)
{
    uint64_t sum = 0;
    const size_t lead = bpp < n ? bpp : n;
    for (size_t i = 0; i < lead; i++) { // no pixel to the left: a = c = 0
        out[i] = static_cast<unsigned char>(cur[i] - predict<Type>(0, prev[i], 0));
        sum += weight(out[i]);
    }
    for (size_t from = lead; from < n && sum < limit; from += kBlock) {
        const size_t to = n - from > kBlock ? from + kBlock : n;
        sum += filter_span<Type>(cur, prev, out, from, to, bpp);
    }
    return sum;
}

// One thread's tools: the filtered rows of a segment and its dictionary, two candidate
// rows, a row of zeros above the first, and a raw deflate stream.
struct Worker {
    unsigned char *lines = nullptr;
    unsigned char *trial[2] = {nullptr, nullptr};
    unsigned char *zeros = nullptr;
    z_stream z{};
    bool zReady = false;

    bool init(const Plan &p)
    {
        const size_t rows = static_cast<size_t>(p.segRows + p.dictRows);
        lines = static_cast<unsigned char *>(std::malloc(rows * p.lineBytes));
        trial[0] = static_cast<unsigned char *>(std::malloc(p.rowBytes));
        trial[1] = static_cast<unsigned char *>(std::malloc(p.rowBytes));
        zeros = static_cast<unsigned char *>(std::calloc(p.rowBytes, 1));
        if (lines == nullptr || trial[0] == nullptr || trial[1] == nullptr || zeros == nullptr)
            return false;
        const int strategy = p.binary ? Z_DEFAULT_STRATEGY : Z_FILTERED;
        zReady = deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, strategy) == Z_OK;
        return zReady;
    }

    void release()
    {
        if (zReady) deflateEnd(&z);
        zReady = false;
        std::free(lines);
        std::free(trial[0]);
        std::free(trial[1]);
        std::free(zeros);
        lines = trial[0] = trial[1] = zeros = nullptr;
    }

    // Row `y` with its filter byte first into `out`: for 8-bit rows the filter of those
    // tried whose weights sum least, the lower type on a tie; 1-bit rows unfiltered.
    void filter_row(const Plan &p, int64_t y, unsigned char *out)
    {
        const unsigned char *cur = row_start(p.im, y);
        if (p.binary) {
            out[0] = 0;
            pack_bits(out + 1, cur, p.width, 0); // drawn: black
            return;
        }
        const unsigned char *prev = y > 0 ? row_start(p.im, y - 1) : zeros;
        uint64_t bestSum = 0;
        for (size_t i = 0; i < p.rowBytes; i++) bestSum += weight(cur[i]);
        const unsigned char *best = cur;
        int bestType = 0;
        int spare = 0;
        for (int type = 1; type <= 4; type++) {
            if ((p.filters & (1u << type)) == 0) continue;
            unsigned char *out1 = trial[spare];
            const size_t n = p.rowBytes;
            const uint64_t sum =
                type == 1   ? filter_with<1>(cur, prev, out1, n, p.bpp, bestSum)
                : type == 2 ? filter_with<2>(cur, prev, out1, n, p.bpp, bestSum)
                : type == 3 ? filter_with<3>(cur, prev, out1, n, p.bpp, bestSum)
                            : filter_with<4>(cur, prev, out1, n, p.bpp, bestSum);
            if (sum < bestSum) {
                bestSum = sum;
                best = trial[spare];
                bestType = type;
                spare ^= 1;
            }
        }
        out[0] = static_cast<unsigned char>(bestType);
        std::memcpy(out + 1, best, p.rowBytes);
    }
};

// A segment on its way to the stream.
struct Segment {
    enum State { Empty, Busy, Done };
    State state = Empty;
    unsigned char *data = nullptr; // raw deflate of the filtered rows
    size_t size = 0;
    uLong adler = 0;               // adler32 of the filtered rows
    size_t rawBytes = 0;
};

// Filters and deflates segment `k` into `s`; false when memory or zlib fails.
bool compress_segment(const Plan &p, Worker &w, int64_t k, Segment &s)
{
    const int64_t first = k * p.segRows;
    const int64_t last = first + p.segRows < p.height ? first + p.segRows : p.height;
    const int64_t from = first > p.dictRows ? first - p.dictRows : 0;
    for (int64_t y = from; y < last; y++)
        w.filter_row(p, y, w.lines + static_cast<size_t>(y - from) * p.lineBytes);
    const size_t before = static_cast<size_t>(first - from) * p.lineBytes;
    const size_t dictBytes = before < kWindow ? before : kWindow;
    unsigned char *in = w.lines + before;
    s.rawBytes = static_cast<size_t>(last - first) * p.lineBytes;
    s.adler = adler32(adler32(0L, Z_NULL, 0), in, static_cast<uInt>(s.rawBytes));

    if (deflateReset(&w.z) != Z_OK) return false;
    if (dictBytes > 0 &&
        deflateSetDictionary(&w.z, in - dictBytes, static_cast<uInt>(dictBytes)) != Z_OK)
        return false;
    size_t cap = deflateBound(&w.z, static_cast<uLong>(s.rawBytes)) + 64;
    s.data = static_cast<unsigned char *>(std::malloc(cap));
    if (s.data == nullptr) return false;
    const bool lastSegment = k == p.segments - 1;
    const int flush = lastSegment ? Z_FINISH : Z_SYNC_FLUSH;
    w.z.next_in = in;
    w.z.avail_in = static_cast<uInt>(s.rawBytes);
    s.size = 0;
    for (;;) {
        w.z.next_out = s.data + s.size;
        w.z.avail_out = static_cast<uInt>(cap - s.size);
        const int rc = deflate(&w.z, flush);
        s.size = cap - w.z.avail_out;
        if (rc == Z_STREAM_END) return true;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
        if (w.z.avail_out != 0 && !lastSegment) return true; // flushed whole
        // Out of room: zlib wants another call with more space.
        const size_t grown = cap * 2;
        auto *more = static_cast<unsigned char *>(std::realloc(s.data, grown));
        if (more == nullptr) return false;
        s.data = more;
        cap = grown;
    }
}

void put32(unsigned char *out, uint32_t v)
{
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

struct Piece {
    const void *data;
    size_t size;
};

// Writes a chunk of `type` whose data is the pieces in order; false on a failed write or
// data too long for a chunk.
bool put_chunk(FILE *fp, const char *type, const Piece *pieces, int count)
{
    size_t length = 0;
    for (int k = 0; k < count; k++) length += pieces[k].size;
    if (length > 0x7fffffffu) return false;
    unsigned char head[8];
    put32(head, static_cast<uint32_t>(length));
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (std::fwrite(head, 1, 8, fp) != 8) return false;
    for (int k = 0; k < count; k++) {
        if (pieces[k].size == 0) continue;
        crc = crc32_z(crc, static_cast<const Bytef *>(pieces[k].data), pieces[k].size);
        if (std::fwrite(pieces[k].data, 1, pieces[k].size, fp) != pieces[k].size) return false;
    }
    unsigned char tail[4];
    put32(tail, static_cast<uint32_t>(crc));
    return std::fwrite(tail, 1, 4, fp) == 4;
}

// The signature, IHDR and the comment's tEXt chunk.
bool put_head(FILE *fp, const Plan &p)
{
    static const unsigned char signature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    if (std::fwrite(signature, 1, 8, fp) != 8) return false;
    unsigned char ihdr[13];
    put32(ihdr, static_cast<uint32_t>(p.width));
    put32(ihdr + 4, static_cast<uint32_t>(p.height));
    ihdr[8] = p.binary ? 1 : 8;                                  // bit depth
    ihdr[9] = p.im->header->type == IMAGE_COLOR ? 2 : 0;         // RGB or grey
    ihdr[10] = ihdr[11] = ihdr[12] = 0; // deflate, adaptive filters, no interlace
    const Piece ihdrData = {ihdr, sizeof ihdr};
    if (!put_chunk(fp, "IHDR", &ihdrData, 1)) return false;
    const char *comment = strGet(p.im->header->comment);
    if (comment[0] == '\0') return true;
    const Piece text[2] = {{"Comment", 8}, {comment, std::strlen(comment)}}; // key, NUL, text
    return put_chunk(fp, "tEXt", text, 2);
}

// The segments of one call: claimed in order by whichever thread is free, at most `slots`
// ahead of the one the caller writes next, so memory stays bounded.
struct Pipeline {
    const Plan &plan;
    Segment *ring;
    int64_t slots;
    std::mutex m;
    std::condition_variable cv;
    int64_t next = 0;    // the next segment to claim
    int64_t written = 0; // segments in the stream
    bool failed = false;

    Pipeline(const Plan &p, Segment *r, int64_t n) : plan(p), ring(r), slots(n) {}

    bool can_claim() const { return next < plan.segments && next < written + slots; }

    // Compresses segment `k` with `w`; called with `lock` held, which it drops meanwhile.
    void work(std::unique_lock<std::mutex> &lock, Worker &w, int64_t k)
    {
        Segment &s = ring[k % slots];
        s.state = Segment::Busy;
        lock.unlock();
        const bool ok = compress_segment(plan, w, k, s);
        lock.lock();
        s.state = Segment::Done;
        if (!ok) failed = true;
        cv.notify_all();
    }

    void helper(Worker &w)
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            if (failed || next >= plan.segments) return;
            if (can_claim()) work(lock, w, next++);
            else cv.wait(lock);
        }
    }

    // The caller: writes each segment once it is done, compressing one itself when it
    // would otherwise wait.
    bool drive(Worker &w, FILE *fp)
    {
        uLong adler = adler32(0L, Z_NULL, 0);
        std::unique_lock<std::mutex> lock(m);
        while (!failed && written < plan.segments) {
            Segment &s = ring[written % slots];
            if (s.state == Segment::Done) {
                lock.unlock();
                adler = adler32_combine(adler, s.adler, static_cast<z_off_t>(s.rawBytes));
                const bool ok = put_segment(fp, s, written, adler);
                std::free(s.data);
                s = Segment{};
                lock.lock();
                if (!ok) failed = true;
                written++;
                cv.notify_all();
            } else if (can_claim()) {
                work(lock, w, next++);
            } else {
                cv.wait(lock);
            }
        }
        return !failed;
    }

    // One IDAT chunk per segment: the zlib header before the first, the adler32 of all
    // filtered bytes after the last.
    bool put_segment(FILE *fp, const Segment &s, int64_t k, uLong adler) const
    {
        static const unsigned char zlibHead[2] = {0x78, 0x9c};
        unsigned char check[4];
        put32(check, static_cast<uint32_t>(adler));
        const bool lastSegment = k == plan.segments - 1;
        const Piece pieces[3] = {{zlibHead, k == 0 ? sizeof zlibHead : 0},
                                 {s.data, s.size},
                                 {check, lastSegment ? sizeof check : 0}};
        return put_chunk(fp, "IDAT", pieces, 3);
    }
};

// Writes the image data with up to `threads` threads; false on any failure.
bool put_data(FILE *fp, const Plan &p, int threads)
{
    int64_t n = threads < 1 ? 1 : threads;
    if (n > p.segments) n = p.segments;
    const int64_t slots = 2 * n;
    auto *workers = new (std::nothrow) Worker[n];
    auto *ring = new (std::nothrow) Segment[slots];
    auto *helpers = new (std::nothrow) std::thread[n];
    bool ok = workers != nullptr && ring != nullptr && helpers != nullptr && workers[0].init(p);
    if (ok) {
        Pipeline pipe(p, ring, slots);
        int64_t started = 0;
        // A helper that cannot have its tools or its thread is left out: the others,
        // and the caller, take its share.
        for (int64_t k = 1; k < n && workers[k].init(p); k++) {
            try {
                helpers[k] = std::thread([&pipe, w = &workers[k]] { pipe.helper(*w); });
                started++;
            } catch (const std::exception &) { // no memory for its state, or no thread
                break;
            }
        }
        ok = pipe.drive(workers[0], fp);
        if (!ok) {
            std::lock_guard<std::mutex> lock(pipe.m);
            pipe.failed = true;
            pipe.cv.notify_all();
        }
        for (int64_t k = 1; k <= started; k++) helpers[k].join();
        for (int64_t k = 0; k < slots; k++) std::free(ring[k].data);
    }
    if (workers != nullptr)
        for (int64_t k = 0; k < n; k++) workers[k].release();
    delete[] helpers;
    delete[] ring;
    delete[] workers;
    return ok;
}

} // namespace

int imWritePngThreadsF(const Image *im, FILE *fp, int threads)
{
    if (fp == nullptr || !writable(im)) return -1;
    if (im->header->width > kMaxSide || im->header->height > kMaxSide) return -1;
    const Plan p = plan_of(im);
    static const Piece none = {nullptr, 0};
    if (!put_head(fp, p) || !put_data(fp, p, threads) || !put_chunk(fp, "IEND", &none, 1))
        return -1;
    return std::fflush(fp) == 0 ? 0 : -1;
}
