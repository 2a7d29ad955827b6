// The models the JSON-RPC agents offer and the user's plan: Codex's
// `model/list` and `account/read`, and the models that come with an ACP
// session of Google's agent tool.
#pragma once

#include "agents/rpc_agent.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace qv {

struct EngineState;

// The model entries of a "codex" or "gemini" agent. On "gemini" the session
// whose models were read is parked as the agent's spare session.
[[nodiscard]] asio::awaitable<std::expected<json::array, std::string>> codex_model_list(RpcAgentRef agent);

// One Codex entry {id, name, note, fast, fastNote, level, levels} of a
// `model/list` element.
[[nodiscard]] json::object codex_model_entry(const json::value& model);

// Gemini entries {id, name, note, levels, level} of an ACP session's
// `availableModels`, one per base model id.
[[nodiscard]] json::array gemini_model_entries(const json::value& available_models);

// The plan names shown when the plan's own kind is not known.
inline constexpr std::string_view kChatGptPlanName = "ChatGPT plan";
inline constexpr std::string_view kGooglePlanName = "Google AI plan";

// "ChatGPT Pro", "ChatGPT Plus", else "ChatGPT plan", by the account's plan type.
[[nodiscard]] std::string codex_plan_from_account(const json::value& account_read);

// The engine's model entries and the user's plan name.
[[nodiscard]] asio::awaitable<std::expected<std::pair<json::array, std::string>, std::string>> codex_plan_name(
    std::shared_ptr<EngineState> engines, RpcEngine engine);

inline constexpr std::size_t kModelListLimit = 100;

}  // namespace qv
