/*
 * Turns a schedule of local clock times into the instants at which it runs. due_times walks the
 * local days around a window, asks for the clock times that the schedule has on each day, converts
 * each one through the time zone and keeps those inside the window. The same helpers that parse
 * times and dates also back the checks offered to other code, so what passes there can be computed
 * here. A schedule is read from and written to JSON through one table of kind names. Nothing here
 * keeps state between calls.
 */
#include "schedule/run_times.h"

#include "util/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>

namespace qv {

namespace {

namespace chrono = std::chrono;

constexpr int kMinutesPerDay = 1440;
// Instants beyond the years 1 to 9999 are taken as those ends, so that the
// calendar never leaves the range the date library handles.
constexpr std::int64_t kFirstInstant = -62'135'596'800;
constexpr std::int64_t kLastInstant = 253'402'300'799;

// Indexes two bytes without a check, so the caller must pass exactly two; read_clock_time makes
// sure of it by its size test. "07" and "+7" both give 7, while "7 " gives none.
std::optional<int> clock_part(std::string_view two) {
    if (two[0] == '+' && two[1] >= '0' && two[1] <= '9') return two[1] - '0';
    if (two[0] >= '0' && two[0] <= '9' && two[1] >= '0' && two[1] <= '9') return (two[0] - '0') * 10 + (two[1] - '0');
    return std::nullopt;
}

std::optional<date::year_month_day> read_date(std::string_view text) {
    std::istringstream in{std::string(text)};
    date::year_month_day day{};
    in >> date::parse("%Y-%m-%d", day);
    if (in.fail() || !day.ok()) return std::nullopt;
    // Text left over after the date makes it invalid, so "2025-03-09x" is refused.
    if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    return day;
}

// 0 = Monday ... 6 = Sunday.
unsigned weekday_number(date::sys_days day) {
    // c_encoding counts from Sunday as 0. Sunday gives (0 + 6) % 7 = 6 and Monday (1 + 6) % 7 = 0.
    return (date::weekday(day).c_encoding() + 6) % 7;
}

date::sys_days local_day_of(std::int64_t instant, const date::time_zone* zone) {
    const auto seconds = date::sys_seconds(chrono::seconds(instant));
    // floor rounds towards the past, which keeps instants before 1970 on the right day: -1 belongs
    // to 31 December 1969, not to 1 January 1970.
    if (!zone) return chrono::floor<date::days>(seconds);
    const auto local = zone->to_local(seconds);
    // The result is a local calendar day held in a sys_days type; it is not the UTC midnight of
    // that day.
    return date::sys_days(chrono::floor<date::days>(local).time_since_epoch());
}

// The instant of a local time: the earlier of two, or none in a gap.
std::optional<std::int64_t> instant_of(date::local_seconds local, const date::time_zone* zone) {
    if (!zone) return local.time_since_epoch().count();
    const date::local_info info = zone->get_info(local);
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    // For a time that occurs twice, `first` is the offset in force before the change. With +2
    // hours going to +1, local 02:30 becomes 00:30 UTC, the earlier of the two.
    return (local - info.first.offset).time_since_epoch().count();
}

// Gives the minutes of the day at which the schedule runs on one local day; an empty list means it
// does not run that day.
std::vector<int> clock_times(const When& when, int minute, date::sys_days day) {
    switch (when.kind) {
    case WhenKind::Daily:
        return {minute};
    case WhenKind::Weekdays:
        return weekday_number(day) < 5 ? std::vector<int>{minute} : std::vector<int>{};
    case WhenKind::Weekly:
        return when.day && *when.day == weekday_number(day) ? std::vector<int>{minute} : std::vector<int>{};
    case WhenKind::Hours: {
        // An interval of 0 or none counts as 1, without which the loop would never end. The 64-bit
        // type holds 60 times the largest 32-bit value.
        const std::int64_t step = 60 * static_cast<std::int64_t>(std::max<std::uint32_t>(when.every.value_or(1), 1));
        std::vector<int> out;
        // Counting starts afresh each day. From 09:00 every 5 hours gives 540, 840 and 1140, that
        // is 09:00, 14:00 and 19:00; the next, 1440, is past the day's end.
        for (std::int64_t at = minute; at < kMinutesPerDay; at += step) out.push_back(static_cast<int>(at));
        return out;
    }
    case WhenKind::Once:
        if (when.date) {
            auto named = read_date(*when.date);
            if (named && date::sys_days(*named) == day) return {minute};
        }
        return {};
    case WhenKind::Other:
        return {};
    }
    return {};
}

struct KindName {
    WhenKind kind;
    std::string_view text;
};
// Serves both directions, reading and writing. Other is left out on purpose of the lookup:
// kind_text falls through to the text that was stored.
constexpr std::array<KindName, 5> kKindNames = {{{WhenKind::Daily, "daily"},
                                                 {WhenKind::Weekdays, "weekdays"},
                                                 {WhenKind::Weekly, "weekly"},
                                                 {WhenKind::Hours, "hours"},
                                                 {WhenKind::Once, "once"}}};

std::string_view kind_text(const When& when) {
    for (const auto& name : kKindNames)
        if (name.kind == when.kind) return name.text;
    return when.other_kind;
}

}  // namespace

WhenKind when_kind_of(std::string_view text) {
    for (const auto& name : kKindNames)
        if (name.text == text) return name.kind;
    return WhenKind::Other;
}

json::object when_json(const When& when) {
    json::object out;
    out["kind"] = kind_text(when);
    out["time"] = when.time;
    if (when.date) out["date"] = *when.date;
    if (when.every) out["every"] = static_cast<std::int64_t>(*when.every);
    if (when.day) out["day"] = static_cast<std::int64_t>(*when.day);
    return out;
}

std::optional<int> read_clock_time(std::string_view text) {
    if (text.size() != 5 || text[2] != ':') return std::nullopt;
    auto hour = clock_part(text.substr(0, 2));
    auto minute = clock_part(text.substr(3, 2));
    // Midnight is "00:00"; "24:00" is refused.
    if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
    // "17:30" gives 17 * 60 + 30 = 1050.
    return *hour * 60 + *minute;
}

bool reads_as_date(std::string_view text) {
    return read_date(text).has_value();
}

std::vector<std::int64_t> due_times(const When& when, std::int64_t from, std::int64_t to, const date::time_zone* zone) {
    from = std::clamp(from, kFirstInstant, kLastInstant);
    to = std::clamp(to, kFirstInstant, kLastInstant);
    std::vector<std::int64_t> out;
    if (from >= to) return out;
    const auto minute = read_clock_time(when.time);
    if (!minute) return out;
    // A day more on either side catches times that the one-hour shift moves over midnight. The
    // test against the window drops what is too much.
    const date::sys_days first = local_day_of(from, zone) - date::days(1);
    const date::sys_days last = local_day_of(to, zone) + date::days(1);
    for (date::sys_days day = first; day <= last; day += date::days(1)) {
        for (int at : clock_times(when, *minute, day)) {
            const date::local_seconds local(day.time_since_epoch() + chrono::minutes(at));
            auto instant = instant_of(local, zone);
            // Clocks that jump forward skip this time: it runs an hour later.
            if (!instant) instant = instant_of(local + chrono::hours(1), zone);
            // The start is excluded and the end included, so a run at exactly `from` is not given
            // again when the next window begins there.
            if (instant && *instant > from && *instant <= to) out.push_back(*instant);
        }
    }
    // Sorting puts equal instants side by side for unique, and callers rely on the order to take
    // the first or last. An hourly schedule yields duplicates when 02:00 is skipped: it moves to
    // 03:00, where a run already stands.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::int64_t> due_times(const When& when, std::int64_t from, std::int64_t to) {
    return due_times(when, from, to, local_time_zone());
}

std::expected<When, std::string> JsonRead<When>::read(const json::value& value) {
    // The kind is read as plain text first, because an unknown one is no error: it becomes Other
    // and keeps its text for when_json. A missing kind or time does fail the read.
    std::string kind;
    auto read = read_record<When>(value, "When", [&kind](RecordReader& r, When& when) {
        r.field("kind", kind, Presence::Required);
        r.field("time", when.time, Presence::Required);
        r.field("date", when.date, Presence::Optional);
        r.field("every", when.every, Presence::Optional);
        r.field("day", when.day, Presence::Optional);
    });
    if (!read) return read;
    read->kind = when_kind_of(kind);
    if (read->kind == WhenKind::Other) read->other_kind = std::move(kind);
    return read;
}

}  // namespace qv
