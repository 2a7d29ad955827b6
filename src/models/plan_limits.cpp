/*
 * Turns the usage answers of three agents into the same kind of row for the usage page.
 * codex_rate_limits and claude_rate_limits read JSON and plan_window_name reads text, but they all
 * build their rows through time_left_text, so rounding and bounds are decided in one place.
 * plan_grants stands apart and filters grants. The functions keep no state: an entry of the wrong
 * shape is left out, and a missing value becomes null or 100 percent left.
 */
#include "models/plan_limits.h"

#include "util/json_member.h"
#include "util/text.h"

#include <date/date.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace qv {

namespace {

struct ClaudeWindow {
    std::string_view key;  // in Claude's rate_limits object
    std::string_view name;
};

constexpr ClaudeWindow kClaudeWindows[] = {
    {"five_hour", kFiveHourLimitName},
    {"seven_day", kWeeklyLimitName},
    {"seven_day_opus", "Weekly limit, Opus"},
    {"seven_day_sonnet", "Weekly limit, Sonnet"},
};

constexpr std::int64_t kFiveHourMinutes = 300;
constexpr std::int64_t kWeekMinutes = 10080;

// RFC 3339 has four-digit years only: 0000-01-01 to 9999-12-31.
constexpr std::int64_t kFirstWritableSecond = -62167219200;
constexpr std::int64_t kLastWritableSecond = 253402300799;

std::optional<double> number(const json::value* value) {
    if (!value || !value->is_number()) return std::nullopt;
    return value->to_number<double>();
}

// Lengths other than the two known ones are cut down to whole hours: 1440 minutes gives "24 hour
// limit" and 90 gives "1 hour limit". An unreadable or negative length counts as 0 and gives "0
// hour limit".
std::string codex_window_name(const json::object& window) {
    const auto minutes = json_integer(window.if_contains("windowDurationMins"));
    const std::int64_t length = minutes && *minutes >= 0 ? *minutes : 0;
    if (length == kFiveHourMinutes) return std::string(kFiveHourLimitName);
    if (length == kWeekMinutes) return std::string(kWeeklyLimitName);
    return std::to_string(length / 60) + " hour limit";
}

// "1970-01-01T00:00:00+00:00" for a whole count of seconds; null otherwise.
json::value reset_time(const json::value* value) {
    const auto seconds = json_integer(value);
    if (!seconds || *seconds < kFirstWritableSecond || *seconds > kLastWritableSecond) return nullptr;
    // The value is a UTC time in whole seconds, so %T prints no fraction and the fixed "+00:00"
    // holds.
    const date::sys_seconds time{std::chrono::seconds(*seconds)};
    return json::value(date::format("%FT%T", time) + "+00:00");
}

// Keeps empty fields, so positions stay fixed: "a\t\tb" gives three fields, and an empty line
// gives one empty field. The fields are views into the line's text and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const auto tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

std::optional<double> decimal(std::string_view text) {
    double parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be the number, so "72.5" passes and "72.5 left" does not. from_chars
    // also reads "inf" and "nan", hence the check for a finite value.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed))
        return std::nullopt;
    return parsed;
}

}  // namespace

json::object time_left_text(std::string_view name, std::optional<double> used, json::value resets) {
    std::int64_t left = 100;
    // A percentage that is not a finite number says nothing about the window.
    if (used && std::isfinite(*used)) {
        const double rounded = std::round(100 - *used);
        // Bounded while still a double, because casting a double beyond the integer's range is
        // undefined. With 37.5 used, 62.5 rounds to 63; with 130 used, -30 becomes 0.
        left = rounded <= 0 ? 0 : rounded >= 100 ? 100 : static_cast<std::int64_t>(rounded);
    }
    json::object window;
    window["name"] = name;
    window["left"] = left;
    window["resets"] = std::move(resets);
    return window;
}

json::array codex_rate_limits(const json::array& windows) {
    json::array limits;
    for (const auto& value : windows) {
        if (!value.is_object()) continue;
        const auto& window = value.get_object();
        limits.push_back(time_left_text(codex_window_name(window), number(window.if_contains("usedPercent")),
                                        reset_time(window.if_contains("resetsAt"))));
    }
    return limits;
}

json::array claude_rate_limits(const json::value& rate_limits) {
    json::array limits;
    if (!rate_limits.is_object()) return limits;
    for (const auto& row : kClaudeWindows) {
        const auto* value = rate_limits.get_object().if_contains(row.key);
        if (!value || !value->is_object()) continue;
        const auto& window = value->get_object();
        const auto* resets = window.if_contains("resets_at");
        limits.push_back(time_left_text(row.name, number(window.if_contains("utilization")),
                                        resets ? *resets : json::value(nullptr)));
    }
    return limits;
}

json::array plan_window_name(std::string_view plan_text) {
    json::array limits;
    std::size_t start = 0;
    // `<=` lets the last line through even when it is empty; after it, start is size + 1 and the
    // loop ends before substr could be given a position past the end.
    while (start <= plan_text.size()) {
        const auto end = plan_text.find('\n', start);
        const auto line = trim_unicode_whitespace(
            plan_text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        start = end == std::string_view::npos ? plan_text.size() + 1 : end + 1;

        const auto fields = split_tabs(line);
        if (fields.size() < 3 || fields[0] != "Gemini Models") continue;
        std::string_view left_text = fields[2];
        while (left_text.ends_with('%')) left_text.remove_suffix(1);
        const auto left = decimal(left_text);
        if (!left) continue;
        const std::string_view name = fields[1].find("Five") != std::string_view::npos ? kFiveHourLimitName : kWeeklyLimitName;
        json::value resets = fields.size() > 3 ? json::value(fields[3]) : json::value(nullptr);
        // The text gives the percent left but time_left_text wants the percent used: "80%" becomes
        // 20 used and comes out as 80 left.
        limits.push_back(time_left_text(name, 100 - *left, std::move(resets)));
    }
    return limits;
}

json::array plan_grants(const json::array& grants) {
    json::array kept;
    for (const auto& value : grants) {
        if (!value.is_object()) continue;
        const auto& grant = value.get_object();
        const auto* status = grant.if_contains("status");
        // A status that is missing or not a string drops the grant; missing dates do not, they
        // become null.
        if (!status || !status->is_string() || status->get_string() != "available") continue;
        json::object made;
        const auto* got = grant.if_contains("grantedAt");
        const auto* by = grant.if_contains("expiresAt");
        made["got"] = got ? *got : json::value(nullptr);
        made["by"] = by ? *by : json::value(nullptr);
        kept.push_back(std::move(made));
    }
    return kept;
}

}  // namespace qv
