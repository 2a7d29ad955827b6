// The model entries of the pickers that come from the Claude Code command
// line: its own list of models, as its "initialize" answer gives it.
#pragma once

#include "util/json.h"

#include <string>
#include <string_view>

namespace qv {

// One option {id, name, note, fast, paidFast, fastNote, levels, level} per
// element of the agent's `models` list, except the "default" entry (the
// agent's alias for whichever model it would pick). The id is the resolved
// model when the agent gives one, else the entry's value, else null; an
// element that is not an object reads as one without members.
[[nodiscard]] json::array claude_model_options(const json::array& models);

// The account's "subscriptionType" in Claude Code's "initialize" answer, else "Claude plan".
[[nodiscard]] std::string claude_plan_name(const json::value& init);

// Fast mode is never part of a Claude plan: the page shows this beside it.
inline constexpr std::string_view kClaudeFastNote =
    "About 2.5x faster. Not in your plan: every message costs extra money.";

}  // namespace qv
