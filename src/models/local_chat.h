// One chat turn on a local model server: the chat sent to its OpenAI-style
// chat interface as a stream, the answer and thinking shown as they come,
// and, for a chat on a folder, the program's own file tools offered and run
// through the tool endpoint until the model answers.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"
#include "core/store.h"
#include "util/cancel.h"
#include "util/http_client.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct EngineState;
struct EngineTurn;
struct FilesState;

struct LocalChatTurn {
    StoreRef store;
    std::shared_ptr<FilesState> files;
    std::string pane;
    Pick pick;  // model "{server id}#{model name}", split at the first '#'
    std::vector<Message> messages;
    std::optional<std::string> folder;  // none: no tools
    NewsSink sink;
    // Stops the turn's requests; the caller still drops the turn itself.
    CancelToken stop;
};

// Runs the turn to its end: success, or the one sentence for the user.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> local_chat(LocalChatTurn turn);

// The engine dispatch's local turn, stopped with the pane's turn token.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> local_engine_turn(EngineState& engines,
                                                                                       const EngineTurn& turn);

// POST "{base}/chat/completions" of the body, with the key as a bearer
// token when there is one, and no time limit.
[[nodiscard]] HttpRequest local_request(std::string_view base, const std::optional<std::string>& key,
                                        const json::value& body);

// The compact JSON byte lengths of the values, summed, times 10 / 33.
[[nodiscard]] std::uint64_t estimate_tokens(std::span<const json::value> values);

// Exchanges of one turn: past this the model is stopped.
inline constexpr int kLocalExchangeLimit = 60;
// The chat history sent to the server, newest message always whole.
inline constexpr std::size_t kLocalHistoryBytes = 150'000;
// Room a reply needs beyond the prompt's estimate.
inline constexpr std::uint64_t kLocalReplyRoom = 300;
inline constexpr auto kLocalLoadCheckEvery = std::chrono::seconds(1);
inline constexpr auto kOllamaLoadTimeLimit = std::chrono::seconds(1800);

}  // namespace qv
