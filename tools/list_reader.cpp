#include "list_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "cli_input.h"
#include "platform/magic.h"
#include "pointlist/mrk.h"
#include "pointlist/refusal_private.h"

namespace cli {
namespace {

// The element reader takes at most this many characters of a line at a time.
constexpr size_t kPiece = 299;

constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// Whether a line looks like an element line: neither blank nor a comment nor a header's
// magic word. Only counted for the progress display.
bool looksLikeElement(const char *p)
{
    while (*p == ' ' || *p == '\t' || *p == '\r') p++;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' ||
           c == 'p' || c == 'l' || c == 'e' || c == 'f';
}

// Feeds `piece` alone to the element reader; true when it reads or skips it.
bool pieceReads(const std::string &piece, unsigned char isColor)
{
    FILE *fp = fmemopen(const_cast<char *>(piece.data()), piece.size(), "r");
    if (fp == nullptr) return false;
    PointListElemRec elem{};
    unsigned char error = 0;
    (void)mrkGetElem(&elem, isColor, fp, &error);
    std::fclose(fp);
    return error == 0;
}

const char *const kHeaderNames[] = {"xbase", "ybase", "width", "height"};

} // namespace

ListStream::ListStream(FILE *source, std::string name, bool progress)
    : source_(source), name_(std::move(name)), progress_(progress)
{
    struct stat st;
    if (progress_ && fstat(fileno(source), &st) == 0 && S_ISREG(st.st_mode)) {
        const long at = std::ftell(source);
        total_ = static_cast<long long>(st.st_size) - (at > 0 ? at : 0);
    }
    cookie_io_functions_t io{&ListStream::read, nullptr, &ListStream::seek, nullptr};
    fp_ = fopencookie(this, "r", io);
}

ListStream::~ListStream()
{
    endProgress();
    if (fp_ != nullptr) std::fclose(fp_);
    std::free(getlineBuffer_);
}

long ListStream::line() const
{
    if (ended_) return lineNo_ + (text_.empty() || text_.back() == '\n' ? 1 : 0);
    return std::max(lineNo_, 1L);
}

// Only tells: the position of the stream, which ftell turns into the reader's own by
// taking off what it holds unread.
int ListStream::seek(void *cookie, off64_t *offset, int whence)
{
    if (whence != SEEK_CUR || *offset != 0) return -1;
    *offset = static_cast<ListStream *>(cookie)->bytes_;
    return 0;
}

void ListStream::markBody()
{
    bodyLine_ = lineNo_;
    bodyColumn_ = 0;
    const long at = fp_ == nullptr ? -1 : std::ftell(fp_);
    const long long lineStart = bytes_ - static_cast<long long>(text_.size());
    if (at >= lineStart && at <= bytes_) bodyColumn_ = static_cast<size_t>(at - lineStart);
}

size_t ListStream::pieceStart() const
{
    return lineNo_ == bodyLine_ ? bodyColumn_ : 0;
}

ssize_t ListStream::read(void *cookie, char *buffer, size_t size)
{
    return static_cast<ListStream *>(cookie)->next(buffer, size);
}

// Hands out the rest of the current line, or the next line, never more: the reader then
// stands in the last line handed out.
ssize_t ListStream::next(char *buffer, size_t size)
{
    if (handed_ == text_.size()) {
        if (ended_) return 0;
        const ssize_t n = getline(&getlineBuffer_, &getlineCapacity_, source_);
        if (n <= 0) {
            ended_ = true;
            return std::ferror(source_) ? -1 : 0;
        }
        text_.assign(getlineBuffer_, static_cast<size_t>(n));
        handed_ = 0;
        lineNo_++;
        bytes_ += n;
        if (looksLikeElement(text_.c_str())) elements_++;
        if (progress_ && (lineNo_ & 255) == 0) tick();
    }
    const size_t n = std::min(size, text_.size() - handed_);
    std::memcpy(buffer, text_.data() + handed_, n);
    handed_ += n;
    return static_cast<ssize_t>(n);
}

void ListStream::tick()
{
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < kProgressEvery) return;
    last_ = now;
    std::string text = "\rpointkit: " + name_ + ": " + std::to_string(elements_) + " elements";
    if (total_ > 0)
        text += ", " + std::to_string(std::min(100LL, bytes_ * 100 / total_)) + "%";
    text += "\033[K";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    shown_ = true;
}

void ListStream::endProgress()
{
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
}

bool readListHeader(ListStream &in, ListHeader &header, std::string &message)
{
    FILE *fp = in.stream();
    auto refuse = [&](const std::string &why, long line = -1) {
        message = in.name() + ":" + std::to_string(line < 0 ? in.line() : line) + ": " + why;
        return false;
    };
    if (fp == nullptr) return refuse("out of memory");
    std::string word;
    if (!readMagicWord(fp, word)) {
        if (in.bytes() == 0) return refuse("empty file: no header");
        if (word.empty()) return refuse("no header: the file must start with MRK or CMRK");
        return refuse("'" + word + "' is not a point-list header (expected MRK or CMRK)");
    }
    header.isColor = word == "CMRK";
    float values[4];
    long lines[4]; // where each number was read, to name its line
    for (int i = 0; i < 4; i++) {
        if (magicGetFloat(fp, &values[i]) != 0)
            return refuse(std::string("the header's ") + kHeaderNames[i] +
                          " is missing or not a number");
        lines[i] = in.line();
    }
    String comment = magicComment();
    if (magicCommentLost()) { // some of the comment could not be kept: nothing is written short
        strFree(comment);
        return refuse("out of memory reading the header's comment");
    }
    in.markBody();
    if (!(values[2] > 0) || !(values[3] > 0)) {
        strFree(comment);
        const int i = values[2] > 0 ? 3 : 2;
        return refuse(std::string("the header's ") + kHeaderNames[i] + " must be greater than 0",
                      lines[i]);
    }
    header.xbase = values[0];
    header.ybase = values[1];
    header.width = values[2];
    header.height = values[3];
    header.comment = comment;
    return true;
}

std::string elementRefusal(const ListStream &in, bool isColor)
{
    // A long line reaches the reader in pieces, each read as a line of its own.
    const std::string &text = in.lastLine();
    const unsigned char colour = isColor ? 1 : 0;
    std::string why = "the element could not be stored (out of memory)";
    for (size_t at = in.pieceStart(); at < text.size(); at += kPiece) {
        const std::string piece = text.substr(at, std::min(kPiece, text.size() - at));
        if (pieceReads(piece, colour)) continue;
        why = mrkpriv::whyElementRefused(piece, isColor);
        if (why.empty()) why = "the element could not be stored (out of memory)";
        if (text.size() - in.pieceStart() > kPiece)
            why += " (in a line longer than 299 characters, read in pieces)";
        break;
    }
    return in.name() + ":" + std::to_string(in.line()) + ": " + why;
}

PointList readListElements(const ListStream &in, ListHeader &header, long *fillLine,
                           std::string &message)
{
    PointList mrk = mrkNew(header.isColor, header.xbase, header.ybase, header.width,
                           header.height, header.comment);
    if (mrk == nullptr) strFree(header.comment);
    header.comment = nullptr; // the list's now, or freed
    if (mrk == nullptr) {
        message = in.name() + ": out of memory";
        return nullptr;
    }
    *fillLine = 0;
    unsigned char error = 0;
    PointListElem elem;
    while ((elem = mrkGetElem(nullptr, header.isColor, in.stream(), &error)) != nullptr) {
        if (elem->kind == ELEM_FILL && *fillLine == 0) *fillLine = in.line();
        // Appended through liAdd, which tells when no list node can be had (mrkAddElem does
        // not, and counting the list after each element would cost its length every time).
        if (liAdd(mrk->elems, elem) == NULLLISTNODE) {
            mrkFreeElem(elem);
            mrkFree(mrk);
            message = in.name() + ": out of memory";
            return nullptr;
        }
    }
    if (error == 0) return mrk;
    message = elementRefusal(in, header.isColor != 0);
    mrkFree(mrk);
    return nullptr;
}

} // namespace cli
