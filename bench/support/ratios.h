// Runs the registered benchmarks, then prints how each measured case compares
// with the reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The real time of every repetition, by benchmark name, for cases run with
// Repetitions: the fastest and the median of them.
class RunsReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                std::string name = run.benchmark_name();
                name.resize(name.find('/'));
                m_times[name].push_back(run.GetAdjustedRealTime());
            }
        ConsoleReporter::ReportRuns(runs);
    }
    double fastest(const std::string& name) const { return *std::min_element(at(name).begin(), at(name).end()); }
    double median(const std::string& name) const {
        auto times = at(name);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
    bool has(const std::string& name) const { return m_times.contains(name); }

    // "ratio {measured} / {reference} = {fastest} fastest, {median} median".
    void print_ratio(const std::string& measured, const std::string& reference) const {
        if (!has(measured) || !has(reference)) return;
        std::printf("ratio %s / %s = %.3f fastest, %.3f median\n", measured.c_str(), reference.c_str(),
                    fastest(measured) / fastest(reference), median(measured) / median(reference));
    }

private:
    const std::vector<double>& at(const std::string& name) const { return m_times.at(name); }
    std::map<std::string, std::vector<double>> m_times;
};

}  // namespace qv::bench
