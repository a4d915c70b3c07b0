// Point lists to and from text, for tests.
#ifndef POINTKIT_TESTS_SUPPORT_LISTS_H
#define POINTKIT_TESTS_SUPPORT_LISTS_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pointlist/mrk.h"

// A list read from text in the point-list format (NULL, with a failure, when it does not load).
inline PointList listFrom(const std::string &text)
{
    FILE *fp = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    PointList mrk = mrkLoadF(fp);
    std::fclose(fp);
    EXPECT_NE(mrk, nullptr) << text;
    return mrk;
}

// The bytes mrkSaveF writes for `mrk`, which must save.
inline std::string savedText(PointList mrk)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    EXPECT_EQ(mrkSaveF(mrk, fp), 0);
    std::fclose(fp);
    std::string s(text, size);
    std::free(text);
    return s;
}

#endif
