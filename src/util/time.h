// Wall-clock time as numbers and RFC 3339 text, and the local calendar.
// Functions that take a zone treat nullptr as UTC; those without one use the
// local zone (see local_time_zone). None of them throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace qv {

using TimePoint = std::chrono::system_clock::time_point;

[[nodiscard]] std::int64_t unix_millis_now();
[[nodiscard]] std::int64_t unix_seconds_now();

// "2026-12-21T15:52:51Z"; the fraction is dropped (rounded towards the past).
[[nodiscard]] std::string rfc3339_utc(TimePoint time);
// "2026-12-21T15:52:51.123Z", always three digits.
[[nodiscard]] std::string rfc3339_utc_millis(TimePoint time);

// "2026-12-21T16:52:51+01:00" in the zone's offset at that instant. The rare
// historical offsets that are not whole minutes are written in UTC instead,
// since RFC 3339 has no way to spell them.
[[nodiscard]] std::string rfc3339_local(TimePoint time);
[[nodiscard]] std::string rfc3339_local(TimePoint time, const date::time_zone* zone);

// Reads "YYYY-MM-DD?hh:mm:ss[.fraction]<offset>", where ? is 'T', 't' or a
// space, the fraction has any number of digits (those past the clock's
// resolution are dropped) and the offset is 'Z', 'z' or ±hh:mm. A leap second
// (":60") reads as the first second after it. Gives none for any other text,
// for impossible dates and times, and for instants the clock cannot hold.
[[nodiscard]] std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The local calendar month "YYYY-MM" and day "YYYY-MM-DD" of an instant.
[[nodiscard]] std::string local_month(TimePoint time);
[[nodiscard]] std::string local_month(TimePoint time, const date::time_zone* zone);
[[nodiscard]] std::string local_day(TimePoint time);
[[nodiscard]] std::string local_day(TimePoint time, const date::time_zone* zone);

// The zone named by TZ when it names one (":Europe/Paris" and a path into
// the system zone folder work too; an empty TZ is UTC, as in the C library),
// else the system's zone, else UTC. Read afresh on every call, so a changed
// TZ takes effect at once. Null only if the system has no zone database.
[[nodiscard]] const date::time_zone* local_time_zone();

// The zone of this IANA name ("Pacific/Auckland"), or null if unknown.
[[nodiscard]] const date::time_zone* find_time_zone(std::string_view name);

}  // namespace qv
