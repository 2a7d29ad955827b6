// dev_output_scan fed 50,000 coloured lines of a dev server's output before
// the line with its local address, one line at a time as the server prints
// them, beside `grep -E` of the same address pattern over the same output
// written to a file.
#include "browser/dev_server.h"
#include "support/ratios.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kLinesBefore = 50'000;

// Made on the first call and kept, so the scan and the file written for grep hold the same 50,001
// lines in the same order.
std::vector<std::string>& output_lines() {
    static std::vector<std::string> lines = [] {
        std::vector<std::string> made;
        made.reserve(kLinesBefore + 1);
        // The panel number repeats after 97 lines: i = 100 gives the time "100:00" and Panel3.tsx.
        for (int i = 0; i < kLinesBefore; ++i)
            made.push_back("\x1b[2m" + std::to_string(i) + ":00\x1b[22m \x1b[36m[vite]\x1b[39m \x1b[32mhmr update\x1b[39m "
                           "\x1b[2m/src/components/Panel" + std::to_string(i % 97) + ".tsx\x1b[22m");
        made.push_back("  \x1b[32m\xe2\x9e\x9c\x1b[39m  \x1b[1mLocal\x1b[22m:   \x1b[36mhttp://localhost:5173/\x1b[39m");
        return made;
    }();
    return lines;
}

struct OutputFile {
    fs::path path;
    OutputFile() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        path = fs::path(::mkdtemp(pattern)) / "output.txt";
        std::ofstream out(path, std::ios::binary);
        for (const auto& line : output_lines()) out << line << '\n';
    }
    // The path names the file, so its parent, the folder from mkdtemp, is what has to go.
    ~OutputFile() { fs::remove_all(path.parent_path()); }
};

OutputFile& output_file() {
    static OutputFile made;
    return made;
}

void dev_output_scan_lines(benchmark::State& state) {
    const auto& lines = output_lines();
    for (auto _ : state) {
        // Each iteration starts from a fresh scan, so nothing found or gathered in the one before
        // shortens the next.
        qv::DevScan scan;
        const auto now = std::chrono::steady_clock::now();
        bool found = false;
        for (const auto& line : lines) {
            qv::DevScanStep step = qv::dev_output_scan(scan, line, true, now);
            if (step.address) {
                found = true;
                scan.opened->store(true);
            }
        }
        // A scan that missed the address must not pass as a timing.
        if (!found) state.SkipWithError("the address was not found");
        benchmark::DoNotOptimize(scan.output.data());
    }
}

void grep_reference(benchmark::State& state) {
    // The path is asked for here, before the timed loop, so writing the file is not counted. With
    // -m1 grep stops at its first match, which stands in the last line, so it still reads the
    // whole file.
    const std::string command = "grep -E -m1 -o 'https?://(localhost|127\\.0\\.0\\.1|\\[::1\\]):[0-9]{2,5}' '" +
                                output_file().path.string() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) == -1) state.SkipWithError("grep did not start");
}

}  // namespace

int main(int argc, char** argv) {
    // Real time is needed because grep works in a child process, whose processor time is not
    // counted as this one's.
    benchmark::RegisterBenchmark("dev_output_scan_lines", dev_output_scan_lines)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("grep_reference", grep_reference)->Unit(benchmark::kMillisecond)->UseRealTime();
    return qv::bench::run_and_print_ratios(argc, argv, {{"dev_output_scan_lines", "grep_reference"}});
}
