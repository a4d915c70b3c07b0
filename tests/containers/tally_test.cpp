/*
 * Tests a histogram handle made by hiNew, filled by hiAdd and released by hiFree, reading its
 * nbins, low, high and bins fields directly. Values below low count in the first bin and values at
 * or above high in the last. Bins are half-open, weights add unchanged and NaN counts nowhere.
 * Broken preconditions end the process with a formatted report.
 */
#include "containers/tally.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;

// Copies the nbins counts into a vector so whole contents can be matched at once; the handle must
// be non-null and hold nbins bins.
std::vector<double> binsOf(Tally h) { return std::vector<double>(h->bins, h->bins + h->nbins); }

TEST(Tally, NewTallyIsEmpty) {
    Tally h = hiNew(5, -1.0, 4.0);
    ASSERT_NE(h, NULLTALLY);
    EXPECT_EQ(h->nbins, 5);
    EXPECT_EQ(h->low, -1.0);
    EXPECT_EQ(h->high, 4.0);
    EXPECT_THAT(binsOf(h), ElementsAre(0, 0, 0, 0, 0));
    hiFree(h);
}

TEST(Tally, NoBinsIsRefused) {
    EXPECT_EQ(hiNew(0, 0.0, 1.0), NULLTALLY);
    EXPECT_EQ(hiNew(-3, 0.0, 1.0), NULLTALLY);
}

TEST(Tally, EachValueLandsInItsBin) {
    // With 4 bins over [0, 1) each bin is 0.25 wide: 0.49 scales to 1.96, so bin 1, and 0.5 scales
    // to exactly 2.0, so bin 2.
    struct Case { double value; int bin; } const cases[] = {
        {-3.0, 0},              // below the range: first bin
        {0.0, 0}, {0.49, 1},
        {0.5, 2},               // bins are half-open
        {0.99, 3},
        {1.0, 3}, {7.0, 3},     // at or above high: last bin
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), 3},
    };
    for (auto const &c : cases) {
        // A fresh tally per case, so exactly one bin holds 1 and the rest stay 0.
        Tally h = hiNew(4, 0.0, 1.0);
        hiAdd(h, c.value, 1.0);
        std::vector<double> expected(4, 0.0);
        expected[c.bin] = 1.0;
        EXPECT_EQ(binsOf(h), expected) << "value " << c.value;
        hiFree(h);
    }
}

TEST(Tally, WeightsAddAsTheyAre) {
    Tally h = hiNew(4, 0.0, 1.0);
    for (double v : {-3.0, 0.0, 0.49, 0.5, 0.99, 1.0, 7.0}) hiAdd(h, v, 1.0);
    // -3.0 and 0.0 give bin 0 a 2, 0.49 and 0.5 take bins 1 and 2, and 0.99, 1.0 and 7.0 give the
    // last bin a 3.
    EXPECT_THAT(binsOf(h), ElementsAre(2, 1, 1, 3));
    hiAdd(h, 0.3, -0.25);   // negative and fractional
    hiAdd(h, 0.3, 0.5);
    // Both weights land in bin 1: 1 - 0.25 + 0.5 = 1.25.
    EXPECT_THAT(binsOf(h), ElementsAre(2, 1.25, 1, 3));
    hiFree(h);
}

TEST(Tally, EmptyRangeSplitsAtTheBound) {
    Tally h = hiNew(3, 2.0, 2.0);
    for (double v : {1.9, 2.0, 2.1, 50.0}) hiAdd(h, v, 1.0);
    // With low equal to high, 1.9 falls below and counts first, while 2.0, 2.1 and 50.0 are at or
    // above high and count last.
    EXPECT_THAT(binsOf(h), ElementsAre(1, 0, 3));
    hiFree(h);
}

// Rounding can scale a value just below `high` up to nbins; it belongs to the last bin.
TEST(Tally, JustBelowHighStaysInLastBin) {
    struct Case { int nbins; double low, high; } const cases[] = {
        {3, -0.69, 0.5}, {3, -2.73, -0.1}, {1, -0.7, -0.1}, {4, 0.0, 1.0},
    };
    for (auto const &c : cases) {
        Tally h = hiNew(c.nbins, c.low, c.high);
        // nextafter gives the largest double below high, the value most likely to round up to
        // index nbins.
        hiAdd(h, std::nextafter(c.high, c.low), 1.0);
        EXPECT_EQ(h->bins[c.nbins - 1], 1.0) << c.low << " .. " << c.high;
        hiFree(h);
    }
}

TEST(Tally, NaNGoesToNoBin) {
    Tally h = hiNew(4, 0.0, 1.0);
    hiAdd(h, std::nan(""), 1.0);
    EXPECT_THAT(binsOf(h), ElementsAre(0, 0, 0, 0));
    hiFree(h);
}

// With an infinite range the scaled position of a finite value is NaN: it counts in the
// first bin rather than at a meaningless index.
TEST(Tally, InfiniteRangeKeepsIndexInside) {
    const double inf = std::numeric_limits<double>::infinity();
    Tally h = hiNew(4, -inf, inf);
    for (double v : {-1e300, 0.0, 1e300, inf}) hiAdd(h, v, 1.0);
    // The three finite values all scale to NaN and count in bin 0, while inf is at or above high
    // and counts in the last bin.
    EXPECT_THAT(binsOf(h), ElementsAre(3, 0, 0, 1));
    hiFree(h);
}

void expectReport(void (*run)(), const char *text)
{
    // The call runs in a death-test child; the trailing newline makes the whole failed condition
    // match, not just a prefix of it.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                testing::HasSubstr(std::string("Assert failure:   ") + text + "\n"))
        << text;
}

TEST(TallyDeath, BrokenContracts) {
    // Damaged tallies are real ones with fields overwritten afterwards; a NaN bound fails the low
    // <= high comparison either way round.
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { hiNew(4, 1.0, 0.0); }, "!(low <= high)"},
        {[] { hiNew(4, std::nan(""), 1.0); }, "!(low <= high)"},
        {[] { hiNew(4, 0.0, std::nan("")); }, "!(low <= high)"},
        {[] { hiAdd(nullptr, 0.0, 1.0); }, "!(h != NULLTALLY)"},
        // Both damaged: the bin count is tested first.
        {[] { Tally h = hiNew(4, 0, 1); h->nbins = 0; h->bins = nullptr; hiAdd(h, 0.5, 1.0); },
         "!(h->nbins > 0)"},
        {[] { Tally h = hiNew(4, 0, 1); h->bins = nullptr; hiAdd(h, 0.5, 1.0); },
         "!(h->bins != (double *)NULL)"},
        {[] { hiFree(nullptr); }, "!(h != NULLTALLY)"},
        {[] { Tally h = hiNew(4, 0, 1); h->bins = nullptr; hiFree(h); },
         "!(h->bins != (double *)NULL)"},
    };
    for (auto const &c : cases) expectReport(c.run, c.text);
}

TEST(TallyDeath, ReportNamesLineFileAndModule) {
    // MatchesRegex must match all of stderr: a blank line, the failure, two lines indented by 18
    // spaces naming the line, the file and an RCS entry, then a blank line.
    EXPECT_EXIT(hiAdd(nullptr, 0.0, 1.0), testing::ExitedWithCode(1),
                testing::MatchesRegex("\nAssert failure:   !\\(h != NULLTALLY\\)\n"
                                      " {18}In line [0-9]+ of tally\\.cpp\n"
                                      " {18}RCS: .*tally.*\n\n"));
}

} // namespace
