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
#include <thread>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The bin of a value that is not NaN, by the rule as it reads.
int plainBin(int nbins, double low, double high, double value)
{
    if (value < low) return 0;
    if (value >= high) return nbins - 1;
    const double scaled = (value - low) / (high - low) * static_cast<double>(static_cast<unsigned>(nbins));
    if (!(scaled >= 0.0)) return 0;
    if (scaled >= static_cast<double>(nbins)) return nbins - 1;
    return static_cast<int>(scaled);
}

void plainAdd(std::vector<double> &bins, double low, double high, double value, double weight)
{
    if (std::isnan(value)) return;
    bins[static_cast<size_t>(plainBin(static_cast<int>(bins.size()), low, high, value))] += weight;
}

double fromBits(uint64_t bits)
{
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// Doubles other than NaN in their order as integers (both zeros at 0), and back.
int64_t keyOf(double x)
{
    int64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits < 0 ? -(bits & INT64_MAX) : bits;
}

double ofKey(int64_t key)
{
    const uint64_t sign = uint64_t{1} << 63;
    return key < 0 ? fromBits(static_cast<uint64_t>(-key) | sign) : fromBits(static_cast<uint64_t>(key));
}

// The least value that the plain rule puts in bin `k` or above (k >= 1), by bisection
// over the ordered doubles between `low` (bin 0) and `high` (the last bin).
double edgeOf(int nbins, double low, double high, int k)
{
    int64_t below = keyOf(low), above = keyOf(high);
    // The distance can exceed INT64_MAX; as unsigned it is exact.
    auto distance = [&] { return static_cast<uint64_t>(above) - static_cast<uint64_t>(below); };
    while (distance() > 1) {
        const int64_t middle = below + static_cast<int64_t>(distance() / 2);
        if (plainBin(nbins, low, high, ofKey(middle)) >= k) above = middle;
        else below = middle;
    }
    return ofKey(above);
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

// Every bin edge, exactly: the least value of each bin found by bisection, the three
// doubles on either side of it, and the edge as low + k * width with its neighbours. The
// positions these give lie within a rounding of a whole number, where an estimate of the
// bin is least sure.
TEST(TallyEquivalence, ValuesAtEveryBinEdge) {
    struct Case { int nbins; double low, high; } const cases[] = {
        {1000, 0.0, 1.0}, {7, -0.69, 0.5}, {3, -2.73, -0.1}, {10, 0.1, 0.7}, {1000, -1e10, 1e-5},
        {10, 1e-310, 2e-310}, {9, 1e15, 1e15 + 3}, {12, -1e300, 1e300}, {1 << 20, -3.0, 5.0},
        {2, 0.0, 5e-324 * 4}, {1000, -0.0, 1e-300}, {65536, 1.0, 1.0 + 65536 * 0x1p-52},
    };
    for (auto const &c : cases) {
        Tally h = hiNew(c.nbins, c.low, c.high);
        ASSERT_NE(h, NULLTALLY);
        std::vector<double> expected(static_cast<size_t>(c.nbins), 0.0);
        const int stride = c.nbins > 5000 ? 997 : 1;
        double weight = 1.0;
        for (int k = 1; k < c.nbins; k += stride) {
            const double edges[] = {edgeOf(c.nbins, c.low, c.high, k),
                                    c.low + k * ((c.high - c.low) / c.nbins)};
            for (double edge : edges) {
                double up = edge, down = edge;
                for (int step = 0; step < 4; step++) {
                    for (double value : {up, down}) {
                        hiAdd(h, value, weight);
                        plainAdd(expected, c.low, c.high, value, weight);
                    }
                    up = std::nextafter(up, kInf);
                    down = std::nextafter(down, -kInf);
                }
                weight += 1.0; // each edge adds its own weight, so a value in the wrong bin shows
            }
        }
        EXPECT_EQ(std::memcmp(h->bins, expected.data(), expected.size() * sizeof(double)), 0)
            << c.nbins << " bins over " << c.low << " .. " << c.high;
        hiFree(h);
    }
}

// Tallies over different ranges used in turn, and on other threads at the same time: each
// must keep its own bins exactly.
TEST(TallyEquivalence, TalliesTakenInTurnAndOnThreads) {
    struct Case { int nbins; double low, high; } const cases[] = {
        {1000, 0.0, 1.0}, {999, 0.0, 1.0}, {1000, 0.0, 0.999}, {3, 2.0, 2.0}, {5, -0.5, 0.25},
    };
    auto run = [&](uint32_t seed, bool *same) {
        std::vector<Tally> tallies;
        std::vector<std::vector<double>> expected;
        for (auto const &c : cases) {
            tallies.push_back(hiNew(c.nbins, c.low, c.high));
            expected.emplace_back(static_cast<size_t>(c.nbins), 0.0);
        }
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> values(-0.2, 1.2);
        for (int i = 0; i < 100000; i++) {
            const size_t t = rng() % tallies.size();
            const double value = values(rng);
            hiAdd(tallies[t], value, 1.0);
            plainAdd(expected[t], cases[t].low, cases[t].high, value, 1.0);
        }
        *same = true;
        for (size_t t = 0; t < tallies.size(); t++) {
            const size_t bytes = expected[t].size() * sizeof(double);
            *same = *same && std::memcmp(tallies[t]->bins, expected[t].data(), bytes) == 0;
            hiFree(tallies[t]);
        }
    };
    bool same[3] = {false, false, false};
    std::thread first(run, 1u, &same[0]), second(run, 2u, &same[1]);
    run(3u, &same[2]);
    first.join();
    second.join();
    EXPECT_TRUE(same[0] && same[1] && same[2]);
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
