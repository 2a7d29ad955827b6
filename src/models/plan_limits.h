// Readers of the agents' plan answers for the usage page: how much of each
// usage window is left and when it resets, and the Google plan's grants.
// Each reader keeps the usable entries in order and skips the others.
#pragma once

#include "util/json.h"

#include <optional>
#include <string_view>

namespace qv {

// The names of the two windows that every plan has.
inline constexpr std::string_view kFiveHourLimitName = "5 hour limit";
inline constexpr std::string_view kWeeklyLimitName = "Weekly limit";

// {name, left, resets}: "left" is 100 minus `used` rounded (halves away from
// zero) and kept within 0..100, or 100 without a used percentage.
[[nodiscard]] json::object time_left_text(std::string_view name, std::optional<double> used, json::value resets);

// One window per element of Codex's windows (primary, secondary) that is an
// object, named by its length in minutes, reset time in UTC or null.
[[nodiscard]] json::array codex_rate_limits(const json::array& windows);

// One window per row of Claude's window table whose key holds an object in
// `rate_limits`, in the table's order.
[[nodiscard]] json::array claude_rate_limits(const json::value& rate_limits);

// One window per line of the Google agent's plan text that describes a
// Gemini window: tab-separated "Gemini Models", its kind, the percent left
// and, optionally, the reset text.
[[nodiscard]] json::array plan_window_name(std::string_view plan_text);

// {got, by} per grant object whose "status" is exactly "available".
[[nodiscard]] json::array plan_grants(const json::array& grants);

}  // namespace qv
