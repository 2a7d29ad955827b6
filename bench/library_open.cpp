// Opening a Claude Code transcript of 256 MB at the widest window (the
// whole file read line by line), beside `grep -c -F '"type":"user"'` over
// the same file in the same run. Prints the time ratio by the fastest and
// by the median of five runs, and the peak memory the openings added.
#include "library/open_chat.h"
#include "support/ratios.h"
#include "support/reference.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Builds one large synthetic transcript in a temporary folder, then times two readers over that
// same file: grep as a child process and read_transcript_tail inside this process. The file is
// made on the first call of transcript(), which main triggers before it takes its memory baseline,
// so neither the time nor the memory peak of making it counts. RunsReporter goes through the
// benchmark runs, and print_ratio picks the two sides out by function name. The exit code is 0
// only when that ratio could be printed.
constexpr std::uint64_t kTranscriptBytes = 256ULL * 1024 * 1024;
// Far above the 268,435,456 bytes of the file, so the window never cuts off its beginning.
constexpr std::uint64_t kWidestWindow = 1'024'000'000;
constexpr std::size_t kWanted = 40;
constexpr int kRuns = 5;

// Walks round the sentence from a start that depends on the seed, so neighbouring messages differ,
// and stops at exactly the asked length. The sentence holds only letters and spaces, which lets
// turn() paste the result between JSON quotes without escaping.
std::string filler(std::size_t length, int seed) {
    static const std::string words =
        "the opened chat shows only its newest messages and reads the rest of the transcript line by line ";
    std::string out;
    out.reserve(length);
    for (std::size_t i = static_cast<std::size_t>(seed) % words.size(); out.size() < length; i = (i + 1) % words.size())
        out.push_back(words[i]);
    return out;
}

// One exchange as Claude Code writes it: the question, an answer, a tool
// call and its long result, and the answer after it.
std::string turn(int n) {
    // Ends in a comma, so each of the five records can go straight on with its own fields.
    const std::string head = R"({"parentUuid":"7d1f0c9e-2b7a-4b8e-9f59-1d2f4c1b9a10","isSidechain":false,"userType":"external",)"
                             R"("cwd":"/home/ann/work/project","sessionId":"a3c9e7d2-5b1f-4f7e-8c6d-2e9b0a4d1c33",)"
                             R"("version":"2.0.14","gitBranch":"main",)";
    const std::string id = std::to_string(n);
    std::string out;
    // The grep pattern matches this record and the tool result below, so two of the five lines of
    // a turn are counted. The userType field in the head does not match it.
    out += head + R"("type":"user","message":{"role":"user","content":")" + filler(300, n) + R"("},"uuid":"u)" + id +
           R"(","timestamp":"2031-01-06T09:00:00.000Z"})" "\n";
    out += head + R"("type":"assistant","message":{"id":"msg_)" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" +
           filler(800, n + 1) + R"("}]},"uuid":"a)" + id + R"("})" "\n";
    out += head + R"("type":"assistant","message":{"id":"msg_)" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_)" +
           id + R"(","name":"Edit","input":{"file_path":"/home/ann/work/project/src/main.cpp","old_string":")" +
           filler(700, n + 2) + R"("}}]},"uuid":"b)" + id + R"("})" "\n";
    // The tool_use_id repeats the id of the tool call above, which pairs the result with its call.
    // Its 6,000 bytes are most of the 8,200 bytes of filler in a turn, so fewer than 33,000 turns
    // fill the file.
    out += head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + id +
           R"(","type":"tool_result","content":")" + filler(6000, n + 3) + R"("}]},"uuid":"r)" + id + R"("})" "\n";
    out += head + R"("type":"assistant","message":{"id":"msg_)" + id + R"(b","role":"assistant","model":"claude-sonnet-4-5",)"
           R"("content":[{"type":"text","text":")" + filler(400, n + 4) + R"("}]},"uuid":"c)" + id + R"("})" "\n";
    return out;
}

struct Transcript {
    fs::path root;
    fs::path file;

    Transcript() {
        // mkdtemp writes the chosen name into its argument, so this must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        file = root / "transcript.jsonl";
        std::ofstream out(file, std::ios::binary);
        std::uint64_t written = 0;
        for (int n = 0; written < kTranscriptBytes; ++n) {
            std::string text = turn(n);
            // Cuts the last turn so that the file has exactly the wanted size. The last line may
            // therefore stop in the middle of a record and lack its newline.
            if (written + text.size() > kTranscriptBytes) text.resize(kTranscriptBytes - written);
            out << text;
            written += text.size();
        }
    }
    ~Transcript() { fs::remove_all(root); }
};

Transcript& transcript() {
    static Transcript made;
    return made;
}

// On Linux ru_maxrss is the highest resident size so far, in kilobytes, and it never falls.
// RUSAGE_SELF leaves out child processes, so grep's own memory is not in it.
long peak_kilobytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void grep_reference(benchmark::State& state) {
    qv::bench::time_reference_program(state, {"grep", "-c", "-F", "\"type\":\"user\"", transcript().file.string()},
                                      (transcript().root / "count.txt").string());
}

void open_widest(benchmark::State& state) {
    for (auto _ : state) {
        auto page = qv::read_transcript_tail(transcript().file, kWanted, kWidestWindow);
        // An error and an empty page both stop the benchmark, since a failed opening could
        // otherwise pass for a very fast one.
        if (!page || page->messages.empty()) {
            state.SkipWithError("the transcript did not open");
            break;
        }
        // Keeps the compiler from dropping a result nobody reads. The page is also destroyed
        // inside the loop, so freeing it is part of the measured time.
        benchmark::DoNotOptimize(page);
    }
}

}  // namespace

// One iteration repeated five times gives five separate timings, from which a fastest and a median
// can be taken. Real time is needed because grep works in another process, whose processor time is
// not this thread's.
BENCHMARK(grep_reference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(open_widest)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::printf("transcript of %.0f MB\n", static_cast<double>(fs::file_size(transcript().file)) / (1024.0 * 1024.0));
    // Taken after the line above has made the transcript. As both readings are peaks, only growth
    // beyond the earlier peak shows: 120,000 before and 130,240 after prints 10.0 MB, and openings
    // that stay below it print 0.0.
    const long before = peak_kilobytes();
    qv::bench::RunsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const long after = peak_kilobytes();
    const bool printed = qv::bench::print_ratio(reporter, "open_widest", "grep_reference");
    std::printf("peak memory added by the openings: %.1f MB\n", static_cast<double>(after - before) / 1024.0);
    benchmark::Shutdown();
    return printed ? 0 : 1;
}
