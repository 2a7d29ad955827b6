// Turns in a JSON-RPC session: `turn/start` on Codex, whose end comes as a
// notification, and `session/prompt` on ACP, whose answer is the end; the
// words added to a running Codex turn; and the stop of a running turn.
#pragma once

#include "agents/prompt_texts.h"
#include "agents/rpc_agent.h"
#include "core/chat_records.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct EngineState;

// The user's turn: its text and its pictures (stored path, media type) in order.
struct TurnInput {
    std::string text;
    std::vector<PicturePair> pictures;
};

// Runs one turn; success or the error for the user, of the kind
// MonthlyLimit when the turn reached `limit`, the dollars the monthly limit
// still allows, only on the user's key. There is no time limit: the
// caller's stop is the way out.
[[nodiscard]] asio::awaitable<RpcTurnOutcome> rpc_turn(RpcAgentRef agent, RpcSessionRef session, Pick pick,
                                                       TurnInput input, NewsSink sink,
                                                       std::optional<double> limit = std::nullopt);

// The params of `turn/start` (Codex).
[[nodiscard]] json::object codex_turn_params(const RpcSession& session, const Pick& pick, const TurnInput& input);

// The `session/set_config_option` params for "model" or "thought_level".
[[nodiscard]] json::object acp_set_thought_level(const RpcSession& session, std::string_view config_id,
                                                 std::string_view value);

// The `session/set_model` params, for a session that offers `models` and no
// "model" config option.
[[nodiscard]] json::object acp_set_model(const RpcSession& session, std::string_view model_id);

// The model id that session/set_model asks for: "<model>-<level>" when the
// session's models have that id, else the pick's model.
[[nodiscard]] std::string acp_model_id(const RpcSession& session, const Pick& pick);

// A turn's tokens from the session/prompt answer: its `usage`, else
// "_meta"."quota"."token_count"; nothing when it has neither.
struct AcpTokens {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    bool operator==(const AcpTokens&) const = default;
};
[[nodiscard]] std::optional<AcpTokens> acp_turn_tokens(const json::value& result);

// Adds the words to the pane's running Codex turn; false when there is
// none, its id is not known yet, or the agent refused.
[[nodiscard]] asio::awaitable<bool> codex_steer(std::shared_ptr<EngineState> engines, std::string pane,
                                                std::string text);

// Stops the session's running turn: its usage so far on the key is reported
// once, it takes no more news, and the agent is asked to stop.
void rpc_cancel_turn(RpcAgent& agent, RpcSession& session);

// Writes `turn/interrupt` with a fresh id and waits for no answer.
void codex_interrupt(RpcAgent& agent, std::string_view thread_id, std::string_view turn_id);

// Records the Codex turn id; interrupts at once when a stop came first.
void codex_cancel_on_stop(RpcAgent& agent, RpcSession& session, const json::value& turn_id);

inline constexpr std::string_view kChatGptClosedText = "ChatGPT closed. Try again.";
inline constexpr std::string_view kNoPictureText = "Gemini did not send a picture";
inline constexpr std::string_view kDeclinedText = "Gemini declined to answer";
// After a picture tool, how often and how long the turn looks for the picture.
inline constexpr int kPictureChecks = 10;
inline constexpr auto kPictureCheckPause = std::chrono::milliseconds(300);
// kPictureCheckPause, shorter in tests that ask for it.
[[nodiscard]] std::chrono::milliseconds picture_check_pause();

}  // namespace qv
