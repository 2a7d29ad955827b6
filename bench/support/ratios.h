// Runs the registered benchmarks, each repeated (five times unless a bench
// or the command line says otherwise), then prints how each measured case
// compares with the reference measured in the same run: the ratio of the
// fastest runs and of the medians. A reference that did not run fails the
// bench with the reason, so that a missing ratio never goes unnoticed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv::bench {

inline constexpr int kRepetitions = 5;

// The real time of every repetition, by benchmark name (the part before the
// first '/'), and why a benchmark did not run. The console shows each
// benchmark's aggregates when it was repeated.
class RunsReporter : public benchmark::ConsoleReporter {
public:
    RunsReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const auto& run : runs) {
            const std::string name = base_name(run.benchmark_name());
            if (run.error_occurred) m_errors[name] = run.error_message;
            else if (run.run_type == Run::RT_Iteration) m_times[name].push_back(run.GetAdjustedRealTime());
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1 || run.error_occurred) shown.push_back(run);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }

    bool has(const std::string& name) const { return m_times.contains(name); }
    double fastest(const std::string& name) const {
        const auto& times = m_times.at(name);
        return *std::min_element(times.begin(), times.end());
    }
    double median(const std::string& name) const {
        auto times = m_times.at(name);
        std::sort(times.begin(), times.end());
        return times[times.size() / 2];
    }
    std::size_t runs(const std::string& name) const { return has(name) ? m_times.at(name).size() : 0; }
    // Why `name` has no time: its own error, or that it was never run.
    std::string missing_reason(const std::string& name) const {
        auto found = m_errors.find(name);
        return found != m_errors.end() ? found->second : "it was not run";
    }

private:
    static std::string base_name(std::string name) {
        if (auto slash = name.find('/'); slash != std::string::npos) name.resize(slash);
        return name;
    }
    std::map<std::string, std::vector<double>> m_times;
    std::map<std::string, std::string> m_errors;
};

// Google Benchmark's flags with our number of repetitions put first, so
// that one given on the command line still wins.
class BenchArguments {
public:
    BenchArguments(int argc, char** argv) {
        m_repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
        m_pointers.push_back(argv[0]);
        m_pointers.push_back(m_repetitions.data());
        for (int i = 1; i < argc; ++i) m_pointers.push_back(argv[i]);
        m_pointers.push_back(nullptr);
        m_count = static_cast<int>(m_pointers.size()) - 1;
    }
    int& argc() { return m_count; }
    char** argv() { return m_pointers.data(); }

private:
    std::string m_repetitions;
    std::vector<char*> m_pointers;
    int m_count = 0;
};

// Prints "ratio A / B = x fastest, y median"; false, with the reason, when
// either side has no time.
inline bool print_ratio(const RunsReporter& reporter, const std::string& measured, const std::string& reference) {
    for (const auto* name : {&measured, &reference})
        if (!reporter.has(*name)) {
            std::printf("no ratio %s / %s: %s did not run: %s\n", measured.c_str(), reference.c_str(), name->c_str(),
                        reporter.missing_reason(*name).c_str());
            return false;
        }
    std::printf("ratio %s / %s = %.2f fastest, %.2f median (%zu runs)\n", measured.c_str(), reference.c_str(),
                reporter.fastest(measured) / reporter.fastest(reference),
                reporter.median(measured) / reporter.median(reference),
                std::min(reporter.runs(measured), reporter.runs(reference)));
    return true;
}

// `pairs` holds (measured, reference) benchmark names. Returns the exit
// code: 1 when any ratio could not be given.
inline int run_and_print_ratios(int argc, char** argv,
                                const std::vector<std::pair<std::string, std::string>>& pairs,
                                RunsReporter* reporter_out = nullptr) {
    BenchArguments arguments(argc, argv);
    benchmark::Initialize(&arguments.argc(), arguments.argv());
    RunsReporter own;
    RunsReporter& reporter = reporter_out ? *reporter_out : own;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bool all = true;
    for (const auto& [measured, reference] : pairs) all = print_ratio(reporter, measured, reference) && all;
    benchmark::Shutdown();
    return all ? 0 : 1;
}

// Fails the bench at once with `sentence` when a reference it needs is
// missing; the bench prints no ratio then.
[[noreturn]] inline void fail_without_reference(const char* bench, const std::string& sentence) {
    std::fprintf(stderr, "%s: %s\n", bench, sentence.c_str());
    std::exit(1);
}

}  // namespace qv::bench
