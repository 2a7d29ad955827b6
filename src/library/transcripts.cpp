/*
 * Turns Claude Code transcripts, with one JSON value per line, into chat messages, and cuts
 * message lists to a page. The three readers, for one line, a window in memory and a part of a
 * file, share `take_line`, which filters a line, extracts its text and hands it to
 * `push_chat_message`. That function joins an answer to the answer before it, so lines must be
 * given in file order and to the same list. `chat_page` then picks the newest part of a list, and
 * `chat_page_json` writes it out.
 */
#include "library/transcripts.h"

#include "agents/rpc_agent.h"
#include "library/desktop_sessions.h"
#include "library/line_reader.h"
#include "util/json_member.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/uuid.h"

#include <array>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kParseBlock = 65'536;

// Compared with the start of the cleaned, trimmed text, and a match drops the whole message.
// Several entries leave the tag open on purpose of matching a family: "<command-" covers every tag
// name that begins so.
constexpr std::array<std::string_view, 8> kInternalStarts = {
    "<local-command", "<command-", "<task-notification", "<agent-message", "<scheduled-task", "[Request interrupted",
    "[SYSTEM NOTIFICATION", "Caveat: The messages below"};

bool contains(std::string_view line, std::string_view needle) {
    return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

// Removes every piece from `open` through the first `close` after it, or to
// the end of the text when no close follows.
void remove_blocks(std::string& text, std::string_view open, std::string_view close) {
    // The search resumes at the same position because the erase moves the following text there.
    // Removing a block from "a", block, "c" leaves "ac".
    for (auto at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const auto end = text.find(close, at + open.size());
        if (end == std::string::npos) {
            text.erase(at);
            return;
        }
        text.erase(at, end + close.size() - at);
    }
}

// Removes every tag that starts with `start` and a double quote, up to and
// including the first ">" after it; a start with no ">" after it stays.
void remove_tags(std::string& text, std::string_view start) {
    // Only the tags go; the text between an opening and a closing tag stays in the message.
    const std::string opening = std::string(start) + '"';
    for (auto at = text.find(opening); at != std::string::npos; at = text.find(opening, at)) {
        const auto end = text.find('>', at + opening.size());
        if (end == std::string::npos) return;
        text.erase(at, end + 1 - at);
    }
}

void take_line(std::vector<LibraryMessage>& list, std::string_view line, const json::storage_ptr& storage) {
    // A cheap byte search spares most other lines the JSON parse. It needs these exact bytes,
    // without blanks around the colon, and may also hit nested data, so the parsed type decides
    // below.
    if (!contains(line, "\"type\":\"user\"") && !contains(line, "\"type\":\"assistant\"") &&
        !contains(line, "\"queued_command\""))
        return;
    auto parsed = parse_json(line, storage);
    if (!parsed || !parsed->is_object()) return;
    const json::value& value = *parsed;
    if (json_true(value, "isSidechain") || json_true(value, "isMeta") || json_true(value, "isCompactSummary")) return;
    const std::string_view type = json_text_or_empty(value, "type");
    if (type == "user") {
        if (!is_human_origin(json_member(value, "origin"))) return;
        const auto* content = json_member(value, {"message", "content"});
        auto text = content ? content_text(*content) : std::nullopt;
        // A user line that carries a tool result ends here, since `content_text` gives none for
        // it.
        if (!text) return;
        if (auto cleaned = clean_transcript_text(*text)) push_chat_message(list, true, *cleaned, std::nullopt);
    } else if (type == "assistant") {
        const auto* content = json_member(value, {"message", "content"});
        auto text = content ? content_text(*content) : std::nullopt;
        if (!text || *text == "No response requested.") return;
        std::optional<std::string> model;
        if (const auto* named = json_member(value, {"message", "model"}); named && named->is_string())
            model = std::string(named->get_string());
        push_chat_message(list, false, *text, std::move(model));
    } else if (type == "attachment") {
        const auto* attachment = json_member(value, "attachment");
        if (!attachment || json_text_or_empty(*attachment, "type") != "queued_command") return;
        // The attachment has its own meta flag and origin, apart from those of the line, so both
        // are tested on the inner object too.
        if (json_true(*attachment, "isMeta")) return;
        if (const auto* mode = json_text(*attachment, "commandMode"); mode && *mode == "task-notification") return;
        if (!is_human_origin(json_member(*attachment, "origin"))) return;
        const auto* prompt = json_member(*attachment, "prompt");
        auto text = prompt ? content_text(*prompt) : std::nullopt;
        if (!text) return;
        if (auto cleaned = clean_transcript_text(*text)) push_chat_message(list, true, *cleaned, std::nullopt);
    }
}

// The memory of one line's parsed values, given back after each line.
struct ParseScratch {
    // Must be declared before `values`, which is built on this block and destroyed before it. A
    // line that needs more than the block makes the resource allocate further memory.
    std::unique_ptr<unsigned char[]> first_block{new unsigned char[kParseBlock]};
    json::monotonic_resource values{first_block.get(), kParseBlock};

    void take(std::vector<LibraryMessage>& list, std::string_view line) {
        take_line(list, line, json::storage_ptr(&values));
        // Safe to reuse only because `take_line` has destroyed its parsed value by now and the
        // messages hold their own copies of the text.
        values.release();
    }
};

}  // namespace

std::optional<fs::path> claude_transcript_path(std::string_view id) {
    auto uuid = parse_uuid(id);
    if (!uuid) return std::nullopt;
    auto home = agent_home_folder();
    if (!home) return std::nullopt;
    const std::string name = *uuid + ".jsonl";
    for (const auto& folder : list_folder(*home / ".claude" / "projects")) {
        std::error_code ec;
        fs::path candidate = folder / name;
        // The error code overload makes a candidate that cannot be examined count as no match
        // instead of throwing.
        if (fs::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

// A missing origin or kind counts as human; a kind that is present must be the string "human", so
// a number is refused.
bool is_human_origin(const json::value* origin) {
    if (!origin || !origin->is_object()) return true;
    const auto* kind = origin->get_object().if_contains("kind");
    if (!kind || kind->is_null()) return true;
    return kind->is_string() && kind->get_string() == "human";
}

// Joins the blocks with blank lines: a text "Hi" and an image give "Hi", a blank line and
// "[Picture]". One tool result, or a block without a type, voids the whole content, while other
// unknown types add nothing. An empty array gives an empty string, which the callers later drop.
std::optional<std::string> content_text(const json::value& content) {
    if (content.is_string()) return std::string(content.get_string());
    if (!content.is_array()) return std::nullopt;
    std::string out;
    bool any = false;
    auto add = [&](std::string_view piece) {
        if (any) out += "\n\n";
        out += piece;
        any = true;
    };
    for (const auto& block : content.get_array()) {
        const auto* type = json_text(block, "type");
        if (!type) return std::nullopt;
        if (*type == "text") {
            const auto* text = json_text(block, "text");
            if (!text) return std::nullopt;
            add(*text);
        } else if (*type == "image") {
            add("[Picture]");
        } else if (*type == "document") {
            add("[File]");
        } else if (*type == "tool_result") {
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> tag_inner_text(std::string_view text, std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const std::string close = "</" + std::string(tag) + ">";
    const auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    const auto inner = start + open.size();
    const auto end = text.find(close, inner);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(trim_unicode_whitespace(text.substr(inner, end - inner)));
}

std::optional<std::string> clean_transcript_text(std::string_view given) {
    std::string text(given);
    // Reminders go first, so that a command name quoted inside one is not taken for a command of
    // the user.
    remove_blocks(text, "<system-reminder>", "</system-reminder>");
    remove_tags(text, "<pasted_content id=");
    remove_tags(text, "</pasted_content id=");
    // Must run before the check of internal starts, which would drop the command tags. The name
    // "/model" with the arguments "opus" becomes "/model opus"; without arguments the added blank
    // is trimmed off.
    if (auto name = tag_inner_text(text, "command-name")) {
        const std::string args = tag_inner_text(text, "command-args").value_or("");
        return std::string(trim_unicode_whitespace(*name + " " + args));
    }
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    for (auto start : kInternalStarts)
        if (trimmed.starts_with(start)) return std::nullopt;
    return std::string(trimmed);
}

void push_chat_message(std::vector<LibraryMessage>& list, bool from_user, std::string_view text,
                       std::optional<std::string> model) {
    const std::string_view trimmed = trim_unicode_whitespace(text);
    if (trimmed.empty()) return;
    // Only answers are joined; two user messages in a row stay separate.
    if (!from_user && !list.empty() && !list.back().from_user) {
        list.back().text += "\n\n";
        list.back().text += trimmed;
        return;
    }
    list.push_back(LibraryMessage{.from_user = from_user, .text = std::string(trimmed), .model = std::move(model)});
}

void read_transcript_line(std::vector<LibraryMessage>& list, std::string_view line) {
    take_line(list, line, json::storage_ptr());
}

std::vector<LibraryMessage> read_transcript_lines(std::string_view window, bool mid_file) {
    std::vector<LibraryMessage> list;
    if (mid_file) {
        const auto newline = window.find('\n');
        // Without a line feed the window holds only a piece of one line, so there is nothing whole
        // to read.
        if (newline == std::string_view::npos) return list;
        window.remove_prefix(newline + 1);
    }
    ParseScratch scratch;
    while (!window.empty()) {
        const auto newline = window.find('\n');
        const auto end = newline == std::string_view::npos ? window.size() : newline + 1;
        scratch.take(list, window.substr(0, end));
        window.remove_prefix(end);
    }
    return list;
}

std::optional<TranscriptRead> read_transcript_file(const fs::path& path, std::uint64_t from, std::uint64_t to,
                                                   std::size_t keep) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; the check on the open descriptor then
    // refuses anything but a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (to < from || ::lseek(fd.get(), static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;

    TranscriptRead result;
    auto& list = result.messages;
    // With 0 the trimming below would erase every message at once, leaving none for a following
    // answer to join.
    keep = std::max<std::size_t>(keep, 1);
    // Only the newest messages are held; older ones are passed over in
    // batches, and the last one stays for an answer that continues it.
    auto take = [&](std::string_view line, ParseScratch& scratch) {
        scratch.take(list, line);
        // With `keep` at 50, the list grows to 100 and then loses its oldest 50. Erasing in
        // batches avoids moving the whole list for each new message.
        if (list.size() < 2 * keep) return;
        const std::size_t older = list.size() - keep;
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(older));
        result.dropped += older;
    };
    ParseScratch scratch;
    LineReader reader(kTranscriptReadBuffer, kTranscriptLineLimit);
    // A window that starts inside the file starts inside a line.
    bool cut = from > 0;
    // The first callback skips the cut line once. If that line is too long and is passed over, the
    // second callback clears `cut` instead, or the next whole line would be lost.
    const bool read = reader.read(
        fd.get(),
        [&](std::string_view line) {
            if (std::exchange(cut, false)) return;
            take(line, scratch);
        },
        [&](std::uint64_t) { cut = false; }, to - from);
    if (!read) return std::nullopt;
    // If `cut` is still set, no line ended in the window and the rest is the inside of one line.
    // Otherwise the rest is a last line without its line feed.
    if (!cut) take(reader.rest(), scratch);
    return result;
}

ChatPage chat_page(std::vector<LibraryMessage> list, std::size_t want, bool cut) {
    const std::size_t count = list.size();
    if (count <= want && !cut) return ChatPage{std::move(list), false};
    std::size_t start = want >= count ? 0 : count - want;
    // Moves forward to a user message, so the page may be shorter than `want`: of 10 messages with
    // `want` 4 the search starts at index 6, and a first user message at 8 leaves 2. With none
    // found, the page starts at 6.
    for (std::size_t i = start; i < count; ++i) {
        if (list[i].from_user) {
            start = i;
            break;
        }
    }
    ChatPage page;
    page.more = cut || start > 0;
    page.messages.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(start)),
                         std::make_move_iterator(list.end()));
    return page;
}

json::object chat_page_json(const ChatPage& page) {
    json::array messages;
    messages.reserve(page.messages.size());
    for (const auto& message : page.messages) {
        json::object item;
        item["role"] = message.from_user ? "user" : "assistant";
        item["text"] = message.text;
        item["model"] = message.model ? json::value(*message.model) : json::value(nullptr);
        messages.push_back(std::move(item));
    }
    return json::object{{"messages", std::move(messages)}, {"more", page.more}};
}

}  // namespace qv
