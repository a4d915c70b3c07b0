// Console output that ends with same-run ratios. Benchmarks named "<workload>/<contender>"
// are grouped by workload; each contender's time is set against "<workload>/pointkit",
// using medians when the run has repetitions and CPU time throughout.
#ifndef POINTKIT_BENCH_RATIOS_H
#define POINTKIT_BENCH_RATIOS_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Passed to RunSpecifiedBenchmarks, as RATIO_BENCHMARK_MAIN does, it keeps one seconds figure per
// benchmark name in arrival order and prints the ratio table once all runs are in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Mean, stddev and other aggregates are dropped; only the median aggregate and plain
            // iteration runs are recorded.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            // Only the function name is used, so runs that differ by argument or thread count
            // share one entry.
            const std::string name = run.run_name.function_name;
            // Adjusted CPU time is per iteration in the run's time unit; for example 2.5 in
            // milliseconds divided by a multiplier of 1000 gives 0.0025 s.
            const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            record(name, seconds, median);
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\nCPU time relative to pointkit (medians where repeated; >1 means pointkit is faster):\n");
        for (size_t i = 0; i < times_.size(); i++) {
            const std::string group = groupOf(times_[i].first);
            const double base = baseOf(group);
            // Names without a slash and groups with no pointkit entry are skipped; the pointkit
            // row itself prints 1.00x.
            if (base <= 0 || group.empty()) continue;
            std::printf("  %-40s %9.4f s  %6.2fx\n", times_[i].first.c_str(), times_[i].second,
                        times_[i].second / base);
        }
    }

private:
    // A median replaces the single runs of the same name; without repetitions the last
    // run stands.
    void record(const std::string &name, double seconds, bool median)
    {
        for (auto &entry : times_) {
            if (entry.first != name) continue;
            // Once a median is in, later single runs of that name no longer overwrite it.
            if (median || !medians_.count(name)) entry.second = seconds;
            if (median) medians_.insert(name);
            return;
        }
        times_.emplace_back(name, seconds);
        if (median) medians_.insert(name);
    }

    static std::string groupOf(const std::string &name)
    {
        // For example "copy/pointkit" gives "copy"; a name without a slash gives the empty group.
        const size_t slash = name.find('/');
        return slash == std::string::npos ? std::string() : name.substr(0, slash);
    }

    double baseOf(const std::string &group) const
    {
        for (auto const &entry : times_)
            if (entry.first == group + "/pointkit") return entry.second;
        return 0;
    }

    // Insertion order here is the print order of Finalize.
    std::vector<std::pair<std::string, double>> times_;
    std::set<std::string> medians_;
};

#define RATIO_BENCHMARK_MAIN()                                      \
    int main(int argc, char **argv)                                 \
    {                                                               \
        benchmark::Initialize(&argc, argv);                         \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        RatioReporter reporter;                                     \
        benchmark::RunSpecifiedBenchmarks(&reporter);               \
        benchmark::Shutdown();                                      \
        return 0;                                                   \
    }

#endif
