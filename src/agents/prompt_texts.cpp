/*
 * Turns chat messages into plain text for an agent that has not seen them, and makes the smaller
 * texts around such a hand-over. `chat_so_far_prompt` leads: `newest_messages` picks the end of
 * the chat that fits, `attachments_text` writes out each message, and `message_text_pairs` lists
 * the pictures of just those messages. The other functions stand alone and keep no state between
 * calls. Returned spans are views into the caller's messages, which must outlive them.
 */
#include "agents/prompt_texts.h"

#include "core/user_files.h"
#include "util/base64.h"

#include <filesystem>
#include <string>
#include <fstream>
#include <iterator>
#include <re2/re2.h>

namespace qv {

// File texts come first, then a line for each picture, then one for the pictures the answer made.
// The pictures themselves are only named here; their paths travel apart, by `collect_text_pairs`.
std::string attachments_text(const Message& message) {
    std::string out = message.text;
    for (const auto& file : message.files)
        if (file.text) out += "\n\n--- File: " + file.name + " ---\n" + *file.text + "\n--- End of " + file.name + " ---";
    for (const auto& file : message.files)
        if (file.image) out += "\n[Picture attached: " + file.name + "]";
    if (!message.made.empty())
        out += "\n[This answer made " + std::to_string(message.made.size()) + " picture(s), attached]";
    return out;
}

namespace {

// The view may point into `message.who`, so it must not outlive the message.
std::string_view message_label(const Message& message) {
    if (message.is_user()) return "User";
    if (message.who) return *message.who;
    return "Assistant";
}

}  // namespace

// Needs both the media type and a stored path. A picture without a path still gets its line in
// `attachments_text`, but no pair.
void collect_text_pairs(const Message& message, std::vector<PicturePair>& out) {
    for (const auto* list : {&message.files, &message.made})
        for (const auto& entry : *list)
            if (entry.image && entry.path) out.emplace_back(*entry.path, *entry.image);
}

std::vector<PicturePair> message_text_pairs(std::span<const Message> messages) {
    std::vector<PicturePair> pairs;
    for (const auto& message : messages) collect_text_pairs(message, pairs);
    return pairs;
}

// Labels, file markers and picture lines are not counted, so a prompt can come out somewhat longer
// than the limit that was kept with these sizes.
std::size_t message_bytes(const Message& message) {
    std::size_t bytes = message.text.size();
    for (const auto& file : message.files)
        if (file.text) bytes += file.text->size();
    return bytes;
}

// Walks back from the end. With sizes 50, 200, 30, 40 and a limit of 100 it takes 40, then 30 (70
// in all), and stops at 200, giving the last two.
std::span<const Message> newest_messages(std::span<const Message> messages, std::size_t limit) {
    if (messages.empty()) return messages;
    std::size_t first = messages.size() - 1;
    std::size_t total = message_bytes(messages.back());
    while (first > 0) {
        const std::size_t with = total + message_bytes(messages[first - 1]);
        // Stops at the first message that does not fit, even if an older one would, so the
        // messages handed over have no gap between them.
        if (with > limit) break;
        total = with;
        --first;
    }
    return messages.subspan(first);
}

// The loop halts at the last message without testing it, so a chat that is not empty never gives
// an empty span. For assistant, user, assistant, user the result starts at the second.
std::span<const Message> from_first_user(std::span<const Message> messages) {
    if (messages.size() < 2) return messages;
    std::size_t first = 0;
    while (first + 1 < messages.size() && !messages[first].is_user()) ++first;
    return messages.subspan(first);
}

HandOver chat_so_far_prompt(std::span<const Message> messages) {
    if (messages.empty()) return {};
    auto taken = newest_messages(messages, kHandOverBytes);
    // `taken` is the end of `messages`, so the difference in size is the number of older messages
    // left out.
    const std::size_t first = messages.size() - taken.size();
    HandOver result;
    result.pictures = message_text_pairs(taken);
    // A message on its own, whether the whole chat or all that fitted, goes without the frame and
    // labels.
    if (taken.size() == 1) {
        result.text = attachments_text(taken.back());
        return result;
    }
    std::string blocks;
    // Leaves out the last message, which is put after the history as the one to answer.
    for (std::size_t i = 0; i + 1 < taken.size(); ++i) {
        if (i) blocks += "\n\n";
        blocks += std::string(message_label(taken[i])) + ": " + attachments_text(taken[i]);
    }
    result.text = std::string("The chat so far") +
                  (first > 0 ? " (the oldest part is left out because it is long)" : "") + ":\n\n" + blocks +
                  "\n\nThe user's new message, answer this one:\n\n" + attachments_text(taken.back());
    return result;
}

// Each part opens with a blank line and ends without a line break, so the result can be put
// straight after an existing prompt.
std::string skills_and_servers_prompt(std::span<const NamedSkill> skills, std::span<const NamedServer> servers) {
    std::string out;
    if (!skills.empty()) {
        out += "\n\nSkills: the user's saved instructions for certain jobs, and the user's advisors. When a request "
               "matches one, call use_skill with its name before you start, then follow it. skill_file reads a file "
               "a skill names, by its path inside the skill. Open skills only with these two tools. The user can "
               "also load one by typing /name.\n";
        for (std::size_t i = 0; i < skills.size(); ++i) {
            if (i) out += '\n';
            out += "- " + skills[i].name + ": " + skills[i].about;
        }
    }
    if (!servers.empty()) {
        out += "\n\nTools from the user's other apps (MCP servers): call mcp_tools with a server name to see its "
               "tools, then mcp_call to use one. The user allows each tool that changes something.\n";
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (i) out += '\n';
            out += "- " + servers[i].name + ": from " + servers[i].found_in;
        }
    }
    return out;
}

// A reason that begins with "Gemini" or "on " is used as the whole note; others go in brackets:
// kind "codex" with reason "file gone" gives "Copy: ChatGPT could not be continued (file gone)." A
// kind other than "codex" is taken as Claude.
std::string copy_note(std::string_view kind, std::string_view reason) {
    if (reason.starts_with("Gemini") || reason.starts_with("on ")) return "Copy: " + std::string(reason);
    return std::string("Copy: ") + (kind == "codex" ? "ChatGPT" : "Claude") + " could not be continued (" +
           std::string(reason) + ").";
}

// Exactly one of "app" and "why" is present, and "live" tells which.
json::value original_news(const OriginalLink& link) {
    json::object value;
    value["live"] = link.live;
    if (link.live)
        value["app"] = link.app;
    else
        value["why"] = link.why;
    return value;
}

// Whatever makes the read fail, the caller gets the same text. Base64 grows the data by a third:
// 3,000,000 bytes become 4,000,000 characters.
std::expected<std::string, std::string> read_chat_picture(const std::string& path) {
    // A message names the path: a link or a FIFO in a picture's place is no
    // picture, and nothing near the limit is one the program keeps (8 MB).
    constexpr std::size_t kChatPictureLimit = 32'000'000;
    auto bytes = read_named_file(path, kChatPictureLimit);
    if (!bytes) return std::unexpected(std::string(kPictureGoneText));
    return base64_encode(*bytes);
}

// The pattern is compiled once, on the first call, and may match anywhere in the text, in either
// letter case. It is broad: "rate limit", "rate-limit" and "ratelimit" all count, and so does an
// error that merely contains "exhausted".
bool usage_limit_regex(std::string_view text) {
    static const RE2 pattern(
        "(?i)usage limit|limit reached|hit your .*limit|quota (reached|exceeded)|rate.?limit|out of "
        "(usage|credits)|exhausted");
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

}  // namespace qv
