// hiAdd against the rule written out plainly (NaN nowhere, below `low` to the first bin, at
// or above `high` to the last, otherwise the truncated scaled position kept inside), on
// seeded random and hand-picked values over ranges with awkward ends: every bin must match
// to the bit.
#include "containers/tally.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

void plainAdd(std::vector<double> &bins, double low, double high, double value, double weight)
{
    const int nbins = static_cast<int>(bins.size());
    if (std::isnan(value)) return;
    if (value < low) { bins[0] += weight; return; }
    if (value >= high) { bins[nbins - 1] += weight; return; }
    const double scaled = (value - low) / (high - low) * static_cast<double>(static_cast<unsigned>(nbins));
    int bin = 0;
    if (!(scaled >= 0.0)) bin = 0;
    else if (scaled >= static_cast<double>(nbins)) bin = nbins - 1;
    else bin = static_cast<int>(scaled);
    bins[bin] += weight;
}

double fromBits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Values around and inside [low, high): its ends and their neighbours, signed zeros,
// infinities, NaN, extremes, uniform draws a fifth of the span beyond each end, and raw bit
// patterns (any double at all).
std::vector<double> valuesFor(double low, double high, uint32_t seed)
{
    std::vector<double> v = {0.0, -0.0, kInf, -kInf, std::nan(""), low, high,
                             std::nextafter(low, -kInf), std::nextafter(low, kInf),
                             std::nextafter(high, -kInf), std::nextafter(high, kInf),
                             std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min()};
    std::mt19937_64 rng(seed);
    const double span = std::isfinite(high - low) ? high - low : 1e300;
    const double from = std::isfinite(low) ? low : -1e300, to = std::isfinite(high) ? high : 1e300;
    std::uniform_real_distribution<double> near(from - span / 5, to + span / 5);
    for (int i = 0; i < 20000; i++) v.push_back(near(rng));
    for (int i = 0; i < 2000; i++) v.push_back(fromBits(rng()));
    return v;
}

TEST(TallyEquivalence, BinsMatchThePlainRuleToTheBit) {
    struct Case { int nbins; double low, high; } const cases[] = {
        {1000, 0.0, 1.0}, {4, 0.0, 1.0}, {3, -0.69, 0.5}, {3, -2.73, -0.1}, {1, -0.7, -0.1},
        {3, 2.0, 2.0},                                  // empty range
        {4, -kInf, kInf}, {5, -kInf, 0.0}, {5, 0.0, kInf}, {2, kInf, kInf},
        {7, -1e308, 1e308},                             // the span overflows
        {10, 1e-310, 2e-310},                           // subnormal ends
        {1 << 20, -3.0, 5.0}, {9, 1e15, 1e15 + 3},
    };
    uint32_t seed = 5;
    for (auto const &c : cases) {
        Tally h = hiNew(c.nbins, c.low, c.high);
        ASSERT_NE(h, NULLTALLY);
        std::vector<double> expected(static_cast<size_t>(c.nbins), 0.0);
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> weights(-2.0, 3.0);
        for (double value : valuesFor(c.low, c.high, seed++)) {
            const double weight = rng() % 4 == 0 ? weights(rng) : 1.0;
            hiAdd(h, value, weight);
            plainAdd(expected, c.low, c.high, value, weight);
        }
        EXPECT_EQ(std::memcmp(h->bins, expected.data(), expected.size() * sizeof(double)), 0)
            << c.nbins << " bins over " << c.low << " .. " << c.high;
        hiFree(h);
    }
}

// The record is public: a caller may turn the range round after creation. Every value is
// then below `low` or at or above `high`, and the comparisons say which.
TEST(TallyEquivalence, RangeTurnedRoundInTheRecord) {
    Tally h = hiNew(4, 0.0, 1.0);
    h->low = 1.0;
    h->high = 0.0;
    std::vector<double> expected(4, 0.0);
    for (double value : valuesFor(1.0, 0.0, 99)) {
        hiAdd(h, value, 1.0);
        plainAdd(expected, 1.0, 0.0, value, 1.0);
    }
    EXPECT_EQ(std::vector<double>(h->bins, h->bins + 4), expected);
    hiFree(h);
}

} // namespace
