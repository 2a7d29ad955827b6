// Claude Code transcripts as chat messages: finding a session's transcript,
// turning its JSON lines into the user's and the agent's messages (leaving
// out tool traffic, side chains, reminders and local commands), and cutting
// a list of messages to the page a chat opens with. The message helpers
// also build the opened chats of Codex and Gemini.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct LibraryMessage {
    bool from_user = false;
    std::string text;  // trimmed, never empty
    std::optional<std::string> model;

    bool operator==(const LibraryMessage&) const = default;
};

struct ChatPage {
    std::vector<LibraryMessage> messages;
    bool more = false;
};

// The transcript "{id}.jsonl" in a folder of ".claude/projects" in the home
// folder, first in listing order; none for an id that is not a UUID (it is
// joined into the path only in its canonical form) or without a home.
[[nodiscard]] std::optional<std::filesystem::path> claude_transcript_path(std::string_view id);

// Appends the trimmed text as a message; an answer that follows an answer is
// joined to it with a blank line, keeping the first one's model.
void push_chat_message(std::vector<LibraryMessage>& list, bool from_user, std::string_view text,
                       std::optional<std::string> model);

// The messages of one transcript line (a line's bytes, its line feed
// included or not) appended to `list`.
void read_transcript_line(std::vector<LibraryMessage>& list, std::string_view line);

// The messages of a whole window of transcript bytes; with `mid_file`, the
// bytes up to the first line feed are the tail of a cut line.
[[nodiscard]] std::vector<LibraryMessage> read_transcript_lines(std::string_view window, bool mid_file);

// The newest messages of a transcript part, and how many older ones were
// passed over.
struct TranscriptRead {
    std::vector<LibraryMessage> messages;
    std::size_t dropped = 0;
    [[nodiscard]] std::size_t count() const { return dropped + messages.size(); }
};

// The messages of the transcript's bytes from `from` to `to`, read line by
// line through a bounded buffer, keeping at least the newest `keep`; none
// when the file cannot be opened or read.
[[nodiscard]] std::optional<TranscriptRead> read_transcript_file(const std::filesystem::path& path, std::uint64_t from,
                                                                 std::uint64_t to, std::size_t keep);

[[nodiscard]] std::optional<std::string> content_text(const json::value& content);
[[nodiscard]] std::optional<std::string> clean_transcript_text(std::string_view text);
// The trimmed text between the first "<tag>" and the first "</tag>" after it.
[[nodiscard]] std::optional<std::string> tag_inner_text(std::string_view text, std::string_view tag);
[[nodiscard]] bool is_human_origin(const json::value* origin);

// The newest `want` messages, starting at a user message where one is among
// them; `more` when older ones exist or the list was cut.
[[nodiscard]] ChatPage chat_page(std::vector<LibraryMessage> list, std::size_t want, bool cut);

// {"messages": [{role, text, model}], "more"}.
[[nodiscard]] json::object chat_page_json(const ChatPage& page);

inline constexpr std::size_t kTranscriptReadBuffer = 1'048'576;
// A line longer than this is passed over (a chat line is never this long).
inline constexpr std::size_t kTranscriptLineLimit = 268'435'456;

}  // namespace qv
