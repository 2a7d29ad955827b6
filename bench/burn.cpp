// The usage scan over a generated home of about 1 GB of agent logs (Claude
// Code transcripts, Codex session logs, transcripts of Google's agent tool),
// beside `wc -l` reading the same files in the same run. The first scan
// starts with no cache; the second scans follow a first one, with nothing
// changed, then with one log grown by a few lines. Prints the ratio of each
// scan to `wc -l`, by the fastest and by the median of five runs.
#include "library/burn.h"
#include "support/ratios.h"
#include "support/reference.h"
#include "util/time.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each size is a floor, not an exact length: a log ends after the first turn that reaches it.
// Together they give 150 x 4 MB + 250 x 1.2 MB + 100 x 1 MB = 1 GB over 500 files, so changing one
// count also shifts the mix of formats the scan meets.
constexpr int kClaudeFiles = 150;
constexpr std::size_t kClaudeBytes = 4'000'000;
constexpr int kCodexFiles = 250;
constexpr std::size_t kCodexBytes = 1'200'000;
constexpr int kToolFiles = 100;
constexpr std::size_t kToolBytes = 1'000'000;
constexpr int kRuns = 5;
// Counts turns of claude_turn, which are four lines each, so one growth appends 20 lines.
constexpr int kGrownLines = 5;

// Text of the given length to stand for prompts, answers and file contents.
std::string filler(std::size_t length, int seed) {
    // Only letters and spaces, so the text goes into a JSON string without escaping. The end space
    // lets the text repeat without joining two words.
    static const std::string words =
        "the quick scan reads only what was added since the last one and leaves the rest of every log alone ";
    std::string out;
    out.reserve(length);
    // The seed picks the starting letter and the text wraps around from there. With 99 characters
    // in `words`, seed 100 starts at index 1, "he quick scan", so neighbouring seeds give texts
    // shifted by one letter.
    for (std::size_t i = static_cast<std::size_t>(seed) % words.size(); out.size() < length; i = (i + 1) % words.size())
        out.push_back(words[i]);
    return out;
}

std::string stamp(std::int64_t t) {
    return qv::rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

std::string num(std::uint64_t n) { return std::to_string(n); }

// One turn as four lines: the prompt, an answer text, a tool call and the tool's result. The
// result's 6,000 characters make up most of the bytes, and only the two assistant lines carry
// token counts.
std::string claude_turn(int file, int turn, std::int64_t t) {
    // The "x" keeps file and turn apart: file 1 turn 23 gives 1x23 and file 12 turn 3 gives 12x3,
    // which would both be 123 without it.
    const std::string id = "msg_01" + num(file) + "x" + num(turn);
    const std::string head = R"({"parentUuid":"7d1f0c9e-2b7a-4b8e-9f59-1d2f4c1b9a10","isSidechain":false,"userType":"external",)"
                             R"("cwd":"/home/ann/work/project","sessionId":"a3c9e7d2-5b1f-4f7e-8c6d-2e9b0a4d1c33",)"
                             R"("version":"2.0.14","gitBranch":"main",)";
    // Built once because both assistant lines repeat it under the same message id. A reader that
    // added up both lines would count the turn twice. Turn 10, for example, has 7 input, 1210
    // cache creation, 40010 cache read and 310 output tokens.
    const std::string usage = R"("usage":{"input_tokens":)" + num(4 + turn % 7) + R"(,"cache_creation_input_tokens":)" +
                              num(1200 + turn % 300) + R"(,"cache_read_input_tokens":)" + num(40000 + turn) +
                              R"(,"output_tokens":)" + num(300 + turn % 500) + R"(,"service_tier":"standard"})";
    std::string out;
    out += head + R"("type":"user","message":{"role":"user","content":")" + filler(300, turn) +
           R"("},"uuid":"u)" + num(turn) + R"(","timestamp":")" + stamp(t) + "\"}\n";
    out += head + R"("type":"assistant","message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"text","text":")" +
           filler(800, turn + 1) + R"("}],"stop_reason":null,)" + usage + R"(},"requestId":"req_)" + num(turn) +
           R"(","uuid":"a)" + num(turn) + R"(","timestamp":")" + stamp(t + 5) + "\"}\n";
    out += head + R"("type":"assistant","message":{"id":")" + id +
           R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[{"type":"tool_use","id":"toolu_)" +
           num(turn) + R"(","name":"Edit","input":{"file_path":"/home/ann/work/project/src/main.cpp","old_string":")" +
           filler(700, turn + 2) + R"(","new_string":")" + filler(700, turn + 3) + R"("}}],"stop_reason":"tool_use",)" +
           usage + R"(},"uuid":"b)" + num(turn) + R"(","timestamp":")" + stamp(t + 9) + "\"}\n";
    out += head + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + num(turn) +
           R"(","type":"tool_result","content":")" + filler(6000, turn + 4) + R"("}]},"uuid":"r)" + num(turn) +
           R"(","timestamp":")" + stamp(t + 12) + "\"}\n";
    return out;
}

// `total` is the session's running token count up to this turn, so the caller must raise it from
// turn to turn. Only the last of the six lines, the token_count event, carries usage.
std::string codex_turn(int turn, std::int64_t t, std::uint64_t total) {
    const std::string ts = stamp(t);
    std::string out;
    out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":")" +
           filler(400, turn) + "\"}]}}\n";
    out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":")" +
           filler(900, turn + 1) + R"("}],"encrypted_content":null}})" "\n";
    // The arguments field is JSON held inside a JSON string. The raw literal keeps the
    // backslashes, so the inner quotes reach the file escaped and the line still parses.
    out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"bash\",\"-lc\",\"rg -n scan src\"]}","call_id":"call_)" +
           num(turn) + "\"}}\n";
    out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"function_call_output","call_id":"call_)" + num(turn) +
           R"(","output":")" + filler(3500, turn + 2) + "\"}}\n";
    out += R"({"timestamp":")" + ts + R"(","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
           filler(800, turn + 3) + "\"}]}}\n";
    // Holds both the running total and the last turn's own use. The fixed 21,900 of the last turn
    // matches the step by which the caller raises `total`. The remainder keeps used_percent
    // between 0 and 99 however many turns a log has.
    out += R"({"timestamp":")" + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           num(total) + R"(,"cached_input_tokens":)" + num(total / 2) + R"(,"output_tokens":)" + num(total / 10) +
           R"(,"reasoning_output_tokens":0,"total_tokens":)" + num(total) +
           R"(},"last_token_usage":{"input_tokens":21000,"cached_input_tokens":18000,"output_tokens":900,"reasoning_output_tokens":300,"total_tokens":21900},"model_context_window":272000},)"
           R"("rate_limits":{"primary":{"used_percent":)" + num(turn % 100) +
           R"(.0,"window_minutes":10080,"resets_at":)" + num(static_cast<std::uint64_t>(t) + 400000) +
           R"(},"secondary":{"used_percent":3.0,"window_minutes":300,"resets_at":)" + num(static_cast<std::uint64_t>(t) + 9000) +
           "}}}}\n";
    return out;
}

std::string tool_turn(int turn, std::int64_t t) {
    std::string out;
    // Two lines per turn, so the steps run on without gaps: turn 3 writes steps 6 and 7. Token
    // counts stand only on the second.
    out += R"({"step_index":)" + num(2 * turn) + R"(,"type":"USER_INPUT","created_at":")" + stamp(t) +
           R"(","content":")" + filler(900, turn) + "\"}\n";
    out += R"({"step_index":)" + num(2 * turn + 1) + R"(,"type":"PLANNER_RESPONSE","created_at":")" + stamp(t + 4) +
           R"(","content":")" + filler(1400, turn + 1) + R"(","input_tokens":)" + num(30000 + turn) +
           R"(,"cache_read_tokens":24000,"output_tokens":)" + num(500 + turn % 300) + "}\n";
    return out;
}

// Owns the generated folder: the constructor writes all logs and the destructor deletes them.
struct Home {
    fs::path root;
    fs::path data;
    std::vector<std::string> files;
    fs::path grown;
    // Far above the turn numbers the constructor reaches, and kept between calls to grow(), so
    // appended turns do not repeat an id.
    std::int64_t grown_turn = 100000;

    Home() {
        // A writable array, because mkdtemp puts the chosen name in place of the X letters.
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        root = fs::canonical(::mkdtemp(pattern));
        data = root / "data";
        fs::create_directories(data);
        ::setenv("USERPROFILE", root.c_str(), 1);
        // Turns are a minute apart. A claude_turn holds at least 8,500 bytes, so a 4 MB log has at
        // most 471 turns, under eight hours; the other logs have fewer. Every generated time
        // therefore stays in the past and within the last six days.
        const std::int64_t start = qv::unix_seconds_now() - 6 * 86'400;
        // `turn` makes the text for an index and a time, which lets one writer serve the three
        // formats. Only whole turns are written, so no log ends in a cut line.
        const auto write = [&](const fs::path& path, std::size_t bytes, auto turn) {
            fs::create_directories(path.parent_path());
            std::ofstream out(path, std::ios::binary);
            std::size_t written = 0;
            for (int i = 0; written < bytes; ++i) {
                const std::string text = turn(i, start + i * 60);
                out << text;
                written += text.size();
            }
            files.push_back(path.string());
        };
        // These logs must be written first: grow() appends claude_turn lines to files.front(),
        // which would be the wrong format if another loop came before. The remainder spreads the
        // 150 logs over 12 project folders, while the file name keeps the full number.
        for (int f = 0; f < kClaudeFiles; ++f)
            write(root / ".claude/projects" / ("-home-ann-work-" + num(f % 12)) / (num(f) + ".jsonl"), kClaudeBytes,
                  [f](int i, std::int64_t t) { return claude_turn(f, i, t); });
        for (int f = 0; f < kCodexFiles; ++f)
            write(root / ".codex/sessions/2027/01" / num(f % 28) / ("rollout-" + num(f) + ".jsonl"), kCodexBytes,
                  [](int i, std::int64_t t) { return codex_turn(i, t, 100000 + 21900ULL * i); });
        // Every log here has the same file name, so the number goes into the folder to keep the
        // paths apart.
        for (int f = 0; f < kToolFiles; ++f)
            write(root / ".gemini/antigravity-cli/brain" / ("b" + num(f)) / ".system_generated/logs/transcript_full.jsonl",
                  kToolBytes, [](int i, std::int64_t t) { return tool_turn(i, t); });
        grown = files.front();
    }
    ~Home() { fs::remove_all(root); }

    void grow() {
        std::ofstream out(grown, std::ios::binary | std::ios::app);
        // File 9999 is outside the generated range, so the new ids are unlike any already in the
        // log. Starting a minute back keeps the turn's last line, 12 seconds later, in the past.
        for (int i = 0; i < kGrownLines; ++i) out << claude_turn(9999, static_cast<int>(++grown_turn), qv::unix_seconds_now() - 60);
    }
};

Home& home() {
    // Built on the first call and shared by all benchmarks, so the gigabyte is written once; it is
    // deleted when the program exits normally.
    static Home made;
    return made;
}

// The three kinds share one cache and one burn.json, so a timed scan covers all 500 logs, the same
// set `wc` reads.
void scan_all(qv::BurnCache& cache) {
    for (const char* kind : {"claude", "codex", "gemini"}) {
        auto report = qv::scan_agent_usage(cache, kind, home().data / "burn.json", {});
        benchmark::DoNotOptimize(report);
    }
}

void wc_reference(benchmark::State& state) {
    std::vector<std::string> words{"wc", "-l"};
    words.insert(words.end(), home().files.begin(), home().files.end());
    qv::bench::time_reference_program(state, std::move(words));
}

void first_scan(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // Both the saved file and the cache object must be new for each run, or a scan could start
        // from an earlier one's results. Removing a file that does not exist is no error here.
        fs::remove(home().data / "burn.json");
        qv::BurnCache cache;
        state.ResumeTiming();
        scan_all(cache);
    }
}

void second_scan_unchanged(benchmark::State& state) {
    qv::BurnCache cache;
    // Runs before the loop, so it fills the cache without being timed.
    scan_all(cache);
    for (auto _ : state) scan_all(cache);
}

void second_scan_grown(benchmark::State& state) {
    qv::BurnCache cache;
    scan_all(cache);
    for (auto _ : state) {
        state.PauseTiming();
        // Appending is left out of the time, and it happens before every scan so that each one
        // finds new lines.
        home().grow();
        state.ResumeTiming();
        scan_all(cache);
    }
}

}  // namespace

// One iteration per repetition makes each run a single pass, giving five separate times for the
// fastest and the median. Wall time is needed because `wc` is a program of its own, whose work
// this process's processor time would miss.
BENCHMARK(wc_reference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(first_scan)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
BENCHMARK(second_scan_unchanged)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();
// Registered last, so in the default order the other benchmarks have read the logs before they
// grow.
BENCHMARK(second_scan_grown)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRuns)->UseRealTime();

int main(int argc, char** argv) {
    qv::bench::BenchArguments arguments(argc, argv);
    benchmark::Initialize(&arguments.argc(), arguments.argv());
    std::uintmax_t bytes = 0;
    // The first call to home() writes the logs here, before any benchmark starts, so that work
    // falls in no timing.
    for (const auto& file : home().files) bytes += fs::file_size(file);
    std::printf("%zu logs, %.2f GB\n", home().files.size(), static_cast<double>(bytes) / 1e9);
    qv::bench::RunsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // print_ratio stands before `&& all` in the loop, so the later ratios are still printed after
    // one fails; the exit code is 0 only if all three succeed.
    bool all = true;
    for (const char* scan : {"first_scan", "second_scan_unchanged", "second_scan_grown"})
        all = qv::bench::print_ratio(reporter, scan, "wc_reference") && all;
    benchmark::Shutdown();
    return all ? 0 : 1;
}
