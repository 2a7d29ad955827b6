// The picture maker behind the agents' `make_picture` tool: a short side turn
// on one of the user's coding agents whose own picture tool draws it, first
// the Codex app server, then Google's agent tool when Codex gives none. The
// picture is stored among the chat's pictures and shown in the chat as one
// "make" step while it is made.
#pragma once

#include "agents/prompt_texts.h"
#include "agents/rpc_agent.h"
#include "core/chat_records.h"
#include "core/news.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct EngineState;

// The task of one `make_picture` call; "Quorvane is closing" once the engines
// are gone. `pictures` holds paths to work from; an empty text stands for
// the chat's recent pictures.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> picture_future(
    std::weak_ptr<EngineState> engines, std::string pane, std::string description, std::vector<std::string> pictures,
    NewsSink sink);

// Asks each picture agent in turn until one gives a picture; the stored
// picture's path, or the sentence why there is none.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> run_picture_maker(
    std::shared_ptr<EngineState> engines, std::string pane, std::string description, std::vector<std::string> pictures,
    NewsSink sink);

// The last value of a side turn that carried a `new_picture` object.
struct PictureSlot {
    std::mutex lock;
    std::optional<json::value> value;
};

// The path of the picture a value stored; empty when it stored none.
struct MadePath {
    std::mutex lock;
    std::string path;
};

// Keeps in the slot each value whose `new_picture` is an object; drops the rest.
[[nodiscard]] NewsSink picture_news_sink(std::shared_ptr<PictureSlot> slot);

// Notes each value's "made"."path" (empty without one), then passes it on.
[[nodiscard]] NewsSink picture_made_sink(std::shared_ptr<MadePath> made, NewsSink sink);

// The last `last` paths whose files are readable pictures, with their media
// types, in order. Blocking: it reads the files' first bytes.
[[nodiscard]] std::vector<PicturePair> picture_file(std::span<const std::string> paths, std::size_t last = 4);

// The side turn's pick on one agent's model list: the first model whose id
// holds `word` and is no orchestrator, else the first; "low" when it has it.
[[nodiscard]] Pick picture_pick(std::string_view engine, const json::array& models, std::string_view word);

// The side turn's words to the agent.
[[nodiscard]] std::string picture_turn_text(std::string_view description, bool with_pictures);

// Ends a side turn and forgets its session, and the session's own tool endpoint.
void cancel_picture_turn(RpcAgent& agent, RpcSession& session);

// How long one agent may take over a picture; tests shorten it.
inline constexpr std::chrono::seconds kPictureTurnLimit{300};
[[nodiscard]] std::chrono::milliseconds picture_turn_limit();

inline constexpr std::size_t kPicturesToAgent = 4;
inline constexpr std::string_view kNoPictureCameText = "No picture came back";
inline constexpr std::string_view kNoModelText = "No model";
inline constexpr std::string_view kPictureTooLongText = "It took longer than 5 minutes";
inline constexpr std::string_view kPictureNotOpenText = "The picture could not be opened";
inline constexpr std::string_view kPictureNotMadeText = "The picture was not made: ";

}  // namespace qv
