// The reader of one usage log: which lines of each agent's log give rows and
// readings, and how far the file counts as read.
#include "library/usage_log.h"

#include "support/usage_logs.h"
#include "util/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>

namespace qv {

void PrintTo(const UsageRow& row, std::ostream* out) {
    *out << "{id " << row.id << ", t " << row.t << ", fresh " << row.fresh << ", out " << row.out << ", again "
         << row.again << "}";
}
void PrintTo(const LimitMark& mark, std::ostream* out) {
    *out << "[" << mark.t << ", " << mark.used << ", " << mark.resets_at << "]";
}

namespace {

using testing::agent_tool_line;
using testing::claude_line;
using testing::codex_line;

constexpr std::int64_t kT0 = 1'800'000'000;
constexpr std::int64_t kResets = kT0 + 500'000;
constexpr std::int64_t kDay = 86'400;
const std::string kToolKey = "/home/ann/.gemini/antigravity-cli/brain/b1/.system_generated/logs/transcript_full.jsonl";

std::string at(std::int64_t t) {
    return rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
}

struct LineCase {
    std::string name;
    std::string kind;
    std::string text;
    std::vector<UsageRow> rows;
    std::vector<LimitMark> marks = {};
    std::optional<std::uint64_t> to = std::nullopt;  // none: the whole text
    std::uint64_t total = 0;
    std::int64_t cutoff = std::numeric_limits<std::int64_t>::min();
    std::size_t line_limit = kUsageLineLimit;
};

std::vector<LineCase> codex_cases() {
    const std::string padded = R"({"timestamp":")" + at(kT0) + R"(","pad":")" + std::string(300, 'x') +
                               R"(","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":5},)"
                               R"("last_token_usage":{"input_tokens":5}}}})" "\n";
    const std::string no_cached = R"({"timestamp":")" + at(kT0 + 3) +
                                  R"(","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":90},)"
                                  R"("last_token_usage":{"input_tokens":7,"cached_input_tokens":-1,"output_tokens":2}}}})"
                                  "\n";
    return {
        {.name = "a repeated total adds nothing; any other total, even a smaller one, adds a row",
         .kind = "codex",
         .text = codex_line(at(kT0), 100, {.input = 50, .cached = 20, .output = 30}) +
                 codex_line(at(kT0 + 1), 100, {.input = 9, .cached = 0, .output = 9}) +
                 codex_line(at(kT0 + 2), 160, {.input = 40, .cached = 50, .output = 20}) + no_cached,
         .rows = {{row_id({at(kT0), "100"}), kT0, 30, 30, 20},
                  {row_id({at(kT0 + 2), "160"}), kT0 + 2, 0, 20, 50},
                  {row_id({at(kT0 + 3), "90"}), kT0 + 3, 7, 2, 0}},
         .total = 90},
        {.name = "token_count after the first 300 bytes gives nothing, and the line is still read",
         .kind = "codex",
         .text = padded,
         .rows = {}},
        {.name = "a time that is not RFC 3339 gives neither a reading nor a row",
         .kind = "codex",
         .text = codex_line("2027-01-15 08:00", 100, {.input = 1}, testing::CodexWeek{.used = 40, .resets_at = kResets}),
         .rows = {}},
        {.name = "only weekly readings are kept, and one repeated within 60 seconds only once",
         .kind = "codex",
         .text = codex_line(at(kT0), std::nullopt, {}, testing::CodexWeek{.used = 40, .resets_at = kResets}) +
                 codex_line(at(kT0 + 1), std::nullopt, {}, testing::CodexWeek{.used = 40, .resets_at = kResets + 60}) +
                 codex_line(at(kT0 + 2), std::nullopt, {}, testing::CodexWeek{.used = 40, .resets_at = kResets + 61}) +
                 codex_line(at(kT0 + 3), std::nullopt, {},
                            testing::CodexWeek{.used = 90, .resets_at = kResets, .window_minutes = 300}) +
                 codex_line(at(kT0 + 4), std::nullopt, {}, testing::CodexWeek{.used = 41.5, .resets_at = kResets + 61}),
         .rows = {},
         .marks = {{kT0, 40, kResets}, {kT0 + 2, 40, kResets + 61}, {kT0 + 4, 41.5, kResets + 61}}},
        {.name = "rows before the cutoff leave, readings stay",
         .kind = "codex",
         .text = codex_line(at(kT0 - 10 * kDay), 10, {.input = 10}, testing::CodexWeek{.used = 5, .resets_at = kT0}) +
                 codex_line(at(kT0), 20, {.input = 10}),
         .rows = {{row_id({at(kT0), "20"}), kT0, 10, 0, 0}},
         .marks = {{kT0 - 10 * kDay, 5, kT0}},
         .total = 20,
         .cutoff = kT0 - 8 * kDay},
    };
}

std::vector<LineCase> claude_cases() {
    std::string repeated = claude_line("msg_a", at(kT0), {.input = 1, .output = 10});
    std::vector<UsageRow> repeated_rows{{row_id({"msg_a"}), kT0, 1, 10, 0}};
    for (int i = 0; i < 40; ++i) {
        const std::string id = "msg_b" + std::to_string(i);
        repeated += claude_line(id, at(kT0 + i), {.output = 1});
        repeated_rows.push_back({row_id({id}), kT0 + i, 0, 1, 0});
    }
    repeated += claude_line("msg_a", at(kT0 + 99), {.input = 1, .output = 99});
    repeated_rows.push_back({row_id({"msg_a"}), kT0 + 99, 1, 99, 0});

    const std::string ts = at(kT0);
    const std::string use = R"("usage":{"input_tokens":1,"output_tokens":2})";
    return {
        {.name = "a message logged three times keeps the first line with the most output",
         .kind = "claude",
         .text = claude_line("msg_a", at(kT0), {.input = 1, .output = 10, .cache_read = 5, .cache_creation = 3}) +
                 claude_line("msg_a", at(kT0 + 1), {.input = 2, .output = 50, .cache_read = 6, .cache_creation = 4}) +
                 claude_line("msg_a", at(kT0 + 2), {.input = 3, .output = 50, .cache_read = 7, .cache_creation = 5}),
         .rows = {{row_id({"msg_a"}), kT0 + 1, 6, 50, 6}}},
        {.name = "a message seen again after 40 newer rows makes a second row", .kind = "claude",
         .text = repeated, .rows = repeated_rows},
        {.name = "lines that are not strictly an answer's usage are passed over",
         .kind = "claude",
         .text = R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m1","usage":{"output_tokens":1.5}}})" "\n"
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m2","usage":{"input_tokens":-1}}})" "\n"
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":3,)" + use + "}}\n" +
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m4",)" + use + "}} x\n" +
                 R"({"type":"assistant","timestamp":"yesterday","message":{"id":"m5",)" + use + "}}\n" +
                 R"({"type":"user","timestamp":")" + ts + R"(","message":{"id":"m6",)" + use + "}}\n" +
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m7","usage":null},)" + use + "}\n" +
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m8","usage":{"output_tokens":null}}})" "\n"
                 R"([{"id":"m9","type":"assistant",)" + use + R"(},")" + ts + "\"]\n" +
                 R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"id":"m10","usage":{}}})" "\n",
         .rows = {{row_id({"m9"}), kT0, 1, 2, 0}, {row_id({"m10"}), kT0, 0, 0, 0}}},
    };
}

std::vector<LineCase> agent_tool_cases() {
    return {
        {.name = "steps are named by the log and their step_index, and are not merged here",
         .kind = "gemini",
         .text = agent_tool_line(at(kT0), 3, 100, 30, 7) + agent_tool_line(at(kT0 + 1), 3, 10, 50, 1) +
                 agent_tool_line(at(kT0 + 2), "3", 1, 0, 1) + R"({"created_at":")" + at(kT0 + 3) +
                 R"(","input_tokens":4,"output_tokens":2})" "\n" + R"({"step_index":4,"input_tokens":4,"output_tokens":2})"
                 "\n",
         .rows = {{row_id({kToolKey, "3"}), kT0, 70, 7, 30},
                  {row_id({kToolKey, "3"}), kT0 + 1, 0, 1, 50},
                  {row_id({kToolKey, "\"3\""}), kT0 + 2, 1, 1, 0},
                  {row_id({kToolKey, "null"}), kT0 + 3, 4, 2, 0}}},
    };
}

std::vector<LineCase> reading_cases() {
    const std::string first = claude_line("msg_a", at(kT0), {.output = 1});
    const std::string second = claude_line("msg_b", at(kT0), {.output = 2});
    const std::string huge = claude_line("msg_huge", at(kT0), {.output = 3}, std::string(2'500'000, 'z'));
    return {
        {.name = "a last line without its line end is left for the next scan",
         .kind = "claude",
         .text = first + second.substr(0, second.size() - 1),
         .rows = {{row_id({"msg_a"}), kT0, 0, 1, 0}},
         .to = first.size()},
        {.name = "a line over the limit is skipped and read past, also across reads of the buffer",
         .kind = "claude",
         .text = first + huge + second + std::string(900, ' ') + "\n" + first,
         .rows = {{row_id({"msg_a"}), kT0, 0, 1, 0}, {row_id({"msg_b"}), kT0, 0, 2, 0}},
         .line_limit = 1000},
        {.name = "a line over the limit without its line end stays unread",
         .kind = "claude",
         .text = first + huge.substr(0, huge.size() - 1),
         .rows = {{row_id({"msg_a"}), kT0, 0, 1, 0}},
         .to = first.size(),
         .line_limit = 1000},
    };
}

void check(const std::vector<LineCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir folder;
        const auto path = folder / "log.jsonl";
        std::ofstream(path, std::ios::binary) << c.text;
        const LogFile file{.path = path, .key = kToolKey, .seen = {}};
        auto read = read_usage_file(file, c.kind, c.cutoff, c.line_limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->rows, c.rows);
        EXPECT_EQ(read->seen.marks, c.marks);
        EXPECT_EQ(read->seen.to, c.to.value_or(c.text.size()));
        EXPECT_EQ(read->seen.total, c.total);
    }
}

TEST(UsageLog, codex_events_give_turns_by_their_new_totals_and_the_weekly_readings) {
    check(codex_cases());
}

TEST(UsageLog, claude_answers_are_read_strictly_and_merged_by_message) {
    check(claude_cases());
}

TEST(UsageLog, the_agent_tools_steps_are_counted_each) {
    check(agent_tool_cases());
}

TEST(UsageLog, only_complete_lines_within_the_limit_are_counted) {
    check(reading_cases());
}

TEST(UsageLog, a_file_that_cannot_be_opened_gives_no_result) {
    testing::TempDir folder;
    EXPECT_FALSE(read_usage_file({.path = folder / "gone.jsonl", .key = "gone", .seen = {}}, "claude", 0));
    EXPECT_FALSE(read_usage_file({.path = folder.path(), .key = "folder", .seen = {}}, "claude", 0));
}

}  // namespace
}  // namespace qv
