/*
 * Tests the two-word unsigned counter through its C functions, each checked against a table of
 * cases: increment with carry from the low word into the high word, reset to zero, comparison,
 * equality and copy. Counters are brace-initialised as {low, high}. The death tests pass null
 * pointers and expect the process to exit with code 1 after printing the failed assertion.
 */
#include "containers/counter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// The largest value of one 32-bit word, where the carry and the wrap happen.
const uint32_t kMax = UINT32_MAX;

TEST(Counter, InitAndIncrementCarryIntoHighWord) {
    // Each case increments `before` once; e.g. {kMax, 0} wraps low to 0 and carries, giving {0,
    // 1}.
    struct Case { Counter before, after; } const cases[] = {
        {{0, 0}, {1, 0}},
        {{kMax, 0}, {0, 1}},        // the low word wraps into the high word
        {{kMax - 1, 7}, {kMax, 7}},
        {{kMax, kMax}, {0, 0}},     // the high word wraps silently
    };
    for (auto const &c : cases) {
        Counter x = c.before;
        EXPECT_EQ(coInc(&x), &x);
        EXPECT_EQ(x.low, c.after.low);
        EXPECT_EQ(x.high, c.after.high);
    }
    // coInit zeroes both words of a nonzero counter and returns its argument.
    Counter x = {5, 9};
    EXPECT_EQ(coInit(&x), &x);
    EXPECT_EQ(x.low, 0u);
    EXPECT_EQ(x.high, 0u);
}

TEST(Counter, CompareHighWordFirst) {
    // The high words decide first: {0, 1} beats {kMax, 0} because 1 > 0, even though its low word
    // 0 is below kMax.
    struct Case { Counter a, b; int gt, eq; } const cases[] = {
        {{0, 1}, {kMax, 0}, 1, 0},  // a higher high word wins over any low word
        {{kMax, 0}, {0, 1}, 0, 0},
        {{3, 2}, {3, 2}, 0, 1},     // equal: not greater
        {{4, 2}, {3, 2}, 1, 0},     // equal high words: the low words decide
        {{3, 2}, {4, 2}, 0, 0},
        {{kMax, kMax}, {0, 0}, 1, 0}, // words compare unsigned
        {{0, 0}, {0, 0}, 0, 1},
    };
    for (auto const &c : cases) {
        EXPECT_EQ(coGT(&c.a, &c.b), c.gt) << c.a.high << ":" << c.a.low << " vs " << c.b.high << ":" << c.b.low;
        EXPECT_EQ(coEQ(&c.a, &c.b), c.eq) << c.a.high << ":" << c.a.low << " vs " << c.b.high << ":" << c.b.low;
    }
    Counter self = {12, 34};
    EXPECT_EQ(coEQ(&self, &self), 1);
    EXPECT_EQ(coGT(&self, &self), 0);
}

TEST(Counter, CopyMakesEqual) {
    // s is high 3, low kMax; incrementing d afterwards carries it to high 4 while s keeps kMax.
    Counter s = {kMax, 3}, d = {1, 1};
    EXPECT_EQ(coCopy(&d, &s), &d);
    EXPECT_EQ(coEQ(&d, &s), 1);
    coInc(&d);                       // the copy is independent of its source
    EXPECT_EQ(s.low, kMax);
    EXPECT_EQ(d.low, 0u);
    EXPECT_EQ(d.high, 4u);
}

TEST(CounterDeath, NullCounters) {
    // Static, so that the capture-free lambdas, which convert to plain function pointers, can
    // still reach it.
    static Counter c;
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { coInit(nullptr); }, "!(c != (Counter *)NULL)"},
        {[] { coInc(nullptr); }, "!(c != (Counter *)NULL)"},
        {[] { coGT(nullptr, &c); }, "!(c1 != (Counter *)NULL)"},
        {[] { coGT(&c, nullptr); }, "!(c2 != (Counter *)NULL)"},
        {[] { coEQ(nullptr, nullptr); }, "!(c1 != (Counter *)NULL)"},
        {[] { coEQ(&c, nullptr); }, "!(c2 != (Counter *)NULL)"},
        {[] { coCopy(nullptr, nullptr); }, "!(d != (Counter *)NULL)"},
        {[] { coCopy(&c, nullptr); }, "!(s != (Counter *)NULL)"},
    };
    for (auto const &k : cases)
        EXPECT_EXIT(k.run(), testing::ExitedWithCode(1),
                    testing::HasSubstr(std::string("Assert failure:   ") + k.text + "\n"))
            << k.text;
}

// The report starts with a newline, then gives the condition, then lines indented 18 spaces naming
// the line and counter.cpp and an RCS line, then ends with a blank line.
TEST(CounterDeath, ReportNamesLineFileAndModule) {
    EXPECT_EXIT(coInc(nullptr), testing::ExitedWithCode(1),
                testing::MatchesRegex("\nAssert failure:   !\\(c != \\(Counter \\*\\)NULL\\)\n"
                                      " {18}In line [0-9]+ of counter\\.cpp\n"
                                      " {18}RCS: .*counter.*\n\n"));
}

} // namespace
