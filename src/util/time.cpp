/*
 * Turns instants into calendar text and back, with the date library supplying calendar arithmetic
 * and zone rules. The writers round an instant down to whole seconds, add the zone's offset where
 * a local reading is wanted, and pass the shifted count to the same day and digit helpers.
 * parse_rfc3339 goes the other way, with one cursor that its small readers move along the text. A
 * failed zone lookup becomes null and a null zone becomes offset zero, so those exceptions do not
 * reach callers.
 */
#include "util/time.h"

#include <date/date.h>
#include <date/tz.h>

#include <cstdlib>
#include <exception>

namespace qv {

namespace chrono = std::chrono;

static constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";
static constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t unix_millis_now() {
    // Rounding down, not towards zero, keeps the steps even across 1970: half a millisecond before
    // it is -1, not 0.
    return chrono::floor<chrono::milliseconds>(chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_seconds_now() {
    return chrono::floor<chrono::seconds>(chrono::system_clock::now().time_since_epoch()).count();
}

static void append_digits(std::string& out, long long value, int width) {
    char buffer[24];
    int length = 0;
    const bool negative = value < 0;
    // Unsigned subtraction from zero gives the magnitude even of the lowest long long, whose plain
    // negation would overflow.
    unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    // Digits come lowest first and are written out backwards below. The loop also pads with zeros
    // up to `width`, so 7 at width 2 becomes "07"; a minus sign is not counted in the width. The
    // longest 64-bit value has 20 digits, which the buffer holds.
    do {
        buffer[length++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0 || length < width);
    if (negative)
        out += '-';
    while (length > 0)
        out += buffer[--length];
}

// Seconds since 1970-01-01 00:00 of whichever calendar (UTC or a local one)
// the caller means.
static date::year_month_day calendar_day(chrono::seconds since_epoch) {
    // Rounding down puts one second before the epoch on 1969-12-31 instead of 1970-01-01.
    return date::year_month_day{date::sys_days{chrono::floor<date::days>(since_epoch)}};
}

static void append_year_month(std::string& out, date::year_month_day day) {
    append_digits(out, static_cast<int>(day.year()), 4);
    out += '-';
    append_digits(out, static_cast<unsigned>(day.month()), 2);
}

static void append_date_time(std::string& out, chrono::seconds since_epoch) {
    const date::year_month_day day = calendar_day(since_epoch);
    append_year_month(out, day);
    out += '-';
    append_digits(out, static_cast<unsigned>(day.day()), 2);
    // Never negative, because the day was rounded down: for -1 the day is -1, and -1 + 86400 =
    // 86399, which prints as 23:59:59.
    const std::int64_t second_of_day = since_epoch.count() - chrono::floor<date::days>(since_epoch).count() * kSecondsPerDay;
    out += 'T';
    append_digits(out, second_of_day / 3600, 2);
    out += ':';
    append_digits(out, second_of_day / 60 % 60, 2);
    out += ':';
    append_digits(out, second_of_day % 60, 2);
}

static chrono::seconds whole_seconds(TimePoint time) {
    return chrono::floor<chrono::seconds>(time.time_since_epoch());
}

std::string rfc3339_utc(TimePoint time) {
    std::string out;
    append_date_time(out, whole_seconds(time));
    out += 'Z';
    return out;
}

std::string rfc3339_utc_millis(TimePoint time) {
    const chrono::milliseconds millis = chrono::floor<chrono::milliseconds>(time.time_since_epoch());
    // Seconds and remainder both derive from the rounded milliseconds, so the remainder stays
    // within 0 to 999: -1 ms splits into second -1 and 999 ms.
    const chrono::seconds seconds = chrono::floor<chrono::seconds>(millis);
    std::string out;
    append_date_time(out, seconds);
    out += '.';
    append_digits(out, (millis - seconds).count(), 3);
    out += 'Z';
    return out;
}

// What to add to UTC for the zone's clock reading. It depends on the instant as well as the zone,
// since daylight saving and changes of law move it.
static chrono::seconds offset_at(const date::time_zone* zone, chrono::seconds since_epoch) {
    if (zone == nullptr)
        return chrono::seconds{0};
    try {
        return zone->get_info(date::sys_seconds{since_epoch}).offset;
    } catch (const std::exception&) {
        return chrono::seconds{0};
    }
}

std::string rfc3339_local(TimePoint time) {
    return rfc3339_local(time, local_time_zone());
}

std::string rfc3339_local(TimePoint time, const date::time_zone* zone) {
    const chrono::seconds utc = whole_seconds(time);
    const chrono::seconds offset = offset_at(zone, utc);
    // An offset of 9 minutes 21 seconds is 561 seconds, and 561 % 60 = 21 sends it to the UTC
    // form.
    if (offset.count() % 60 != 0)
        return rfc3339_utc(time);
    std::string out;
    // The shifted count is no longer a true instant; the helpers print it as if it were UTC, which
    // yields the local reading: 15:52:51 plus 3600 seconds prints as 16:52:51.
    append_date_time(out, utc + offset);
    const std::int64_t minutes = offset.count() / 60;
    out += minutes < 0 ? '-' : '+';
    // The sign is already written, so both parts use the magnitude: -12600 seconds is -210 minutes
    // and gives "-03:30".
    append_digits(out, std::abs(minutes) / 60, 2);
    out += ':';
    append_digits(out, std::abs(minutes) % 60, 2);
    return out;
}

static bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // `pos` never passes the end of the text, so this subtraction cannot wrap. After a failure
    // `pos` may have moved; callers give up then.
    if (text.size() - pos < count)
        return false;
    value = 0;
    for (std::size_t end = pos + count; pos < end; ++pos) {
        if (text[pos] < '0' || text[pos] > '9')
            return false;
        value = value * 10 + (text[pos] - '0');
    }
    return true;
}

static bool read_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
    if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos)
        return false;
    ++pos;
    return true;
}

// The fraction after the decimal point, as nanoseconds; digits past the ninth
// cannot change the result.
static bool read_fraction(std::string_view text, std::size_t& pos, chrono::nanoseconds& fraction) {
    constexpr int kDigits = 9;
    const std::size_t start = pos;
    std::int64_t value = 0;
    int used = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        if (used < kDigits) {
            value = value * 10 + (text[pos] - '0');
            ++used;
        }
    }
    // Fills up to nine digits so that the value is in nanoseconds: ".5" reads 5 and becomes
    // 500000000.
    for (; used < kDigits; ++used)
        value *= 10;
    fraction = chrono::nanoseconds{value};
    return pos > start;
}

std::optional<TimePoint> parse_rfc3339(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The || chain reads strictly left to right and stops at the first mismatch. Only the shape is
    // checked here; ranges are checked once the whole text has been read.
    if (!read_digits(text, pos, 4, year) || !read_char(text, pos, "-") || !read_digits(text, pos, 2, month)
        || !read_char(text, pos, "-") || !read_digits(text, pos, 2, day) || !read_char(text, pos, "Tt ")
        || !read_digits(text, pos, 2, hour) || !read_char(text, pos, ":") || !read_digits(text, pos, 2, minute)
        || !read_char(text, pos, ":") || !read_digits(text, pos, 2, second))
        return std::nullopt;

    chrono::nanoseconds fraction{0};
    // read_char leaves `pos` alone when it fails, so a missing point simply means no fraction,
    // while a point without digits is refused.
    if (read_char(text, pos, ".") && !read_fraction(text, pos, fraction))
        return std::nullopt;

    std::int64_t offset_seconds = 0;
    if (!read_char(text, pos, "Zz")) {
        if (pos >= text.size())
            return std::nullopt;
        // Any character but '-' counts as plus for the moment; read_char below refuses what is
        // neither sign.
        const int sign = text[pos] == '-' ? -1 : 1;
        int offset_hour = 0, offset_minute = 0;
        if (!read_char(text, pos, "+-") || !read_digits(text, pos, 2, offset_hour) || !read_char(text, pos, ":")
            || !read_digits(text, pos, 2, offset_minute) || offset_hour > 23 || offset_minute > 59)
            return std::nullopt;
        offset_seconds = sign * (offset_hour * 3600 + offset_minute * 60);
    }
    if (pos != text.size())
        return std::nullopt;

    const date::year_month_day calendar{date::year{year}, date::month{static_cast<unsigned>(month)},
                                        date::day{static_cast<unsigned>(day)}};
    // ok() knows the month lengths and leap years, so 30 February fails here. Second 60 passes and
    // carries over in the sum below.
    if (!calendar.ok() || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;

    // Local time is UTC plus the offset, so the offset is taken away: 16:52:51+01:00 becomes
    // 15:52:51 UTC.
    const std::int64_t seconds = date::sys_days{calendar}.time_since_epoch().count() * kSecondsPerDay + hour * 3600
                                 + minute * 60 + second - offset_seconds;
    // The clock counts nanoseconds in 64 bits, about 1677 to 2262.
    const std::int64_t earliest = chrono::ceil<chrono::seconds>(TimePoint::min().time_since_epoch()).count();
    const std::int64_t latest = chrono::floor<chrono::seconds>(TimePoint::max().time_since_epoch()).count();
    // The last whole second is left out because a fraction added to it could overflow the clock.
    // The first needs no such margin, as a fraction only moves the instant later.
    if (seconds < earliest || seconds >= latest)
        return std::nullopt;
    return TimePoint{chrono::seconds{seconds}} + chrono::duration_cast<TimePoint::duration>(fraction);
}

static date::year_month_day local_calendar_day(TimePoint time, const date::time_zone* zone) {
    // The offset is added before the day is taken, since it can change the date: 23:30 UTC on 31
    // January is already 1 February at +01:00, so the month changes too.
    const chrono::seconds utc = whole_seconds(time);
    return calendar_day(utc + offset_at(zone, utc));
}

std::string local_month(TimePoint time) {
    return local_month(time, local_time_zone());
}

std::string local_month(TimePoint time, const date::time_zone* zone) {
    std::string out;
    append_year_month(out, local_calendar_day(time, zone));
    return out;
}

std::string local_day(TimePoint time) {
    return local_day(time, local_time_zone());
}

std::string local_day(TimePoint time, const date::time_zone* zone) {
    const date::year_month_day day = local_calendar_day(time, zone);
    std::string out;
    append_year_month(out, day);
    out += '-';
    append_digits(out, static_cast<unsigned>(day.day()), 2);
    return out;
}

const date::time_zone* find_time_zone(std::string_view name) {
    if (name.empty())
        return nullptr;
    // locate_zone reports an unknown name, or a database it cannot load, by throwing.
    try {
        return date::locate_zone(name);
    } catch (const std::exception&) {
        return nullptr;
    }
}

static const date::time_zone* utc_zone() {
    if (const date::time_zone* zone = find_time_zone("Etc/UTC"))
        return zone;
    return find_time_zone("UTC");
}

const date::time_zone* local_time_zone() {
    if (const char* variable = std::getenv("TZ")) {
        std::string_view name = variable;
        if (name.empty())
            return utc_zone();
        if (name.starts_with(':'))
            name.remove_prefix(1);
        // Comes after the colon is removed, so ":/usr/share/zoneinfo/Europe/Paris" also ends as
        // "Europe/Paris".
        if (name.starts_with(kZoneFolder))
            name.remove_prefix(kZoneFolder.size());
        // A value that names no known zone, such as the rule "CET-1CEST", is passed over, and the
        // system's zone is used.
        if (const date::time_zone* zone = find_time_zone(name))
            return zone;
    }
    try {
        return date::current_zone();
    } catch (const std::exception&) {
        return utc_zone();
    }
}

}  // namespace qv
