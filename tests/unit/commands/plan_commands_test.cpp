// The usage page's plan commands and the weekly-limit history they keep.
#include "commands/plan_commands.h"

#include "core/app.h"
#include "models/plan_usage.h"

#include "support/app_fixture.h"
#include "support/fake_claude_home.h"
#include "support/writes_fail.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;

// As a date this is 2027-01-15T08:00:00Z, the reset text most tests here pass in. That is why a
// stored triple such as [1800000000,40.0,1800000000] shows the same number for the reading's time
// and for its reset.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds the answer shape the usage page gets, with the weekly row second. The history stores the
// used share, 100 - left, so 60 left is written as 40.0. The five hour row has 90 left and would
// give 10.0, so an expected 40.0 also proves that the row was found by its name and not by its
// position.
json::value usage_with(json::value left, json::value resets) {
    return json::object{{"plan", "Claude plan"},
                        {"rows", json::array{json::object{{"name", "5 hour limit"}, {"left", 90}, {"resets", nullptr}},
                                             json::object{{"name", "Weekly limit"}, {"left", std::move(left)},
                                                          {"resets", std::move(resets)}}}}};
}

// Runs record_weekly_limit on a real store in a temporary folder and compares limits.json byte for
// byte. The folder is declared before the store, so it exists when the store opens and is removed
// after the store has gone.
class WeeklyHistory : public ::testing::Test {
protected:
    std::string limits_text() { return testing::read_text(data.path() / "limits.json"); }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    void write_limits(std::string text) { std::ofstream(data.path() / "limits.json") << text; }

    testing::TempDir data;
    StoreRef store = open_store(data.path());
};

// A reading is dropped when the used share is the same and its reset lies within 60 seconds of the
// kept one. 08:01:00 is 60 seconds from the kept 08:00:00 and is dropped; 08:01:01 is 61 seconds
// away and is added. The comparison is with the last reading kept, not the last one offered:
// against the dropped 08:01:00 the third reading would be one second off and would be lost.
TEST_F(WeeklyHistory, a_repeated_reading_is_kept_once_and_a_moved_reset_is_added) {
    record_weekly_limit(*store, "codex", usage_with(60, "2027-01-15T08:00:00Z"), kNow);
    record_weekly_limit(*store, "codex", usage_with(60, "2027-01-15T08:01:00Z"), kNow + 60);
    EXPECT_EQ(limits_text(), R"({"codex":[[1800000000,40.0,1800000000]]})");
    record_weekly_limit(*store, "codex", usage_with(60, "2027-01-15T08:01:01Z"), kNow + 120);
    // The reset stays put here and the used share moves, 100 - 55.5 = 44.5, which is enough for a
    // new entry.
    record_weekly_limit(*store, "codex", usage_with(55.5, "2027-01-15T08:01:01Z"), kNow + 180);
    EXPECT_EQ(limits_text(), R"({"codex":[[1800000000,40.0,1800000000],[1800000120,40.0,1800000061],)"
                             R"([1800000180,44.5,1800000061]]})");
}

// Trimming happens as part of adding. The first stored entry is 6,000,000 seconds old, about 69
// days, and the second 10,000 seconds. A repeated reading leaves the file untouched, with the old
// entry still in it; a new one (10 left, so 90.0 used) drops the 69-day entry and keeps the
// younger. The unrelated key "x" survives the rewrite.
TEST_F(WeeklyHistory, old_readings_leave_only_with_a_new_reading) {
    const std::string old = R"({"claude":[[1794000000,40.0,1800000000],[1799990000,40.0,1800000000]],"x":1})";
    write_limits(old);
    record_weekly_limit(*store, "claude", usage_with(60, "2027-01-15T08:00:00Z"), kNow);
    EXPECT_EQ(limits_text(), old);
    record_weekly_limit(*store, "claude", usage_with(10, "2027-01-15T08:00:00Z"), kNow);
    EXPECT_EQ(limits_text(), R"({"claude":[[1799990000,40.0,1800000000],[1800000000,90.0,1800000000]],"x":1})");
}

// A store whose top level is not an object is replaced by a fresh one holding the new reading,
// while usage that cannot be read leaves the store as it was.
TEST_F(WeeklyHistory, unusable_rows_and_stores_are_handled_as_written) {
    write_limits("[1, 2]");
    record_weekly_limit(*store, "gemini", usage_with(60, "2027-01-15T08:00:00Z"), kNow);
    EXPECT_EQ(limits_text(), R"({"gemini":[[1800000000,40.0,1800000000]]})");

    const std::string kept = limits_text();
    // The first weekly row has its number as text and a valid weekly row follows it. Nothing is
    // recorded, so the search stops at the first row of that name and does not fall back to a
    // later one.
    json::value text_left = usage_with("60", "2027-01-15T08:00:00Z");
    text_left.at("rows").as_array().push_back(
        json::object{{"name", "Weekly limit"}, {"left", 10}, {"resets", "2027-01-15T08:00:00Z"}});
    // The other cases are a reset that is a number, a reset that is no date, usage that is not an
    // object, and rows that are not objects or lack their fields. The later time, kNow + 999,
    // would show up in the file if one of them were recorded.
    for (const auto& usage : {text_left, usage_with(60, 5), usage_with(60, "next week"), json::value("rows"),
                              json::value(json::object{{"rows", json::array{1, json::object{{"name", "weekly limit"}}}}})})
        record_weekly_limit(*store, "gemini", usage, kNow + 999);
    EXPECT_EQ(limits_text(), kept);
}

// A failed save is reported in the log and does not reach the caller. The lost reading is not held
// back for later: after the disk recovers, the file holds just the second reading, with its own
// time.
TEST_F(WeeklyHistory, a_reading_the_disk_cannot_take_is_logged_and_the_next_one_is_kept) {
    testing::WritesFail full_disk;
    record_weekly_limit(*store, "codex", usage_with(60, "2027-01-15T08:00:00Z"), kNow);
    // Ending the failure returns what was logged meanwhile. It has to come before the second
    // reading, which needs a disk that works again.
    const std::string logged = full_disk.end();
    EXPECT_NE(logged.find("quorvane: a weekly limit reading of codex was not kept in limits.json: Could not save: "),
              std::string::npos)
        << logged;
    EXPECT_FALSE(fs::exists(data.path() / "limits.json"));
    record_weekly_limit(*store, "codex", usage_with(50, "2027-01-15T08:00:00Z"), kNow + 60);
    EXPECT_EQ(limits_text(), R"({"codex":[[1800000060,50.0,1800000000]]})");
}

// The windows report the share used and the rows show the share left, as a whole number: 100 -
// 12.5 = 87.5 becomes 88. A window missing from the limits gives no row, a missing subscription
// type falls back to "Claude plan", and missing extra usage counts as off.
TEST(ClaudePlanUsage, the_record_reads_the_plan_windows_and_extra_usage) {
    auto record = claude_plan_usage(
        json::object{{"account", json::object{{"subscriptionType", "max"}}}},
        json::object{{"rate_limits", json::object{{"seven_day", json::object{{"utilization", 12.5}}},
                                                  {"extra_usage", json::object{{"is_enabled", true}}}}}});
    EXPECT_EQ(write_json(record),
              R"({"plan":"max","rows":[{"name":"Weekly limit","left":88,"resets":null}],"extra":"Extra paid usage is ON"})");
    EXPECT_EQ(write_json(claude_plan_usage(json::object{}, json::object{{"rate_limits", json::object{}}})),
              R"({"plan":"Claude plan","rows":[],"extra":"Extra paid usage is off"})");
}

// The home is declared first, so it is in place before the program is built and outlives it.
class PlanCommands : public ::testing::Test {
protected:
    testing::FakeClaudeHome home;
    testing::AppFixture fixture;
};

TEST_F(PlanCommands, claude_is_asked_by_a_child_of_its_own_that_is_then_ended) {
    auto answer = fixture.call("plan_usage", json::object{{"kind", "claude"}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    EXPECT_EQ(write_json(*answer->value),
              R"({"plan":"Claude plan","rows":[{"name":"5 hour limit","left":88,"resets":null}],)"
              R"("extra":"Extra paid usage is off"})");
    // The pid comes from the recorded line whose input has the request id "usage". Checking that
    // it is above zero matters, because kill with pid 0 addresses the test's own process group and
    // would succeed.
    pid_t asked = 0;
    for (const auto& line : home.records())
        if (line.as_object().contains("input") && line.at("input").as_object().if_contains("request_id") &&
            line.at("input").at("request_id") == "usage")
            asked = static_cast<pid_t>(line.at("pid").to_number<std::int64_t>());
    ASSERT_GT(asked, 0);
    // Signal 0 delivers nothing and just asks whether the process exists. The check is repeated
    // because the child may still be ending when the answer arrives.
    EXPECT_TRUE(testing::eventually([&] { return ::kill(asked, 0) != 0; }));
}

// The tool prints tab-separated columns: group, window, share left and an optional reset, which is
// null when absent. The "Other" line is skipped, and so is the line on standard error, though it
// looks like a row. The doubled backslashes and percent signs are for the shell's printf, which
// turns them into tabs and single percent signs.
TEST_F(PlanCommands, the_google_tools_usage_lines_become_rows) {
    const auto agy = home.home / ".local/bin/agy";
    testing::write_program(agy, "#!/bin/sh\n"
                                "printf 'Gemini Models\\tFive hours\\t80%%\\nOther\\tx\\t1%%\\n"
                                "Gemini Models\\tWeek\\t35%%\\tMonday\\n'\n"
                                "echo 'Gemini Models\tFive\t1%' >&2\n");
    auto answer = fixture.call("plan_usage", json::object{{"kind", "gemini"}});
    ASSERT_TRUE(answer->value) << answer->error.value_or("");
    EXPECT_EQ(write_json(*answer->value),
              R"({"plan":"Google AI plan","rows":[{"name":"5 hour limit","left":80,"resets":null},)"
              R"({"name":"Weekly limit","left":35,"resets":"Monday"}],"extra":""})");

    // Output without a readable line is an error and not an empty list of rows, even though the
    // program itself succeeds.
    testing::write_program(agy, "#!/bin/sh\necho nothing to see\n");
    EXPECT_EQ(fixture.error_of("plan_usage", json::object{{"kind", "gemini"}}), "The Google tool gave no numbers");
}

// An unknown kind and a missing tool get different sentences, so the user can tell what to do. The
// kind is not matched loosely: "Claude" with a capital is refused.
TEST_F(PlanCommands, kinds_without_a_reader_give_their_sentences) {
    struct Case {
        std::string command, kind, error;
    };
    for (const auto& c : std::vector<Case>{
             {"plan_usage", "local", "No such plan"},
             {"plan_usage", "gemini", "The Google tool (agy) is not installed on this computer"},
             {"plan_usage", "codex", "Codex is not installed on this computer"},
             {"burn", "Claude", "No such plan"},
         })
        EXPECT_EQ(fixture.error_of(c.command, json::object{{"kind", c.kind}}), c.error) << c.command << " " << c.kind;
}

}  // namespace
}  // namespace qv
