// The texts that carry a chat to an agent that joins it midway: the
// hand-over of the messages it has not seen with their files and pictures,
// the skills-and-servers part of a system prompt, the notes of a copied
// chat, and the test whether an error means a plan's usage limit.
#pragma once

#include "core/chat_records.h"
#include "util/json.h"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A picture to send with a turn: (stored path, media type).
using PicturePair = std::pair<std::string, std::string>;

struct HandOver {
    std::string text;
    std::vector<PicturePair> pictures;
};

// The message's text with its files' texts, picture lines and made-pictures line.
[[nodiscard]] std::string attachments_text(const Message& message);

// The messages the agent has not seen, the last being the new one, as one
// prompt bounded by kHandOverBytes (the new message is always whole).
[[nodiscard]] HandOver chat_so_far_prompt(std::span<const Message> messages);

// The bytes of a message's text and of its files' texts; pictures count nothing.
[[nodiscard]] std::size_t message_bytes(const Message& message);

// The newest messages whose bytes stay within `limit`; the newest one always.
[[nodiscard]] std::span<const Message> newest_messages(std::span<const Message> messages, std::size_t limit);

// The messages from the first user message on, looking at all but the
// newest; only the newest when none of them is from the user.
[[nodiscard]] std::span<const Message> from_first_user(std::span<const Message> messages);

// The picture entries of one message: its files, then what it made.
void collect_text_pairs(const Message& message, std::vector<PicturePair>& out);
[[nodiscard]] std::vector<PicturePair> message_text_pairs(std::span<const Message> messages);

struct NamedSkill {
    std::string name;
    std::string about;
};
struct NamedServer {
    std::string name;
    std::string found_in;
};
// The system-prompt part about the user's skills and MCP servers; empty with neither.
[[nodiscard]] std::string skills_and_servers_prompt(std::span<const NamedSkill> skills,
                                                    std::span<const NamedServer> servers);

// The note that ends a copied chat's link; `kind` is "codex" or "claude".
[[nodiscard]] std::string copy_note(std::string_view kind, std::string_view reason);

struct OriginalLink {
    bool live = false;
    std::string app;  // for a live link
    std::string why;  // for an ended one
};
// The value of the `original` news key.
[[nodiscard]] json::value original_news(const OriginalLink& link);

// The picture file in padded standard Base64, or kPictureGoneText.
[[nodiscard]] std::expected<std::string, std::string> read_chat_picture(const std::string& path);

// Whether an error text says that a plan's usage limit was reached.
[[nodiscard]] bool usage_limit_regex(std::string_view text);

inline constexpr std::size_t kHandOverBytes = 150'000;
inline constexpr std::string_view kPictureGoneText = "A picture in this chat is not there any more";

}  // namespace qv
