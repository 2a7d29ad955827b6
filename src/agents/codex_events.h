// The Codex app server's notifications of a running turn, turned into news
// values: text, reasoning, tool lines, searches, pictures, the plan, token
// counts and the end of the turn.
#pragma once

#include "agents/rpc_agent.h"
#include "util/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Handles one notification of `agent`; never fails. Notifications of a
// thread without a session, or of a turn that takes no news, give nothing.
void codex_event(RpcAgent& agent, std::string_view method, const json::value& params);
// The same for a line's text when it is a piece of the answer's text of the
// plain shape, read in place; false, having done nothing, for any other
// line, which then takes the ordinary road.
[[nodiscard]] bool codex_delta_line(RpcAgent& agent, std::string_view text);

// The item's "error"."message" when it is a string.
[[nodiscard]] std::optional<std::string> codex_item_message(const json::value& item);
// "aggregatedOutput", then "\nExit code {}" when "exitCode" is a whole number.
[[nodiscard]] std::string codex_command_output(const json::value& item);
// The `tool` value of an MCP tool call item.
[[nodiscard]] json::object codex_mcp_result(const json::value& item, std::string_view tool, std::string_view state);
// The "path" and the "diff" texts of a file change's changes, in order.
[[nodiscard]] std::vector<std::string> codex_change_path(const json::value& changes);
[[nodiscard]] std::vector<std::string> codex_diff(const json::value& changes);
// At most kSearchLinks {title, url} of the results with an http address.
[[nodiscard]] json::array codex_search_item(const json::value& results);
// {text, state} of one plan entry; "inProgress" becomes "in_progress".
[[nodiscard]] json::object codex_step_status(const json::value& entry);

struct PlanSteps {
    json::array entries;  // {text, state}
    std::string rest;     // the other lines, trimmed
};
// The checklist lines ("[ ]", "[>]", "[x]") of a commentary message, and the rest.
[[nodiscard]] PlanSteps codex_plan_steps(std::string_view text);

// The `usage` value of the turn's counts; on the key priced, and marked reported.
[[nodiscard]] json::value price_codex_usage(RpcTurn& turn);

inline constexpr std::size_t kSearchLinks = 8;
inline constexpr std::size_t kPictureNameChars = 60;
// The end of a ChatGPT answer that stopped without saying why, on the plan or the key.
inline constexpr std::string_view kChatGptStoppedText = "ChatGPT stopped";

}  // namespace qv
