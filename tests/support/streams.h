// Streams for tests that read text.
#ifndef POINTKIT_TESTS_SUPPORT_STREAMS_H
#define POINTKIT_TESTS_SUPPORT_STREAMS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// A stream positioned at the start of `text` (which may hold NUL bytes); the caller
// closes it.
inline FILE *streamOf(const std::string &text)
{
    FILE *fp = std::tmpfile();
    EXPECT_NE(fp, nullptr);
    std::fwrite(text.data(), 1, text.size(), fp);
    std::rewind(fp);
    return fp;
}

#endif
