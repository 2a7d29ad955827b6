// The usage scan over a home folder of agent logs: what each scan counts,
// what a later scan reads again, and which plan a log belongs to.
#include "library/burn.h"

#include "support/usage_logs.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::claude_line;
using testing::codex_line;
using testing::LogHome;
using namespace std::chrono_literals;

using testing::at_seconds;
using testing::kBase;
using testing::kDay;
using testing::kHour;
using testing::minute;

// Drives the usage scan through a table of cases, each a series of scans over one temporary home
// folder. A step may change the logs or burn.json, then names the plan to scan and the exact hours
// and resets expected, given relative to kBase. The cache lives on between steps unless a step
// asks for a restart, so later steps show what is read again and what comes from the book. After
// each scan burn.json must equal the cache. A second test checks the sums over many logs at once.
struct Hour {
    int offset;  // hours after kBase
    std::uint64_t fresh, out, again;
};
// resets_text adds kBase to the offset to get the report's time, so a negative offset is a reset
// before kBase, such as -3 * kDay + 100.
struct Reset {
    std::int64_t offset;  // seconds after kBase
    double used;
    bool early;
};

// Hours or resets left out mean that an empty list is expected, not that the check is skipped.
// Without a change the files stay as the step before left them. The kept readings go to this
// step's scan only.
struct Step {
    std::function<void(const LogHome&, const fs::path& burn)> change = {};
    std::string kind = "claude";
    std::vector<Hour> hours = {};
    std::vector<Reset> resets = {};
    std::vector<LimitMark> kept = {};
    bool restart = false;  // a new cache, read from burn.json
};

// The last field names the home folder itself. One case sets it to ann.gemini, so that a match on
// any part of a path would take Claude's logs for Gemini's.
struct ScanCase {
    std::string name;
    std::vector<Step> steps;
    std::string home = "ann";
};

const std::string kClaude = ".claude/projects/-home-ann-work/9e1c.jsonl";
const std::string kClaudeOther = ".claude/projects/-home-ann-site/77aa.jsonl";
const std::string kCodex = ".codex/sessions/2027/01/15/rollout-2027-01-15T08-00-00-5b1f.jsonl";
const std::string kTool = ".gemini/antigravity-cli/brain/b1/.system_generated/logs/transcript_full.jsonl";

// msg_a in hour 0: fresh 50, out 20, again 30; msg_b in hour 1: fresh 5, out 2, again 3.
const std::string kA = claude_line("msg_a", minute(0), {.input = 10, .output = 20, .cache_read = 30, .cache_creation = 40});
// Minute 70 lies in hour 1. Fresh is input plus cache creation, 1 + 4 = 5, and the cache reads go
// to again.
const std::string kB = claude_line("msg_b", minute(70), {.input = 1, .output = 2, .cache_read = 3, .cache_creation = 4});
// This shares hour 0 with msg_a, so if rows of a replaced log stayed, the sum would be 51, 21, 30
// instead of 1, 1, 0.
const std::string kC = claude_line("msg_c", minute(5), {.input = 1, .output = 1});
const Hour kHourA{0, 50, 20, 30};
const Hour kHourB{1, 5, 2, 3};
const Hour kHourC{0, 1, 1, 0};

// Builds a burn.json that says kA was read to its end but gives msg_a the counts 999 instead of
// 50, 20 and 30. The report then tells where its numbers came from: the file or the log. It fits
// only a log that holds exactly kA.
std::string burn_file_for(const LogHome& home, std::string_view bad_entry) {
    const std::string key = (home / kClaude).string();
    // write_json quotes and escapes the path, which has to match the key under which the scan
    // knows this log.
    std::string text = "{" + write_json(json::value(key)) + R"(:{"to":)" + std::to_string(kA.size()) +
                       R"(,"total":0,"rows":[[)" + std::to_string(row_id({"msg_a"})) + "," + std::to_string(kBase) +
                       R"(,999,999,999]],"marks":[]})";
    // The bad entry is put in as raw text beside the good one, and an empty string adds no entry.
    if (!bad_entry.empty()) text += std::string(R"(,"x":)") + std::string(bad_entry);
    return text + "}";
}

// The lambdas receive the home and the path of burn.json only when their step runs, so the table
// can be built before either exists.
std::vector<ScanCase> scan_cases() {
    return {
        {"a partial last line is counted once it is complete, also after a restart",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA + kB.substr(0, kB.size() / 2)); }, .hours = {kHourA}},
          {.change = [](auto& h, auto&) { h.append(kClaude, kB.substr(kB.size() / 2)); },
           .hours = {kHourA, kHourB}, .restart = true}}},
        {"a log that became shorter is read again from its start, its old rows gone",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA + kB); }, .hours = {kHourA, kHourB}},
          {.change = [](auto& h, auto&) { h.write(kClaude, kC); }, .hours = {kHourC}}}},
        {"a log replaced by a longer one with another start is read again from its start",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA); }, .hours = {kHourA}},
          {.change = [](auto& h, auto&) { h.write(kClaude, kC + kB); }, .hours = {kHourC, kHourB}}}},
        {"a log whose length did not change is not read again",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA); }, .hours = {kHourA}},
          {.change =
               [](auto& h, auto&) {
                   // Output 29 in place of 20 keeps the line at the same length, so the new
                   // content goes unread and the 20 of the first scan is still expected.
                   h.write(kClaude, claude_line("msg_a", minute(0),
                                                {.input = 10, .output = 29, .cache_read = 30, .cache_creation = 40}));
               },
           .hours = {kHourA}}}},
        {"the same Claude answer in two transcripts is counted once",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA); h.write(kClaudeOther, kA + kB); },
           .hours = {kHourA, kHourB}}}},
        {"a Codex event that repeats the running total adds nothing",
         {{.change =
               [](auto& h, auto&) {
                   // Fresh is input less cached and does not go below zero: 50 - 20 = 30 from the
                   // first line and 0 from the third, where cached is 50 of 40. Out is 30 + 20 and
                   // again is 20 + 50. The second line repeats total 100 and adds nothing.
                   h.write(kCodex, codex_line(minute(0), 100, {.input = 50, .cached = 20, .output = 30}) +
                                       codex_line(minute(1), 100, {.input = 9, .output = 9}) +
                                       codex_line(minute(2), 160, {.input = 40, .cached = 50, .output = 20}));
               },
           .kind = "codex",
           .hours = {{0, 30, 50, 70}}}}},
        {"the weekly readings in Codex's logs and the kept ones give the resets",
         {{.change =
               [](auto& h, auto&) {
                   // The lines carry no usage, so no hours are expected. With the kept reading
                   // there are three reset times; the first two are listed with their used values,
                   // 70 and 50, and the one at kBase + 700'000 is not.
                   h.write(kCodex, codex_line(minute(0), std::nullopt, {}, testing::CodexWeek{50, kBase + 600}) +
                                       codex_line(minute(30), std::nullopt, {}, testing::CodexWeek{3, kBase + 700'000}));
               },
           .kind = "codex",
           .resets = {{-3 * kDay + 100, 70, false}, {600, 50, false}},
           .kept = {{kBase - 3 * kDay, 70, kBase - 3 * kDay + 100}}}}},
        {"no logs at all give no hours and no resets",
         {{.kind = "claude"}, {.kind = "codex"}, {.kind = "gemini"}}},
        {"burn.json from an earlier run is trusted for a log that did not change",
         {{.change = [](auto& h, auto& burn) { h.write(kClaude, kA); std::ofstream(burn) << burn_file_for(h, ""); },
           .hours = {{0, 999, 999, 999}}}}},
        {"one bad entry in burn.json makes it count as empty, and every log is read from its start",
         {{.change =
               [](auto& h, auto& burn) {
                   h.write(kClaude, kA);
                   // The negative end position spoils the whole file: the good entry's 999 must
                   // not be used either, so the counts come from the log.
                   std::ofstream(burn) << burn_file_for(h, R"({"to":-1,"total":0,"rows":[],"marks":[]})");
               },
           .hours = {kHourA}}}},
        {"a folder named with .codex under Claude's folder holds Claude's logs only",
         {{.change = [](auto& h, auto&) { h.write(".claude/projects/-home-ann-work.codex/s.jsonl", kA); },
           .hours = {kHourA}},
          {.kind = "codex"}}},
        {"a home folder named with .gemini holds no Gemini logs",
         {{.change = [](auto& h, auto&) { h.write(kClaude, kA); }, .hours = {kHourA}}, {.kind = "gemini"}},
         "ann.gemini"},
        {"logs untouched for eight days are left out, and rows older than seven days are not counted",
         {{.change =
               [](auto& h, auto&) {
                   // msg_a itself is recent enough to count, but the log's age of nine days keeps
                   // it out. The next step ages the other log past eight days, which leaves no
                   // hours at all.
                   h.write(kClaudeOther, kA, std::chrono::seconds(9 * kDay));
                   // The old row lies ten minutes outside the seven days and is dropped alone;
                   // msg_b in the same log still counts.
                   h.write(kClaude, claude_line("msg_old", at_seconds(unix_seconds_now() - 7 * kDay - 600), {.output = 5}) + kB);
               },
           .hours = {kHourB}},
          {.change = [](auto& h, auto&) { LogHome::set_age(h / kClaude, std::chrono::seconds(8 * kDay + 60)); }}}},
        {"the agent tool's transcripts count each step once",
         {{.change =
               [](auto& h, auto&) {
                   // Step 1 counts once with fresh 100 - 30 = 70, out 7 and again 30. Step 2 adds
                   // fresh 10 and out 1, which makes 80, 8 and 30.
                   h.write(kTool, testing::agent_tool_line(minute(0), 1, 100, 30, 7) +
                                      testing::agent_tool_line(minute(1), 1, 100, 30, 7) +
                                      testing::agent_tool_line(minute(2), 2, 10, 0, 1));
                   // A folder without a transcript must not disturb the scan, and the Claude log
                   // written next must not enter Gemini's sums.
                   fs::create_directories(h / ".gemini/antigravity-cli/brain/b2");
                   h.write(kClaude, kA);
               },
           .kind = "gemini",
           .hours = {{0, 80, 8, 30}}}}},
    };
}

std::string hours_text(const std::vector<Hour>& hours) {
    json::array listed;
    for (const auto& h : hours) listed.push_back(json::array{kBase + h.offset * kHour, h.fresh, h.out, h.again});
    return write_json(listed);
}

std::string resets_text(const std::vector<Reset>& resets) {
    json::array listed;
    for (const auto& r : resets) listed.push_back(json::object{{"at", kBase + r.offset}, {"used", r.used}, {"early", r.early}});
    return write_json(listed);
}

TEST(BurnScan, each_scan_counts_the_plans_logs_and_reads_only_what_they_gained) {
    for (const auto& c : scan_cases()) {
        SCOPED_TRACE(c.name);
        LogHome home(c.home);
        testing::TempDir data;
        const fs::path burn = data / "burn.json";
        auto cache = std::make_unique<BurnCache>();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("scan " + std::to_string(i + 1));
            const Step& step = c.steps[i];
            // The cache is replaced before the change runs, so a burn.json written by that change
            // is what the new cache starts from.
            if (step.restart) cache = std::make_unique<BurnCache>();
            // Calling an empty std::function would throw, and some steps only scan.
            if (step.change) step.change(home, burn);
            // Taken before the scan, so the report's own time can be held between this value and a
            // reading made afterwards.
            const std::int64_t before = unix_seconds_now();
            BurnReport report = scan_agent_usage(*cache, step.kind, burn, step.kept);
            ASSERT_EQ(report.size(), 3U);
            EXPECT_GE(report.at("now").as_int64(), before);
            EXPECT_LE(report.at("now").as_int64(), unix_seconds_now());
            EXPECT_EQ(write_json(report.at("hours")), hours_text(step.hours));
            EXPECT_EQ(write_json(report.at("resets")), resets_text(step.resets));
            // A burn.json that does not parse gives an empty result, which differs from a cache
            // that holds a book.
            EXPECT_EQ(parse_burn_file(testing::read_text(burn)), cache->files) << "burn.json holds the cache after every scan";
        }
    }
}

TEST(BurnScan, the_three_workers_read_many_logs_each_once) {
    LogHome home;
    testing::TempDir data;
    constexpr int kFiles = 60;
    // The ids are distinct across all logs, so none may be dropped as a copy. i % 50 keeps the
    // first answers in hour 0 and the second ones in hour 1.
    for (int i = 0; i < kFiles; ++i)
        home.write(".claude/projects/p" + std::to_string(i % 7) + "/s" + std::to_string(i) + ".jsonl",
                   claude_line("msg_" + std::to_string(i), minute(i % 50), {.input = 1, .output = 2}) +
                       claude_line("msg_x" + std::to_string(i), minute(60 + i % 50), {.output = 3}));
    BurnCache cache;
    BurnReport report = scan_agent_usage(cache, "claude", data / "burn.json", {});
    // Sixty logs give fresh 60 and out 120 in hour 0, and out 180 in hour 1. A log missed or added
    // twice would change these sums.
    EXPECT_EQ(write_json(report.at("hours")), hours_text({{0, kFiles, 2 * kFiles, 0}, {1, 0, 3 * kFiles, 0}}));
    ASSERT_TRUE(cache.files);
    EXPECT_EQ(cache.files->logs().size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace qv
