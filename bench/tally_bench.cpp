// Tallying ten million values into 1,000 bins over [0, 1), a sixth of them outside the
// range, against a plain loop with the same clamping rule in the same program.
#include "containers/tally.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "ratios.h"

namespace {

constexpr size_t kCount = 10000000;
constexpr int kBins = 1000;

// -0.1 + 1.2 d, d uniform in [0, 1) with 53 random bits from two draws.
const std::vector<double> &values()
{
    static const std::vector<double> v = [] {
        std::mt19937 rng(49);
        std::vector<double> out(kCount);
        for (auto &x : out) {
            const uint32_t a = rng(), b = rng();
            const double d = (static_cast<double>(a >> 5) * 67108864.0 + static_cast<double>(b >> 6)) /
                             9007199254740992.0;
            x = -0.1 + 1.2 * d;
        }
        return out;
    }();
    return v;
}

// Bin totals of the plain loop, to check the tally against.
std::vector<double> plainTotals;

void plainLoop(double *bins, const std::vector<double> &v, double low, double high)
{
    for (double x : v) {
        if (x < low) bins[0] += 1.0;
        else if (x >= high) bins[kBins - 1] += 1.0;
        else bins[static_cast<int>((x - low) / (high - low) * kBins)] += 1.0;
    }
}

void Tally_pointkit(benchmark::State &state)
{
    const std::vector<double> &v = values();
    std::vector<double> totals;
    for (auto _ : state) {
        Tally h = hiNew(kBins, 0.0, 1.0);
        for (double x : v) hiAdd(h, x, 1.0);
        benchmark::DoNotOptimize(h->bins);
        totals.assign(h->bins, h->bins + kBins);
        hiFree(h);
    }
    if (!plainTotals.empty() && totals != plainTotals) state.SkipWithError("totals differ from the plain loop");
}

void Tally_plain_loop(benchmark::State &state)
{
    const std::vector<double> &v = values();
    // The bounds come from outside, as they would in a program: the compiler may not
    // fold them into the arithmetic.
    double low = 0.0, high = 1.0;
    benchmark::DoNotOptimize(low);
    benchmark::DoNotOptimize(high);
    for (auto _ : state) {
        double *bins = static_cast<double *>(std::calloc(kBins, sizeof *bins));
        plainLoop(bins, v, low, high);
        benchmark::DoNotOptimize(bins);
        plainTotals.assign(bins, bins + kBins);
        std::free(bins);
    }
}

} // namespace

// The plain loop runs first to leave its totals for the check.
BENCHMARK(Tally_plain_loop)->Name("Tally/plain_loop")->Unit(benchmark::kMillisecond);
BENCHMARK(Tally_pointkit)->Name("Tally/pointkit")->Unit(benchmark::kMillisecond);

RATIO_BENCHMARK_MAIN();
