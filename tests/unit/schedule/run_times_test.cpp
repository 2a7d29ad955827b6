/*
 * Checks how a When, such as daily at 02:30, becomes the list of instants at which it is due
 * inside a window of time. Most of the work is one table, run through due_times with a real time
 * zone, with many rows placed on the days when the clocks change. Expected instants carry their
 * own UTC offset and are turned into epoch seconds by at(), so they do not rely on the zone rules
 * being tested. The remaining tests cover reading the clock text and the JSON form of a When.
 */
#include "schedule/run_times.h"

#include "util/time.h"

#include <gtest/gtest.h>

#include <chrono>

namespace qv {
namespace {

// Gives whole seconds since the epoch. A text that does not parse fails the test and gives 0,
// which keeps the empty result from being dereferenced.
std::int64_t at(const char* text) {
    auto parsed = parse_rfc3339(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(parsed->time_since_epoch()).count();
}

When daily(const char* time) { return When{.kind = WhenKind::Daily, .time = time}; }
// Takes an optional so that a missing step and a step of 0 can be tested apart; both mean every
// hour.
When hours(const char* time, std::optional<std::uint32_t> every) { return When{.kind = WhenKind::Hours, .time = time, .every = every}; }
When weekly(const char* time, std::optional<std::uint32_t> day) { return When{.kind = WhenKind::Weekly, .time = time, .day = day}; }
When once(const char* time, const char* date) { return When{.kind = WhenKind::Once, .time = time, .date = std::string(date)}; }

TEST(RunTimes, clock_times_read_only_in_their_exact_form) {
    // The number is minutes since midnight: 09:30 is 9 * 60 + 30 = 570. Empty braces mean the text
    // is refused. Five characters are needed, so "9:30" fails, but a plus sign may stand in for
    // the first digit of either pair: "+9:+5" is 9 * 60 + 5 = 545.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"00:00", 0},       {"23:59", 1439},     {"09:30", 570},      {"+9:30", 570},  {"+9:+5", 545},
        {"9:30", {}},       {"09:30:00", {}},    {"24:00", {}},       {"09:60", {}},   {" 9:30", {}},
        {"-1:30", {}},      {"0a:00", {}},       {"09.30", {}},       {"", {}},
    };
    for (const auto& [text, minute] : cases) EXPECT_EQ(read_clock_time(text), minute) << text;
}

// Each case in its zone; the instants are written with their local offsets.
TEST(RunTimes, due_times_in_two_zones_with_their_summer_time_days) {
    struct Case {
        const char* name;
        const char* zone;
        // Weekly days count from Monday as 0 to Sunday as 6; with 7 or no day at all the rule has
        // no runs.
        When when;
        // The window leaves out from and includes to, so windows laid end to end give an instant
        // on their border exactly once. A window whose end is before its start is empty.
        const char* from;
        const char* to;
        // The full expected result in time order; an empty list means no run.
        std::vector<const char*> runs;
    };
    // On 30 March Berlin jumps from 02:00 to 03:00, so 02:30 does not exist and runs at
    // 03:30+02:00, the instant 02:30 would have been at the old offset. An hourly rule would then
    // reach 03:00 twice, from 02:00 and from 03:00, and must give it once. On 26 October 02:30
    // happens twice, and the one at +02:00 is taken. Hours start afresh each day: from 09:00 every
    // 5 gives 09:00, 14:00 and 19:00, since the next step passes midnight.
    const std::vector<Case> cases = {
        {"Berlin: a time in the spring gap runs an hour later", "Europe/Berlin", daily("02:30"),
         "2025-03-29T00:00:00+01:00", "2025-04-01T00:00:00+02:00",
         {"2025-03-29T02:30:00+01:00", "2025-03-30T03:30:00+02:00", "2025-03-31T02:30:00+02:00"}},
        {"Berlin: the repeated autumn hour runs once, at its first instant", "Europe/Berlin", daily("02:30"),
         "2025-10-25T00:00:00+02:00", "2025-10-28T00:00:00+01:00",
         {"2025-10-25T02:30:00+02:00", "2025-10-26T02:30:00+02:00", "2025-10-27T02:30:00+01:00"}},
        {"Berlin: hours at 02:00 and 03:00 in the gap give 03:00 once", "Europe/Berlin", hours("00:00", 1),
         "2025-03-30T01:00:00+01:00", "2025-03-30T04:00:00+02:00",
         {"2025-03-30T03:00:00+02:00", "2025-03-30T04:00:00+02:00"}},
        {"Berlin: hours in the repeated hour take its first instant", "Europe/Berlin", hours("01:00", 1),
         "2025-10-26T00:00:00+02:00", "2025-10-26T03:30:00+01:00",
         {"2025-10-26T01:00:00+02:00", "2025-10-26T02:00:00+02:00", "2025-10-26T03:00:00+01:00"}},
        {"New York: a time in the spring gap runs an hour later", "America/New_York", daily("02:30"),
         "2025-03-08T12:00:00-05:00", "2025-03-10T12:00:00-04:00",
         {"2025-03-09T03:30:00-04:00", "2025-03-10T02:30:00-04:00"}},
        {"New York: the repeated autumn hour runs once", "America/New_York", daily("01:30"),
         "2025-11-02T00:00:00-04:00", "2025-11-02T23:00:00-05:00", {"2025-11-02T01:30:00-04:00"}},
        {"New York: a one-off on the gap day", "America/New_York", once("02:15", "2025-03-09"),
         "2025-03-01T00:00:00-05:00", "2025-03-31T00:00:00-04:00", {"2025-03-09T03:15:00-04:00"}},
        {"New York: weekly on Mondays", "America/New_York", weekly("09:00", 0), "2025-03-01T00:00:00-05:00",
         "2025-03-15T00:00:00-04:00", {"2025-03-03T09:00:00-05:00", "2025-03-10T09:00:00-04:00"}},
        {"an instant equal to from is left out, one equal to to is kept", "Europe/Berlin", daily("09:00"),
         "2025-06-02T09:00:00+02:00", "2025-06-03T09:00:00+02:00", {"2025-06-03T09:00:00+02:00"}},
        {"hours every 5 from 09:00 start again each day", "Europe/Berlin", hours("09:00", 5),
         "2025-06-02T00:00:00+02:00", "2025-06-03T10:00:00+02:00",
         {"2025-06-02T09:00:00+02:00", "2025-06-02T14:00:00+02:00", "2025-06-02T19:00:00+02:00",
          "2025-06-03T09:00:00+02:00"}},
        {"hours from 23:30 run only at 23:30", "Europe/Berlin", hours("23:30", 5), "2025-06-02T00:00:00+02:00",
         "2025-06-03T00:00:00+02:00", {"2025-06-02T23:30:00+02:00"}},
        {"hours without every run every hour", "Europe/Berlin", hours("21:00", std::nullopt),
         "2025-06-02T00:00:00+02:00", "2025-06-03T00:00:00+02:00",
         {"2025-06-02T21:00:00+02:00", "2025-06-02T22:00:00+02:00", "2025-06-02T23:00:00+02:00"}},
        {"hours with every 0 run every hour", "Europe/Berlin", hours("22:00", 0), "2025-06-02T00:00:00+02:00",
         "2025-06-03T00:00:00+02:00", {"2025-06-02T22:00:00+02:00", "2025-06-02T23:00:00+02:00"}},
        {"a step of a day or more leaves the first time", "Europe/Berlin", hours("08:00", 30),
         "2025-06-02T00:00:00+02:00", "2025-06-03T00:00:00+02:00", {"2025-06-02T08:00:00+02:00"}},
        {"weekly with day 6 runs on Sundays", "Europe/Berlin", weekly("10:00", 6), "2025-06-01T00:00:00+02:00",
         "2025-06-15T00:00:00+02:00", {"2025-06-01T10:00:00+02:00", "2025-06-08T10:00:00+02:00"}},
        {"weekly without a day never runs", "Europe/Berlin", weekly("10:00", std::nullopt),
         "2025-06-01T00:00:00+02:00", "2025-06-15T00:00:00+02:00", {}},
        {"weekly with day 7 never runs", "Europe/Berlin", weekly("10:00", 7), "2025-06-01T00:00:00+02:00",
         "2025-06-15T00:00:00+02:00", {}},
        {"weekdays skip a weekend", "Europe/Berlin", When{.kind = WhenKind::Weekdays, .time = "09:00"},
         "2025-06-07T00:00:00+02:00", "2025-06-09T00:00:00+02:00", {}},
        {"a one-off before the window gives nothing", "Europe/Berlin", once("09:00", "2025-06-01"),
         "2025-06-02T00:00:00+02:00", "2025-07-01T00:00:00+02:00", {}},
        {"a one-off on a day that does not exist never runs", "Europe/Berlin", once("09:00", "2025-02-30"),
         "2025-01-01T00:00:00+01:00", "2025-04-01T00:00:00+02:00", {}},
        {"+9:30 reads as 09:30", "Europe/Berlin", daily("+9:30"), "2025-06-02T00:00:00+02:00",
         "2025-06-02T23:00:00+02:00", {"2025-06-02T09:30:00+02:00"}},
        {"a time that is not a clock time never runs", "Europe/Berlin", daily("9:30"), "2025-06-02T00:00:00+02:00",
         "2025-06-05T00:00:00+02:00", {}},
        {"an empty window gives nothing", "Europe/Berlin", daily("09:00"), "2025-06-03T00:00:00+02:00",
         "2025-06-02T00:00:00+02:00", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name that is not found gives null, and the ASSERT ends the test before that reaches
        // due_times.
        const auto* zone = find_time_zone(c.zone);
        ASSERT_NE(zone, nullptr);
        std::vector<std::int64_t> expected;
        for (const char* run : c.runs) expected.push_back(at(run));
        // Compares whole lists, so an extra, doubled or misplaced run fails as surely as a missing
        // one.
        EXPECT_EQ(due_times(c.when, at(c.from), at(c.to), zone), expected);
    }
    // The kind is replaced after building, because daily() sets a known one. "Daily" with a
    // capital is not a known name, so a window of three days holds no run although the time is
    // valid.
    When capital = daily("09:00");
    capital.kind = when_kind_of("Daily");
    EXPECT_TRUE(due_times(capital, at("2025-06-02T00:00:00Z"), at("2025-06-05T00:00:00Z"), nullptr).empty());
}

TEST(RunTimes, a_when_reads_with_its_types_and_writes_its_keys_in_order) {
    // The keys arrive shuffled and with an unknown "x". Writing puts them in the fixed order kind,
    // time, date, every, day and drops "x", yet keeps "date" and "every" even though a weekly rule
    // runs by its day.
    auto read = read_json<When>(*parse_json(R"({"day":2,"every":3,"x":1,"date":"2025-03-09","time":"09:00","kind":"weekly"})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(write_json(when_json(*read)), R"({"kind":"weekly","time":"09:00","date":"2025-03-09","every":3,"day":2})");
    // Reading fails on a missing time, a negative step and a time given as a number. It checks
    // types and presence only; whether a value makes sense, as with "9:30", is decided later when
    // the due times are worked out.
    EXPECT_FALSE(read_json<When>(*parse_json(R"({"kind":"daily"})")));
    EXPECT_FALSE(read_json<When>(*parse_json(R"({"kind":"hours","time":"09:00","every":-1})")));
    EXPECT_FALSE(read_json<When>(*parse_json(R"({"kind":"daily","time":900})")));
}

}  // namespace
}  // namespace qv
