// How much of a subscription plan's limits is left, asked of the company's
// own agent: the Codex app server's rate limits, Claude Code's usage control
// request, or the Google tool's "usage" output.
#pragma once

#include "util/json.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

struct EngineState;

// {plan, rows, extra}, or one sentence for the user ("No such plan" for a
// kind other than "claude", "codex" and "gemini").
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> read_plan_usage(
    Runtime& runtime, std::shared_ptr<EngineState> engines, std::string kind);

// {plan, rows, extra, ready} of Codex's "account/rateLimits/read" answer.
[[nodiscard]] json::object codex_plan_usage(const json::value& limits);

// The record of Claude's answers to "initialize" and "get_usage".
[[nodiscard]] json::object claude_plan_usage(const json::value& init, const json::value& usage);

inline constexpr auto kGoogleToolLimit = std::chrono::seconds(30);
inline constexpr std::string_view kNoSuchPlan = "No such plan";

}  // namespace qv
