// Reading a point list for the commands, line by line so that a refusal can be told as
// "FILE:LINE: what is wrong" and a long read can show how far it got. The input reaches
// the library through a stream that hands it one line at a time; this stream knows the
// number and text of the line being read, and counts bytes and element lines.
#ifndef POINTKIT_TOOLS_LIST_READER_H
#define POINTKIT_TOOLS_LIST_READER_H

#include <chrono>
#include <cstdio>
#include <string>

#include "pointlist/mrk.h"
#include "strings/textbuf.h"

namespace cli {

class ListStream {
public:
    // Reads `source` (left open); `name` names it in messages. With `progress`, shows on
    // the standard error stream how many elements and what share of the input (when its
    // size is known) have been read, a few times a second, and clears that line at the end.
    ListStream(FILE *source, std::string name, bool progress);
    ~ListStream();
    ListStream(const ListStream &) = delete;
    ListStream &operator=(const ListStream &) = delete;

    // The stream to read from; NULL when it could not be made.
    FILE *stream() const { return fp_; }
    const std::string &name() const { return name_; }
    // The 1-based number of the line the reader stands in (after the last line once the
    // input has ended), and that line's text.
    long line() const;
    const std::string &lastLine() const { return text_; }
    // Bytes handed to the reader so far.
    long long bytes() const { return bytes_; }
    // Notes where the element lines start: the reader of a header stops within a line
    // (after its leading whitespace), and the element reader's pieces of that line count
    // from there.
    void markBody();
    // Where the element reader's pieces of the current line start.
    size_t pieceStart() const;
    // Removes the progress line, if one is shown.
    void endProgress();

private:
    static ssize_t read(void *cookie, char *buffer, size_t size);
    static int seek(void *cookie, off64_t *offset, int whence);
    ssize_t next(char *buffer, size_t size);
    void tick();

    FILE *source_;
    FILE *fp_ = nullptr;
    std::string name_;
    std::string text_;   // the current line
    size_t handed_ = 0;  // bytes of it handed out
    long lineNo_ = 0;
    long bodyLine_ = 0;      // the line, and the byte in it, where the element lines start
    size_t bodyColumn_ = 0;
    bool ended_ = false;
    long long bytes_ = 0;
    long long total_ = -1; // the input's size, when known
    long elements_ = 0;
    bool progress_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point last_{}; // of the last display: the first is at once
    char *getlineBuffer_ = nullptr;
    size_t getlineCapacity_ = 0;
};

struct ListHeader {
    unsigned char isColor = 0;
    float xbase = 0, ybase = 0, width = 0, height = 0;
    String comment = nullptr; // owned by the caller once read
};

// Reads the header of `in` as the library does; on failure sets `message` to
// "NAME:LINE: what is wrong" and returns false.
bool readListHeader(ListStream &in, ListHeader &header, std::string &message);

// After the element reader refused a line of `in`: "NAME:LINE: what is wrong".
std::string elementRefusal(const ListStream &in, bool isColor);

// Reads the element lines of `in` into a new list of `header`'s values, taking its
// comment; *fillLine is the line of the first fill, or 0. NULL with `message` set ("NAME:
// out of memory", or the refused line as elementRefusal tells it) when it cannot.
PointList readListElements(const ListStream &in, ListHeader &header, long *fillLine,
                           std::string &message);

} // namespace cli

#endif
