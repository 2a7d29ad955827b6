// One engine turn of a chat pane: who runs it by the pane's pick, one turn
// per pane at a time, only the messages the agent has not seen, and the stop
// that ends it. Also the operations that stop a pane or forget its agent.
#pragma once

#include "agents/engine_state.h"
#include "agents/engine_turn.h"
#include "core/chat_records.h"
#include "core/news.h"
#include "core/usage_book.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

// Success, or the text for the user: "This chat is still answering",
// "Pick a model first", "Gemini on a key needs a folder", or the engine's
// own error; a stopped turn fails with the kind Stopped, one that reached
// the key's monthly limit with the kind MonthlyLimit.
[[nodiscard]] asio::awaitable<std::expected<void, TurnError>> run_engine_turn(EngineTurn turn);

// Starts the pane's agent before its first message; does nothing while the
// pane answers. Every outcome is dropped.
[[nodiscard]] asio::awaitable<void> warm_engine(std::shared_ptr<EngineState> engines, std::string pane, Pick pick,
                                                std::optional<std::string> folder);

// Ends the pane's tool calls and approval waits and cancels its engine turn.
void stop_chat(EngineState& engines, std::string_view pane);

// Forgets the pane's agent for the engine, so the next turn starts afresh
// with the whole chat; a Claude child is stopped and killed.
void drop_chat_session(EngineState& engines, std::string_view pane, std::string_view engine);

// Stops the pane and the screen helper's run in progress.
void stop_screen_helper(EngineState& engines, std::string_view pane);

// The stored picture paths of the messages: each message's files, then what it made.
[[nodiscard]] std::vector<std::string> message_filter(std::span<const Message> messages);

// The first message an agent with `seen` messages has not seen, of `count`.
[[nodiscard]] std::size_t first_unseen(std::uint64_t seen, std::size_t count);

// How long a stopped engine may take to end by itself.
inline constexpr auto kStopGrace = std::chrono::milliseconds(50);
inline constexpr std::size_t kRecentPictures = 4;
inline constexpr std::string_view kStillAnsweringText = "This chat is still answering";
inline constexpr std::string_view kPickModelText = "Pick a model first";
inline constexpr std::string_view kGeminiKeyFolderText = "Gemini on a key needs a folder";

}  // namespace qv
