// The run times of a schedule: the local clock times and days of a `When`
// turned into instants, with the time zone's summer-time rules. Pure; no state.
#pragma once

#include "util/json_read.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace date {
class time_zone;
}

namespace qv {

// How often a task runs. A stored kind that is none of these is Other: it
// never runs, and its text is kept so that it is written back as it was.
enum class WhenKind : std::uint8_t { Daily, Weekdays, Weekly, Hours, Once, Other };

// A task's schedule. The clock time and the date are local to the computer.
struct When {
    WhenKind kind = WhenKind::Other;
    std::string other_kind;  // the stored text of an Other kind
    std::string time;  // "HH:MM" on the 24 hour clock; for "hours" the first run of each day
    std::optional<std::string> date;   // "once": the local day, 2025-03-09
    std::optional<std::uint32_t> every;  // "hours": hours between runs, 0 counted as 1
    std::optional<std::uint32_t> day;    // "weekly": 0 = Monday ... 6 = Sunday

    bool operator==(const When&) const = default;
};

// The kind that a stored text names: "daily", "weekdays", "weekly", "hours"
// or "once", exactly; Other for anything else.
[[nodiscard]] WhenKind when_kind_of(std::string_view text);

// Keys in the order kind, time, date, every, day; absent ones left out.
[[nodiscard]] json::object when_json(const When& when);

// The minute of the day of "HH:MM": exactly five bytes, a colon third, each
// part two digits or a plus sign and one digit; none otherwise.
[[nodiscard]] std::optional<int> read_clock_time(std::string_view text);

// Whether `text` names a real calendar day as year-month-day.
[[nodiscard]] bool reads_as_date(std::string_view text);

// The distinct instants t (Unix seconds) with from < t <= to at which the
// schedule runs, ascending, in `zone` (null: UTC). A local time that repeats
// runs at its first instant; one skipped by a forward jump runs an hour later.
// Never fails: a schedule that cannot run gives nothing.
[[nodiscard]] std::vector<std::int64_t> due_times(const When& when, std::int64_t from, std::int64_t to,
                                                  const date::time_zone* zone);
// The same in the computer's own time zone.
[[nodiscard]] std::vector<std::int64_t> due_times(const When& when, std::int64_t from, std::int64_t to);

template <>
struct JsonRead<When> {
    static std::expected<When, std::string> read(const json::value& value);
};

}  // namespace qv
