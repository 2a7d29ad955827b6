#include "util/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv {
namespace {

namespace chrono = std::chrono;

TimePoint at_seconds(std::int64_t seconds) { return TimePoint{chrono::seconds{seconds}}; }

TimePoint at_nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
    return at_seconds(seconds) + chrono::duration_cast<TimePoint::duration>(chrono::nanoseconds{nanoseconds});
}

constexpr std::int64_t kWinterSolstice = 1797868371;    // 2026-12-21T15:52:51Z
constexpr std::int64_t kLastNoonOfJanuary = 1769860800;  // 2026-01-31T12:00:00Z

// Sets TZ for one test and puts back what was there.
class ScopedTz {
public:
    explicit ScopedTz(const char* value) {
        if (const char* old = std::getenv("TZ")) m_old = old;
        if (value)
            setenv("TZ", value, 1);
        else
            unsetenv("TZ");
    }
    ~ScopedTz() {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> m_old;
};

const date::time_zone* zone(const char* name) {
    const date::time_zone* found = find_time_zone(name);
    EXPECT_NE(found, nullptr) << name << " is missing from the zone database";
    return found;
}

TEST(Time, now_is_unix_time) {
    const auto before = chrono::system_clock::now();
    const std::int64_t millis = unix_millis_now();
    const std::int64_t seconds = unix_seconds_now();
    const auto after = chrono::system_clock::now();
    EXPECT_GE(millis, chrono::floor<chrono::milliseconds>(before.time_since_epoch()).count());
    EXPECT_LE(millis, chrono::floor<chrono::milliseconds>(after.time_since_epoch()).count());
    EXPECT_GE(seconds, millis / 1000);
    EXPECT_LE(seconds, chrono::floor<chrono::seconds>(after.time_since_epoch()).count());
    EXPECT_GT(seconds, kLastNoonOfJanuary - 366 * 86400 * 2);
}

TEST(Time, utc_text_has_seconds_or_milliseconds_rounded_towards_the_past) {
    struct Case {
        TimePoint time;
        const char* seconds;
        const char* millis;
    };
    const Case cases[] = {
        {at_seconds(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
        {at_nanoseconds(kWinterSolstice, 123'999'999), "2026-12-21T15:52:51Z", "2026-12-21T15:52:51.123Z"},
        {at_nanoseconds(kWinterSolstice, 5'000'000), "2026-12-21T15:52:51Z", "2026-12-21T15:52:51.005Z"},
        {at_nanoseconds(-1, 999'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999Z"},
        {at_seconds(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
        {at_seconds(-618105600), "1950-06-01T00:00:00Z", "1950-06-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rfc3339_utc(c.time), c.seconds);
        EXPECT_EQ(rfc3339_utc_millis(c.time), c.millis);
    }
}

TEST(Time, local_text_carries_the_zone_offset_of_that_instant) {
    struct Case {
        const char* zone;  // null for UTC
        TimePoint time;
        const char* text;
    };
    const Case cases[] = {
        {"Pacific/Auckland", at_seconds(kLastNoonOfJanuary), "2026-02-01T01:00:00+13:00"},
        {"Pacific/Auckland", at_seconds(kLastNoonOfJanuary + 180 * 86400), "2026-07-31T00:00:00+12:00"},
        {"America/New_York", at_seconds(kLastNoonOfJanuary), "2026-01-31T07:00:00-05:00"},
        {"Asia/Kolkata", at_nanoseconds(kLastNoonOfJanuary, 999'000'000), "2026-01-31T17:30:00+05:30"},
        {"America/St_Johns", at_seconds(kLastNoonOfJanuary), "2026-01-31T08:30:00-03:30"},
        {"UTC", at_seconds(kLastNoonOfJanuary), "2026-01-31T12:00:00+00:00"},
        {nullptr, at_seconds(kLastNoonOfJanuary), "2026-01-31T12:00:00+00:00"},
        // Liberia kept -0:44:30 until 1972, which RFC 3339 cannot write.
        {"Africa/Monrovia", at_seconds(-618105600), "1950-06-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        const date::time_zone* z = c.zone ? zone(c.zone) : nullptr;
        EXPECT_EQ(rfc3339_local(c.time, z), c.text) << (c.zone ? c.zone : "UTC");
        EXPECT_EQ(parse_rfc3339(c.text), chrono::floor<chrono::seconds>(c.time)) << c.text;
    }
}

TEST(Time, parse_reads_offsets_separators_and_fractions) {
    struct Case {
        const char* text;
        TimePoint time;
    };
    const TimePoint solstice = at_seconds(kWinterSolstice);
    const Case cases[] = {
        {"2026-12-21T15:52:51Z", solstice},
        {"2026-12-21t15:52:51z", solstice},
        {"2026-12-21 15:52:51Z", solstice},
        {"2026-12-21T16:52:51+01:00", solstice},
        {"2026-12-21T10:22:51-05:30", solstice},
        {"2026-12-22T05:52:51+14:00", solstice},
        {"2026-12-21T15:52:51-00:00", solstice},
        {"2026-12-21T15:52:51+00:00", solstice},
        {"2026-12-21T15:52:51.5Z", at_nanoseconds(kWinterSolstice, 500'000'000)},
        {"2026-12-21T15:52:51.000Z", solstice},
        {"2026-12-21T15:52:51.123456789Z", at_nanoseconds(kWinterSolstice, 123'456'789)},
        {"2026-12-21T15:52:51.1234567899999Z", at_nanoseconds(kWinterSolstice, 123'456'789)},
        {"2026-12-21T16:52:51.25+01:00", at_nanoseconds(kWinterSolstice, 250'000'000)},
        {"1969-12-31T23:59:59.5Z", at_nanoseconds(-1, 500'000'000)},
        {"2016-12-31T23:59:60Z", at_seconds(1483228800)},
        {"2000-02-29T00:00:00Z", at_seconds(951782400)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
}

TEST(Time, parse_refuses_bad_texts_impossible_dates_and_unrepresentable_years) {
    const char* const refused[] = {
        "",
        "2026-12-21",
        "2026-12-21T15:52Z",
        "2026-12-21T15:52:51",         // no offset
        "2026-12-21T15:52:51+01",      //
        "2026-12-21T15:52:51+0100",    //
        "2026-12-21T15:52:51+1:00",    //
        "2026-12-21T15:52:51+24:00",   //
        "2026-12-21T15:52:51+01:60",   //
        "2026-12-21T15:52:51 Z",       //
        "2026-12-21T15:52:51.Z",       // empty fraction
        "2026-12-21T15:52:51,5Z",      //
        "2026-12-21T15:52:51Zjunk",    // trailing text
        "2026-12-21T15:52:51Z ",       //
        " 2026-12-21T15:52:51Z",       //
        "2026-12-21X15:52:51Z",        // separator
        "2026-12-21_15:52:51Z",        //
        "26-12-21T15:52:51Z",          // short fields
        "2026-1-21T15:52:51Z",         //
        "2026-12-21T5:52:51Z",         //
        "+2026-12-21T15:52:51Z",       //
        "2026-13-01T00:00:00Z",        // impossible dates and times
        "2026-00-10T00:00:00Z",        //
        "2026-12-32T00:00:00Z",        //
        "2026-12-00T00:00:00Z",        //
        "2023-02-29T00:00:00Z",        //
        "1900-02-29T00:00:00Z",        //
        "2026-12-21T24:00:00Z",        //
        "2026-12-21T15:60:00Z",        //
        "2026-12-21T15:52:61Z",        //
        "9999-12-31T23:59:59Z",        // beyond what the clock holds
        "1600-01-01T00:00:00Z",        //
    };
    for (const char* text : refused) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Time, utc_text_reads_back_to_the_same_instant) {
    for (std::int64_t seconds : {std::int64_t{0}, kWinterSolstice, std::int64_t{-618105600}, std::int64_t{4102444799}}) {
        const TimePoint time = at_nanoseconds(seconds, 987'654'321);
        EXPECT_EQ(parse_rfc3339(rfc3339_utc(time)), at_seconds(seconds));
        EXPECT_EQ(parse_rfc3339(rfc3339_utc_millis(time)), at_nanoseconds(seconds, 987'000'000));
    }
}

TEST(Time, local_month_and_day_follow_the_zone_at_a_month_boundary) {
    struct Case {
        const char* zone;
        TimePoint time;
        const char* month;
        const char* day;
    };
    const Case cases[] = {
        {"UTC", at_seconds(kLastNoonOfJanuary), "2026-01", "2026-01-31"},
        {"Pacific/Auckland", at_seconds(kLastNoonOfJanuary), "2026-02", "2026-02-01"},
        {"Pacific/Auckland", at_seconds(kLastNoonOfJanuary - 3601), "2026-01", "2026-01-31"},
        {"America/New_York", at_seconds(1772337600), "2026-02", "2026-02-28"},  // 2026-03-01T04:00Z
        {"UTC", at_seconds(1772337600), "2026-03", "2026-03-01"},
        // 2026-12-31T12:00Z: the year has turned in one zone and not the other.
        {"Pacific/Honolulu", at_seconds(kLastNoonOfJanuary + 334 * 86400), "2026-12", "2026-12-31"},
        {"Pacific/Kiritimati", at_seconds(kLastNoonOfJanuary + 334 * 86400), "2027-01", "2027-01-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(local_month(c.time, zone(c.zone)), c.month) << c.zone << " " << rfc3339_utc(c.time);
        EXPECT_EQ(local_day(c.time, zone(c.zone)), c.day) << c.zone << " " << rfc3339_utc(c.time);
    }
    EXPECT_EQ(local_month(at_seconds(kLastNoonOfJanuary), nullptr), "2026-01");
}

TEST(Time, local_zone_follows_tz_when_it_names_a_zone) {
    const TimePoint time = at_seconds(kLastNoonOfJanuary);
    const date::time_zone* auckland = zone("Pacific/Auckland");
    for (const char* value : {"Pacific/Auckland", ":Pacific/Auckland", ":/usr/share/zoneinfo/Pacific/Auckland"}) {
        ScopedTz tz{value};
        EXPECT_EQ(local_time_zone(), auckland) << value;
        EXPECT_EQ(local_month(time), "2026-02") << value;
        EXPECT_EQ(local_day(time), "2026-02-01") << value;
        EXPECT_EQ(rfc3339_local(time), "2026-02-01T01:00:00+13:00") << value;
    }
    {
        ScopedTz tz{"UTC"};
        EXPECT_EQ(local_month(time), "2026-01");
        EXPECT_EQ(rfc3339_local(time), "2026-01-31T12:00:00+00:00");
    }
    {
        ScopedTz tz{""};
        EXPECT_EQ(local_month(time), "2026-01");
    }
}

TEST(Time, unknown_tz_falls_back_to_the_system_zone_without_throwing) {
    const date::time_zone* system_zone = nullptr;
    {
        ScopedTz tz{nullptr};
        system_zone = local_time_zone();
    }
    EXPECT_NE(system_zone, nullptr);
    for (const char* value : {"Nowhere/Atlantis", "CET-1CEST,M3.5.0,M10.5.0/3", "../../etc/passwd", ":"}) {
        ScopedTz tz{value};
        EXPECT_EQ(local_time_zone(), system_zone) << value;
        EXPECT_EQ(local_month(at_seconds(kLastNoonOfJanuary)), local_month(at_seconds(kLastNoonOfJanuary), system_zone));
    }
    EXPECT_EQ(find_time_zone("Nowhere/Atlantis"), nullptr);
    EXPECT_EQ(find_time_zone(""), nullptr);
}

}  // namespace
}  // namespace qv
