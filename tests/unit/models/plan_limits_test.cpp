// The plan readers: percent left, window names and reset times for each
// company's answer, and the Google plan's grants.
#include "models/plan_limits.h"

#include "support/parsed.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv {
namespace {

using testing::parsed;

TEST(TimeLeftText, the_left_percentage_is_rounded_away_from_zero_and_kept_within_bounds) {
    struct Case {
        std::optional<double> used;
        std::int64_t left;
    };
    // What is left is 100 minus the used share, then rounded: 12.5 leaves 87.5, which gives 88,
    // and 12.6 leaves 87.4, which gives 87. The 99.5 case tells this rounding from rounding to
    // even, which would turn 0.5 into 0. No number and NaN both count as nothing used.
    const Case cases[] = {
        {12.5, 88}, {12.4, 88}, {12.6, 87}, {103, 0}, {-5, 100}, {0, 100}, {100, 0}, {99.5, 1},
        {std::nullopt, 100}, {std::numeric_limits<double>::quiet_NaN(), 100},
    };
    for (const auto& c : cases) {
        json::object window = time_left_text("5 hour limit", c.used, nullptr);
        EXPECT_EQ(window.at("left"), json::value(c.left)) << (c.used ? std::to_string(*c.used) : "none");
    }
    // Compared as written text, so the order of the keys is fixed too.
    EXPECT_EQ(write_json(time_left_text("Weekly limit", 40, "soon")),
              R"({"name":"Weekly limit","left":60,"resets":"soon"})");
}

TEST(CodexRateLimits, windows_are_named_by_length_and_reset_times_written_in_utc) {
    struct Case {
        const char* name;
        const char* window;
        const char* limit;
    };
    // Hours are whole minutes divided by 60 with the rest dropped, so 90 gives 1; 10080 minutes,
    // seven days, get the weekly name instead. A duration that is missing, negative or written as
    // 300.0 counts as 0. Resets are whole seconds from 1970, and -1 is still valid; 253402300800
    // is the first second of the year 10000 and becomes null, as do fractions and texts.
    const Case cases[] = {
        {"five hours", R"({"windowDurationMins": 300, "usedPercent": 25, "resetsAt": 0})",
         R"({"name":"5 hour limit","left":75,"resets":"1970-01-01T00:00:00+00:00"})"},
        {"a week", R"({"windowDurationMins": 10080, "usedPercent": 12.5, "resetsAt": 1798240000})",
         R"({"name":"Weekly limit","left":88,"resets":"2026-12-25T23:06:40+00:00"})"},
        {"a day", R"({"windowDurationMins": 1440})", R"({"name":"24 hour limit","left":100,"resets":null})"},
        {"ninety minutes", R"({"windowDurationMins": 90, "resetsAt": -1})",
         R"({"name":"1 hour limit","left":100,"resets":"1969-12-31T23:59:59+00:00"})"},
        {"no duration", R"({"usedPercent": "50", "resetsAt": 10.5})",
         R"({"name":"0 hour limit","left":100,"resets":null})"},
        {"a negative or fractional duration", R"({"windowDurationMins": -300, "resetsAt": "1970-01-01"})",
         R"({"name":"0 hour limit","left":100,"resets":null})"},
        {"a fractional duration", R"({"windowDurationMins": 300.0})",
         R"({"name":"0 hour limit","left":100,"resets":null})"},
        {"a reset beyond four-digit years", R"({"windowDurationMins": 300, "resetsAt": 253402300800})",
         R"({"name":"5 hour limit","left":100,"resets":null})"},
    };
    for (const auto& c : cases) {
        json::array limits = codex_rate_limits(json::array{parsed(c.window)});
        ASSERT_EQ(limits.size(), 1u) << c.name;
        EXPECT_EQ(write_json(limits[0]), c.limit) << c.name;
    }
    // Only the object becomes a window; null and 7 are passed over without an error.
    EXPECT_EQ(codex_rate_limits(parsed(R"([null, {"windowDurationMins": 300}, 7])").as_array()).size(), 1u);
}

TEST(ClaudeRateLimits, windows_follow_the_table_and_copy_the_reset_value) {
    // The Sonnet window comes first here but last in the result, which keeps the table's order. A
    // null window and an unknown key are dropped, while a utilization that is no number still
    // gives a window with 100 left.
    const json::value limits = parsed(R"({
        "seven_day_sonnet": {"utilization": 90.4, "resets_at": 1798240000},
        "five_hour": {"utilization": 12, "resets_at": "2026-12-21T20:00:00Z"},
        "seven_day": {"utilization": "high"},
        "seven_day_opus": null,
        "other": {"utilization": 1}
    })");
    EXPECT_EQ(write_json(claude_rate_limits(limits)),
              R"([{"name":"5 hour limit","left":88,"resets":"2026-12-21T20:00:00Z"},)"
              R"({"name":"Weekly limit","left":100,"resets":null},)"
              R"({"name":"Weekly limit, Sonnet","left":10,"resets":1798240000}])");
    // An empty object is enough for a window, unlike the null above.
    EXPECT_EQ(claude_rate_limits(parsed(R"({"seven_day_opus": {}})")).at(0).at("name"), "Weekly limit, Opus");
    EXPECT_TRUE(claude_rate_limits(parsed("[]")).empty());
}

TEST(PlanWindowName, only_gemini_lines_with_a_number_become_windows) {
    struct Case {
        const char* name;
        const char* line;
        const char* limit;  // empty: skipped
    };
    // The number here is already the share left, so 73% stays 73 and 120 is held to 100. Only
    // "Five" with a capital names the 5 hour limit; "five" falls to the weekly name. An empty
    // reset field stays an empty text, whereas an absent one becomes null.
    const Case cases[] = {
        {"five hours with a reset", "Gemini Models\tFive-hour window\t73%\tresets in 2 hours",
         R"({"name":"5 hour limit","left":73,"resets":"resets in 2 hours"})"},
        {"weekly without a reset", "  Gemini Models\tWeekly\t40.5%%  ", R"({"name":"Weekly limit","left":41,"resets":null})"},
        {"more than all", "Gemini Models\tfive\t120", R"({"name":"Weekly limit","left":100,"resets":null})"},
        {"an empty reset field", "Gemini Models\tFive\t5\t\tlater", R"({"name":"5 hour limit","left":5,"resets":""})"},
        {"not a number", "Gemini Models\tFive\tlots\tlater", ""},
        {"an empty number", "Gemini Models\tFive\t%", ""},
        {"two fields", "Gemini Models\tFive", ""},
        {"another first field", "Gemini Pro\tFive\t73%", ""},
        {"spaces instead of tabs", "Gemini Models  Five  73%", ""},
    };
    for (const auto& c : cases) {
        json::array limits = plan_window_name(c.line);
        EXPECT_EQ(limits.empty() ? "" : write_json(limits[0]), c.limit) << c.name;
    }
    // The plan line and the blank line are skipped, and the carriage return after 10% does not
    // spoil the number.
    json::array two = plan_window_name("Plan: Pro\nGemini Models\tFive\t10%\r\n\nGemini Models\tWeek\t20%");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].at("left"), 10);
    EXPECT_EQ(two[1].at("left"), 20);
}

TEST(PlanGrants, only_available_grants_are_kept_with_their_dates) {
    // The status must match exactly, so "Available" is dropped, and so is the bare text, which is
    // no object. An available grant without dates is kept with nulls.
    const json::value grants = parsed(R"([
        {"status": "available", "grantedAt": "2026-12-01", "expiresAt": "2027-01-01"},
        {"status": "used", "grantedAt": "2026-11-01"},
        {"status": "Available"},
        {"status": "available"},
        "available"
    ])");
    EXPECT_EQ(write_json(plan_grants(grants.as_array())),
              R"([{"got":"2026-12-01","by":"2027-01-01"},{"got":null,"by":null}])");
}

}  // namespace
}  // namespace qv
