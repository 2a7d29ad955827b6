// The usage scan's three workers under ThreadSanitizer: many logs of every
// kind, scanned, grown and scanned again. Built with the scan's own sources
// only, apart from the rest of the tests; a data race fails the run.
#include "library/burn.h"

#include "support/usage_logs.h"
#include "util/time.h"

#include <cstdio>
#include <string>

namespace {

using namespace qv;
using namespace qv::testing;

// Logs of three kinds are written into a test home, scanned one kind after another, made longer,
// and scanned again with the same cache and cache file. Each scan's output tokens are summed and
// compared with what was written, so a log that was missed or counted twice shows as a wrong
// total. Mismatches are counted, not fatal, so one run reports them all before the exit code turns
// to 1.
constexpr int kFilesPerKind = 45;

int failures = 0;

void expect_tokens(const BurnReport& report, std::string_view what, std::uint64_t out) {
    std::uint64_t sum = 0;
    // The third column of an hour's row holds its output tokens.
    for (const auto& hour : report.at("hours").as_array()) sum += hour.as_array()[2].as_uint64();
    if (sum == out) return;
    std::fprintf(stderr, "%.*s: %llu output tokens, not %llu\n", static_cast<int>(what.size()), what.data(),
                 static_cast<unsigned long long>(sum), static_cast<unsigned long long>(out));
    ++failures;
}

}  // namespace

int main() {
    LogHome home;
    TempDir data;
    // The base is a full hour, two hours before the current one. The latest line is written at
    // minute 60 + 44 = 104, which is still in the past.
    const std::int64_t base = unix_seconds_now() / kHour * kHour - 2 * kHour;
    const auto at = [&](int m) { return at_seconds(base + m * 60); };
    // The files of a kind are spread over several folders, so the scan also has to walk between
    // them.
    const auto claude = [](int i) { return ".claude/projects/p" + std::to_string(i % 5) + "/s" + std::to_string(i) + ".jsonl"; };
    const auto codex = [](int i) { return ".codex/sessions/2027/01/" + std::to_string(i % 9) + "/r" + std::to_string(i) + ".jsonl"; };
    const auto tool = [](int i) {
        return ".gemini/antigravity-cli/brain/b" + std::to_string(i) + "/.system_generated/logs/transcript_full.jsonl";
    };
    for (int i = 0; i < kFilesPerKind; ++i) {
        home.write(claude(i), claude_line("m" + std::to_string(i), at(i), {.output = 2}));
        home.write(codex(i), codex_line(at(i), 10, {.output = 2}, CodexWeek{.used = 40, .resets_at = base + 9000}));
        home.write(tool(i), agent_tool_line(at(i), i, 5, 0, 2));
    }

    BurnCache cache;
    const auto burn = data / "burn.json";
    // Every file holds one line with 2 output tokens, so each kind must come to 2 * 45 = 90.
    for (const char* kind : {"claude", "codex", "gemini"})
        expect_tokens(scan_agent_usage(cache, kind, burn, {}), kind, 2 * kFilesPerKind);
    for (int i = 0; i < kFilesPerKind; ++i) {
        // The new lines get other ids, "n" instead of "m" and i + 1000 instead of i, so that none
        // can pass for a line already there.
        home.append(claude(i), claude_line("n" + std::to_string(i), at(60 + i), {.output = 3}));
        home.append(codex(i), codex_line(at(60 + i), 20, {.output = 3}));
        home.append(tool(i), agent_tool_line(at(60 + i), i + 1000, 5, 0, 3));
    }
    // The total is now 2 + 3 tokens per file, 225 for each kind. Missing the growth would leave
    // 90, and adding the old lines a second time would give 315.
    for (const char* kind : {"claude", "codex", "gemini"})
        expect_tokens(scan_agent_usage(cache, kind, burn, {}), kind, 5 * kFilesPerKind);

    if (failures == 0) std::puts("the three workers read every log once");
    return failures == 0 ? 0 : 1;
}
