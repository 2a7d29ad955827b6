// Runs the registered benchmarks, then prints how each measured case compares
// with the reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    RecordingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                m_times[base_name(run.benchmark_name())] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return m_times; }

private:
    static std::string base_name(std::string name) {
        if (auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
        return name;
    }
    std::map<std::string, double> m_times;
};

// `pairs` holds (measured, reference) benchmark names.
inline int run_and_print_ratios(int argc, char** argv,
                                const std::vector<std::pair<std::string, std::string>>& pairs) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [measured, reference] : pairs) {
        auto m = reporter.times().find(measured);
        auto r = reporter.times().find(reference);
        if (m == reporter.times().end() || r == reporter.times().end() || r->second <= 0) continue;
        std::printf("ratio %s / %s = %.2f\n", measured.c_str(), reference.c_str(), m->second / r->second);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace qv::bench
