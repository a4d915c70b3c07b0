// The first call of a thread under a real address-space cap: no entry point may end the
// process when memory is exhausted, whatever it makes on first use (pools, per-thread
// records, the C library's own bookkeeping). Each path of the table runs in a child process
// whose address space is capped (RLIMIT_AS): the heap is taken first, then given back one
// block at a time, smallest first, with the path tried after every step. Every try must
// give the path's documented failure result and leave the caller's objects as they were,
// until one succeeds; a later call, with all memory back, must give the same result. Each
// path runs in the child's main thread and, in a second child, in a thread that has never
// called the library.
//
// The child builds what a path works on (a list, a picture, a stream) before the cap, with
// the library where it must: the path's own first use is what is capped. The parent never
// calls the library, so a child starts with nothing made. Sanitizer runtimes reserve
// address space of their own: those builds skip this test.
#include "containers/kuyo.h"
#include "containers/list.h"
#include "containers/vector.h"
#include "platform/image.h"
#include "platform/magic.h"
#include "pointlist/mrk.h"
#include "strings/textbuf.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define POINTKIT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define POINTKIT_SANITIZED 1
#endif
#endif

namespace {

// ---- what a try gives ----

enum Outcome { kSucceeded, kFailedAsDocumented, kWrong };

struct Try {
    Outcome outcome;
    uint64_t result; // a hash of what a successful try made
};

// FNV-1a, so that results are compared without allocating.
uint64_t hashOf(const void *bytes, size_t n, uint64_t h = 1469598103934665603u)
{
    const auto *p = static_cast<const unsigned char *>(bytes);
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211u;
    return h;
}

uint64_t hashOf(const Image *im)
{
    const ImageHeader *h = im->header;
    const size_t bytes = h->type == IMAGE_COLOR ? 3 : 1;
    uint64_t sum = hashOf(h, sizeof(int) * 4);
    for (int y = h->ybase; y < h->ybase + h->height; y++)
        sum = hashOf(im->rows[y] + h->xbase * static_cast<int>(bytes), h->width * bytes, sum);
    return sum;
}

// Why the child failed, for the parent; written without allocating.
int reportFd = -1;
char why[256];

Try wrong(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    return {kWrong, 0};
}

// ---- the fixtures, made before the cap ----

const char kColourList[] =
    "CMRK 0 0 40 30\n#a comment\n"
    "3e 20 15 8 6 0xff2020\n2l 1 1 38 28 0x20ff20\np 5 25 0x2020ff\nf 20 15 0xffff00\n";
const char kPlainList[] = "MRK 0 0 40 30\n#a comment\n3e 20 15 8 6\n2l 1 1 38 28\nf 20 15\n";
const unsigned char kGrey[3] = {90, 90, 90};
const unsigned char kBlack[3] = {0, 0, 0};

// Streams read from memory through a buffer of their own, so that reading allocates
// nothing of the C library's.
struct MemoryStream {
    FILE *fp = nullptr;
    char buffer[4096];
    void open(const void *bytes, size_t n)
    {
        fp = fmemopen(const_cast<void *>(bytes), n, "r");
        if (fp != nullptr) setvbuf(fp, buffer, _IOFBF, sizeof buffer);
    }
};

struct Fixtures {
    MemoryStream colourText, plainText, png, pnm;
    PointList colour = nullptr, plain = nullptr;
    Image *colourPicture = nullptr, *binaryPicture = nullptr;
    uint64_t colourUntouched = 0, binaryUntouched = 0;
    char *pngBytes = nullptr, *pnmBytes = nullptr;
    size_t pngSize = 0, pnmSize = 0;
    Image *widePicture = nullptr;
    MemoryStream pngOut;
    char pngOutBytes[1 << 16];
};
Fixtures fx;

// Resets a picture to grey (binary: all 0) and returns its hash.
uint64_t repaint(Image *im)
{
    const unsigned char zero = 0;
    im_Init_(im, im->header, im->header->type == IMAGE_COLOR ? static_cast<const void *>(kGrey) : &zero);
    return hashOf(im);
}

void makeLists()
{
    fx.colourText.open(kColourList, sizeof kColourList - 1);
    fx.plainText.open(kPlainList, sizeof kPlainList - 1);
    FILE *fp = fmemopen(const_cast<char *>(kColourList), sizeof kColourList - 1, "r");
    fx.colour = mrkLoadF(fp);
    std::fclose(fp);
    fp = fmemopen(const_cast<char *>(kPlainList), sizeof kPlainList - 1, "r");
    fx.plain = mrkLoadF(fp);
    std::fclose(fp);
}

void makePictures()
{
    fx.colourPicture = im_NewOrWrap_(IMAGE_COLOR, 60, 50, -5, -5, 0, 0, 0, 0);
    fx.binaryPicture = im_NewOrWrap_(IMAGE_BINARY, 60, 50, -5, -5, 0, 0, 0, 0);
    fx.colourUntouched = repaint(fx.colourPicture);
    fx.binaryUntouched = repaint(fx.binaryPicture);
}

// A picture written as PNG and as PNM into memory, to be read back.
void makeFiles()
{
    Image *im = im_NewOrWrap_(IMAGE_COLOR, 30, 20, 0, 0, 0, 0, 0, 0);
    repaint(im);
    im->rows[3][3 * 4] = 200;
    FILE *fp = open_memstream(&fx.pngBytes, &fx.pngSize);
    imWritePngF(im, fp);
    std::fclose(fp);
    fp = open_memstream(&fx.pnmBytes, &fx.pnmSize);
    imWritePnmF(im, fp);
    std::fclose(fp);
    im_Free_(im, IMAGE_COLOR);
    fx.png.open(fx.pngBytes, fx.pngSize);
    fx.pnm.open(fx.pnmBytes, fx.pnmSize);
}

// A picture whose PNG has three segments (rows of 300,001 filtered bytes, three to a
// segment), and a stream into memory for it.
void makeWide()
{
    fx.widePicture = im_NewOrWrap_(IMAGE_COLOR, 100000, 7, 0, 0, 0, 0, 0, 0);
    repaint(fx.widePicture);
    fx.widePicture->rows[5][3 * 777] = 200;
    fx.pngOut.fp = fmemopen(fx.pngOutBytes, sizeof fx.pngOutBytes, "w");
    if (fx.pngOut.fp != nullptr)
        setvbuf(fx.pngOut.fp, fx.pngOut.buffer, _IOFBF, sizeof fx.pngOut.buffer);
}

// ---- the paths ----

Try listPath()
{
    static int value;
    List l = liNew();
    if (l == nullptr) return {kFailedAsDocumented, 0};
    ListNode n = liAdd(l, &value);
    if (n == nullptr) {
        const int len = liLen(l);
        liFree(l);
        return len == 0 ? Try{kFailedAsDocumented, 0} : wrong("liAdd failed but the list holds %d", len);
    }
    const bool right = liGet(n) == &value && liLen(l) == 1;
    liFree(l);
    return right ? Try{kSucceeded, 1} : wrong("liAdd gave a wrong node");
}

boolean greater(void *a, void *b)
{
    return *static_cast<int *>(a) > *static_cast<int *>(b);
}

Try queuePath()
{
    static int value = 7;
    Kuyo q = pqNew(greater);
    if (q == nullptr) return {kFailedAsDocumented, 0};
    KuyoNode n = pqAdd(q, &value);
    Try t{kFailedAsDocumented, 0};
    if (n != nullptr) t = pqGet(n) == &value ? Try{kSucceeded, 1} : wrong("pqAdd gave a wrong handle");
    pqFree(q);
    return t;
}

Try vectorPath()
{
    auto *v = static_cast<Vector *>(vec_New_(VECTOR_INT, 100, -10, 0, 0, nullptr));
    if (v == nullptr) return {kFailedAsDocumented, 0};
    int *data = static_cast<int *>(v->data);
    data[-10] = 1;
    data[89] = 2;
    vec_Free_(v, VECTOR_INT);
    return {kSucceeded, 1};
}

Try stringPath()
{
    String s = strMake("first");
    if (s == nullptr) return {kFailedAsDocumented, 0};
    Try t{kSucceeded, 0};
    for (int i = 0; i < 40 && t.outcome == kSucceeded; i++) {
        if (strAddChar(s, 'x') == nullptr) {
            t = strLen(s) == 5 + i ? Try{kFailedAsDocumented, 0}
                                   : wrong("a failed strAddChar changed the text");
        }
    }
    if (t.outcome == kSucceeded) t.result = hashOf(strGet(s), static_cast<size_t>(strLen(s)));
    strFree(s);
    return t;
}

Try pointListPath()
{
    PointList mrk = mrkNew(1, 0, 0, 10, 10, nullptr);
    if (mrk == nullptr) return {kFailedAsDocumented, 0};
    const unsigned char rgb[3] = {1, 2, 3};
    PointListElem e = mrkNewElem(ELEM_LINE, rgb, 2, 1, 1, 9, 9);
    Try t{kFailedAsDocumented, 0};
    if (e != nullptr) {
        mrkAddElem(mrk, e);
        if (liLen(mrk->elems) == 1) {
            t = {kSucceeded, 1};
        } else {
            mrkFreeElem(e); // not appended: still ours
        }
    }
    mrkFree(mrk);
    return t;
}

Try loadPath()
{
    std::rewind(fx.colourText.fp);
    PointList mrk = mrkLoadF(fx.colourText.fp);
    if (mrk == nullptr) return {kFailedAsDocumented, 0};
    const int n = liLen(mrk->elems);
    const bool right = n == 4 && std::strcmp(strGet(mrk->comment), "a comment") == 0;
    mrkFree(mrk);
    return right ? Try{kSucceeded, 1} : wrong("a load gave %d elements, comment right: %d", n, right);
}

Try renderPath(PointList mrk, unsigned short type)
{
    signed char outside = -1;
    Image *im = mrkRender(mrk, type, 2, 2, kBlack, &outside);
    if (im == nullptr) return {kFailedAsDocumented, 0};
    const uint64_t h = hashOf(im) ^ static_cast<uint64_t>(outside);
    im_Free_(im, type);
    return {kSucceeded, h};
}
Try renderColourPath() { return renderPath(fx.colour, IMAGE_COLOR); }
Try renderBinaryPath() { return renderPath(fx.plain, IMAGE_BINARY); }

// The caller reads the magic word, then the library renders the rest of the stream.
Try streamRender(MemoryStream &text, unsigned short type)
{
    std::rewind(text.fp);
    String word = nullptr;
    if (magicStart() != 0 || magicGetString(text.fp, &word) != 0) {
        strFree(word);
        return {kFailedAsDocumented, 0};
    }
    const signed char isColor = std::strcmp(strGet(word), "CMRK") == 0;
    strFree(word);
    signed char outside = -1;
    Image *im = mrkLoadAndRender(text.fp, isColor, type, 2, 2, kBlack, &outside);
    if (im == nullptr) return {kFailedAsDocumented, 0};
    const uint64_t h = hashOf(im) ^ static_cast<uint64_t>(outside);
    im_Free_(im, type);
    return {kSucceeded, h};
}
Try streamColourPath() { return streamRender(fx.colourText, IMAGE_COLOR); }
Try streamBinaryPath() { return streamRender(fx.plainText, IMAGE_BINARY); }

// Drawing onto a picture: a failure leaves it as it was.
Try ontoResult(int rc, Image *im, uint64_t untouched)
{
    const uint64_t h = hashOf(im);
    repaint(im);
    if (rc == 0) return {kSucceeded, h};
    if (rc != -1) return wrong("drawing onto a picture gave %d", rc);
    return h == untouched ? Try{kFailedAsDocumented, 0} : wrong("a failed drawing changed the picture");
}
Try ontoColourPath()
{
    const int rc = mrkRenderOnto(fx.colour, fx.colourPicture, 1.5f, 1.5f, nullptr, nullptr);
    return ontoResult(rc, fx.colourPicture, fx.colourUntouched);
}
Try ontoBinaryPath()
{
    const int rc = mrkRenderOnto(fx.plain, fx.binaryPicture, 1.5f, 1.5f, nullptr, nullptr);
    return ontoResult(rc, fx.binaryPicture, fx.binaryUntouched);
}

// The element lines of a stream onto a picture; the header is read first, as a caller does.
Try streamOntoPath()
{
    std::rewind(fx.colourText.fp);
    unsigned char isColor;
    float x, y, w, h;
    if (mrkReadHeader(fx.colourText.fp, &isColor, &x, &y, &w, &h, nullptr) != 0)
        return {kFailedAsDocumented, 0};
    const int rc = mrkRenderStreamOnto(fx.colourText.fp, static_cast<signed char>(isColor),
                                       fx.colourPicture, 1.5f, 1.5f, nullptr, nullptr);
    // What was drawn before a failure stays drawn: only the result is documented.
    if (rc == -1) {
        repaint(fx.colourPicture);
        return {kFailedAsDocumented, 0};
    }
    return ontoResult(rc, fx.colourPicture, fx.colourUntouched);
}

Try readResult(Image *im)
{
    if (im == nullptr) {
        return imReadError()[0] != '\0' ? Try{kFailedAsDocumented, 0}
                                        : wrong("a failed read gave no reason");
    }
    const uint64_t h = hashOf(im);
    im_Free_(im, im->header->type);
    return {kSucceeded, h};
}
Try pngPath()
{
    std::rewind(fx.png.fp);
    return readResult(imReadPngF(fx.png.fp, 0, kGrey));
}
Try pnmPath()
{
    std::rewind(fx.pnm.fp);
    return readResult(imReadPnmF(fx.pnm.fp, 0));
}

// Three threads asked for: under the cap the helpers cannot start, and the caller writes
// the same bytes alone.
Try pngWritePath()
{
    std::rewind(fx.pngOut.fp);
    if (imWritePngThreadsF(fx.widePicture, fx.pngOut.fp, 3) != 0) return {kFailedAsDocumented, 0};
    const long n = std::ftell(fx.pngOut.fp);
    uint64_t h = 14695981039346656037u; // FNV-1a
    for (long k = 0; k < n; k++)
        h = (h ^ static_cast<unsigned char>(fx.pngOutBytes[k])) * 1099511628211u;
    return {kSucceeded, h};
}

struct Path {
    const char *name;
    Try (*run)();
    void (*prepare)(); // before the cap; NULL for none
};

const Path kPaths[] = {
    {"list and node pool", listPath, nullptr},
    {"queue", queuePath, nullptr},
    {"vector", vectorPath, nullptr},
    {"string", stringPath, nullptr},
    {"point list and element", pointListPath, nullptr},
    {"load", loadPath, makeLists},
    {"render colour", renderColourPath, makeLists},
    {"render binary", renderBinaryPath, makeLists},
    {"streamed render, colour", streamColourPath, makeLists},
    {"streamed render, binary", streamBinaryPath, makeLists},
    {"render onto a colour picture", ontoColourPath, [] { makeLists(), makePictures(); }},
    {"render onto a binary picture", ontoBinaryPath, [] { makeLists(), makePictures(); }},
    {"stream onto a picture", streamOntoPath, [] { makeLists(), makePictures(); }},
    {"read a PNG", pngPath, makeFiles},
    {"read a PNM", pnmPath, makeFiles},
    {"write a PNG with three threads", pngWritePath, makeWide},
};

// ---- the heap, taken and given back ----

constexpr int kMaxBlocks = 1 << 16;
void *blocks[kMaxBlocks];
int blockCount = 0;

// Takes blocks of 1 MiB, then of half the size each time the heap refuses, down to 16
// bytes: afterwards no allocation succeeds.
void takeHeap()
{
    for (size_t size = size_t{1} << 20; size >= 16 && blockCount < kMaxBlocks;) {
        void *p = std::malloc(size);
        if (p == nullptr) {
            size /= 2;
            continue;
        }
        blocks[blockCount++] = p;
    }
}

// Gives back the smallest block still held (the last taken); false when none is left.
bool giveBackOne()
{
    if (blockCount == 0) return false;
    std::free(blocks[--blockCount]);
    return true;
}

// Child exit codes besides 0.
enum { kExitWrong = 3, kExitNeverFailed = 4, kExitNeverSucceeded = 5, kExitChanged = 6,
       kExitNoThread = 7 };

// The path under the cap, in the calling thread: an exit code.
int underTheCap(const Path &path)
{
    takeHeap();
    Try first{kFailedAsDocumented, 0};
    int tries = 0;
    for (;;) {
        first = path.run();
        tries++;
        if (first.outcome == kWrong) return kExitWrong;
        if (first.outcome == kSucceeded) break;
        if (!giveBackOne()) return kExitNeverSucceeded;
    }
    if (tries == 1) return kExitNeverFailed;
    while (giveBackOne()) {
    }
    const Try again = path.run();
    if (again.outcome != kSucceeded || again.result != first.result) return kExitChanged;
    return 0;
}

void *inThread(void *path)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(underTheCap(*static_cast<const Path *>(path))));
}

size_t addressSpace()
{
    unsigned long pages = 0;
    FILE *fp = std::fopen("/proc/self/statm", "r");
    if (fp != nullptr) {
        if (std::fscanf(fp, "%lu", &pages) != 1) pages = 0;
        std::fclose(fp);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The child: fixtures, the cap, then the path in this thread or a fresh one.
[[noreturn]] void child(const Path &path, bool freshThread)
{
    // One arena: memory given back by the thread that tries is the memory it takes.
    mallopt(M_ARENA_MAX, 1);
    if (path.prepare != nullptr) path.prepare();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 << 10);
    struct rlimit cap;
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = addressSpace() + (size_t{64} << 20);
    setrlimit(RLIMIT_AS, &cap);
    int code;
    if (freshThread) {
        pthread_t thread;
        void *result = nullptr;
        // The thread is made under the cap but before the heap is taken; a refusal here is
        // the C library's, not the library's.
        if (pthread_create(&thread, &attr, inThread, const_cast<Path *>(&path)) != 0) _exit(kExitNoThread);
        pthread_join(thread, &result);
        code = static_cast<int>(reinterpret_cast<intptr_t>(result));
    } else {
        code = underTheCap(path);
    }
    if (why[0] != '\0' && write(reportFd, why, std::strlen(why)) < 0) code = kExitWrong;
    _exit(code);
}

// Runs `path` in a child; "" when it passed, else what went wrong.
std::string runChild(const Path &path, bool freshThread)
{
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        reportFd = fds[1];
        child(path, freshThread);
    }
    close(fds[1]);
    std::string message;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 0: return "";
    case kExitWrong: return "wrong result under the cap: " + message;
    case kExitNeverFailed: return "succeeded at once: the cap took nothing from it";
    case kExitNeverSucceeded: return "still failing with all memory back";
    case kExitChanged: return "a later call gave another result";
    case kExitNoThread: return "skip";
    default: return "exit status " + std::to_string(WEXITSTATUS(status));
    }
}

void runAll(bool freshThread)
{
#ifdef POINTKIT_SANITIZED
    GTEST_SKIP() << "sanitizer runtimes reserve address space of their own";
#endif
    for (const Path &path : kPaths) {
        const std::string failure = runChild(path, freshThread);
        if (failure == "skip") {
            std::printf("%s: no thread could be made under the cap; skipped\n", path.name);
            continue;
        }
        EXPECT_EQ(failure, "") << path.name;
    }
}

TEST(FirstUse, EachPathInTheMainThread) { runAll(false); }

TEST(FirstUse, EachPathInAFreshThread) { runAll(true); }

} // namespace
