// One engine turn of a chat pane: who runs it by the pane's pick, one turn
// per pane at a time, only the messages the agent has not seen, and the stop
// that ends it. Also the operations that stop a pane or forget its agent.
#pragma once

#include "agents/engine_state.h"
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

struct EngineTurn {
    std::optional<ClaudeKey> key;  // the key and its dollars left; none on the plan
    std::shared_ptr<EngineState> engines;
    std::string pane;
    Pick pick;
    std::vector<Message> messages;  // the new user message last
    NewsSink sink;
    std::optional<std::string> folder;
    // The answer's own stop: the turn's token is its child, so a stop that
    // came before the turn began ends the turn before any engine starts.
    CancelToken stop;
    // Set by run_engine_turn: the order that `sink` and the pane's tools
    // feed, which the driver tells of the calls it announces.
    std::shared_ptr<NewsOrder> order;
};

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

// Wraps a turn's sink: a `new_picture` value is stored among the chat's
// pictures and becomes a `made` record.
[[nodiscard]] NewsSink picture_tool_result(std::shared_ptr<FilesState> files, NewsSink sink);

// The first message an agent with `seen` messages has not seen, of `count`.
[[nodiscard]] std::size_t first_unseen(std::uint64_t seen, std::size_t count);

// How long a stopped engine may take to end by itself.
inline constexpr auto kStopGrace = std::chrono::milliseconds(50);
inline constexpr std::size_t kRecentPictures = 4;
inline constexpr std::string_view kStillAnsweringText = "This chat is still answering";
inline constexpr std::string_view kPickModelText = "Pick a model first";
inline constexpr std::string_view kGeminiKeyFolderText = "Gemini on a key needs a folder";
inline constexpr std::string_view kPictureNotOpenedText = "\n\nThe picture could not be opened.";

}  // namespace qv
