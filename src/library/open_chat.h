// Opening one chat of the library: its newest messages, and whether older
// ones exist; the chat's own folder for continuing in it. A Claude chat is
// read from the end of its transcript, widening the window while too few
// messages were found; Codex gives its turns page by page, and `agy`
// replays a loaded session, one loading of a session at a time.
#pragma once

#include "library/transcripts.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct EngineState;

// {"messages", "more"}, then "model" and "level" for Claude chats.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> read_app_chat(
    std::shared_ptr<EngineState> engines, std::string kind, std::string id, std::uint64_t want);

// Blocking: the page of a Claude desktop chat of this computer.
[[nodiscard]] std::expected<json::object, std::string> read_claude_chat_tail(std::string_view id, std::size_t want);

// The page of a transcript: its end window widened four times while it
// holds no more than `want` messages; none when the file cannot be read.
[[nodiscard]] std::optional<ChatPage> read_transcript_tail(const std::filesystem::path& path, std::size_t want,
                                                           std::uint64_t window = 4'000'000);

// The chat's folder, checked as a folder the user may pick.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> app_chat_folder(
    std::shared_ptr<EngineState> engines, std::string kind, std::string id);

// The messages of Codex turns, given newest first.
[[nodiscard]] std::vector<LibraryMessage> codex_turn_messages(const std::vector<json::value>& turns_newest_first);

// The texts of a Codex content list: "text" pieces, "[Picture]" for images.
[[nodiscard]] std::vector<std::string> codex_part_text(const json::value& content);

// The asked-for count as used: 1 for 0, at most kMostMessages.
[[nodiscard]] std::size_t wanted_messages(std::uint64_t want);

inline constexpr std::size_t kMostMessages = 2000;
inline constexpr std::uint64_t kFirstWindow = 4'000'000;
inline constexpr std::uint64_t kWidestWindowBefore = 499'999'999;
inline constexpr int kCodexTurnPage = 50;

}  // namespace qv
