// Continuing other apps' chats in their own files: whether a Claude desktop
// chat can be resumed by Claude Code (its transcript found and its folder
// matching), which pane writes into a chat right now, and the writer watch
// that records the transcript's settled stamp once this program's own
// writing is done, so that a later change can be told for another writer's.
#pragma once

#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// A pane's link to a chat of Claude's desktop app ("claude") or Codex ("codex").
struct ResumeLink {
    std::string kind;
    std::string id;  // the Claude Code session id, or the Codex thread id
    std::filesystem::path transcript;
    std::optional<std::string> folder;
    std::optional<std::filesystem::path> session_file;
};

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;
    bool operator==(const FileStamp&) const = default;
};

// The file's size and modification time, links followed; none without metadata.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Blocking: the link of a desktop chat (by its library id), or the reason
// it goes on as a copy.
[[nodiscard]] std::expected<ResumeLink, std::string> check_claude_resume(std::string_view chat_id);

// The name Claude Code gives the projects folder of a working folder, its
// trailing slashes removed; none for a relative folder.
[[nodiscard]] std::optional<std::string> candidate_folder_name(std::string_view folder);
// Whether that name fits the folder that holds a transcript.
[[nodiscard]] bool transcript_folder_matches(std::string_view converted, std::string_view folder_name);

struct TranscriptPair {
    std::string session_id;
    std::filesystem::path path;
};

// Blocking: the chat's Claude Code session and transcript, the cached pair
// while it still fits.
[[nodiscard]] std::expected<TranscriptPair, std::string> stamp_claude_transcript(
    std::string_view chat_id, const std::optional<TranscriptPair>& cached);

// Which pane writes into a chat, with its turn token.
struct ResumeOwner {
    std::string pane;
    std::uint64_t token = 0;
};
[[nodiscard]] std::optional<ResumeOwner> resume_owner(std::string_view chat_id);
void set_resume_owner(std::string_view chat_id, ResumeOwner owner);
[[nodiscard]] bool is_current_owner(std::string_view chat_id, std::uint64_t token);
// A new turn token, unique in this run.
[[nodiscard]] std::uint64_t next_turn_token();

// The stamp a transcript had when this program's own writing settled.
struct OwnStamp {
    std::string pane;
    FileStamp stamp;
};
[[nodiscard]] std::optional<OwnStamp> own_stamp(const std::filesystem::path& transcript);

struct WriterWatch {
    ResumeLink link;
    std::string pane;
    std::uint64_t token = 0;
};

// Starts the watch as a task of the run time and returns at once; the run
// time ends it when the program ends, which frees the chat.
void spawn_writer_watch(Runtime& runtime, WriterWatch watch);
// Polls the transcript until it did not change for one interval (at most
// kWatchRounds, which bounds the watch), then records its stamp and frees
// the chat, unless a newer turn has registered meanwhile.
[[nodiscard]] boost::asio::awaitable<void> watch_transcript_writer(Runtime& runtime, WriterWatch watch);

inline constexpr int kWatchRounds = 8;
// The watch's interval; tests shorten it.
[[nodiscard]] std::chrono::milliseconds watch_interval();

inline constexpr std::size_t kFolderNameLimit = 200;

}  // namespace qv
