/*
 * Turns a Markdown answer, possibly still being written, into sentences and queues them for
 * speech. read_answer_aloud takes the whole answer so far, cleans it with spoken_text, skips what
 * was covered by earlier calls, and queues the sentences that split_sentences finds in the rest.
 * The position kept per pane is a byte offset into the cleaned text, not the raw text, so cleaning
 * has to give the same beginning as the answer grows. That is why spoken_text holds back a last
 * line whose meaning may still change.
 */
#include "voice/speakable_text.h"

#include "util/text.h"
#include "voice/speech_queue.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace qv {

namespace {

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (!step.valid || !is_unicode_whitespace(step.code_point)) break;
        text.remove_prefix(step.length);
    }
    return text;
}

bool is_letter_or_digit(char32_t c) {
    if (c > 0x10FFFF) return false;
    const auto point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
    // Numbers outside the alphabetic property count as well, so a piece holding just "7" or "½" is
    // still spoken.
    const auto category = u_charType(point);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool has_letter_or_digit(std::string_view text) {
    while (!text.empty()) {
        const Utf8Step step = decode_utf8(text);
        if (step.valid && is_letter_or_digit(step.code_point)) return true;
        text.remove_prefix(step.length);
    }
    return false;
}

// Keeps the words in square brackets and drops the target. The optional "!" makes an image leave
// its alternative text.
const RE2& link_pattern() {
    static const RE2 pattern(R"(!?\[([^\]]*)\]\([^)]*\))");
    return pattern;
}
const RE2& address_pattern() {
    // Any character but Unicode white space.
    static const RE2 pattern(R"(https?://[^\s\p{Z}\x{0B}\x{85}]+)");
    return pattern;
}
// A letter must follow the bracket, so "3 < 5" is left alone.
const RE2& tag_pattern() {
    static const RE2 pattern(R"(</?[a-zA-Z][^>]*>)");
    return pattern;
}

// The pipe is required, so a plain "---" does not match here; it is dropped later for having no
// letter or digit.
bool is_table_separator(std::string_view line) {
    return line.find('|') != std::string_view::npos &&
           std::all_of(line.begin(), line.end(), [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
}

// One line of prose as it is read, or empty when nothing of it is.
std::string clean_line(std::string_view raw, bool& code) {
    // `code` belongs to the caller and carries over from line to line. A line starting with this
    // fence is dropped whole, including a language name after it.
    if (trim_unicode_whitespace(raw).starts_with("~~~")) {
        code = !code;
        return {};
    }
    std::string buffer;
    std::size_t from = 0;
    for (bool first = true;; first = false) {
        const std::size_t fence = raw.find("```", from);
        // Every part after the first follows a fence, so the state flips there. Outside code, "a
        // ```b``` c" keeps "a" and "c" and ends outside code again, while a lone fence leaves the
        // following lines in code.
        if (!first) code = !code;
        if (!code) {
            buffer.append(raw.substr(from, fence == std::string_view::npos ? std::string_view::npos : fence - from));
            buffer.push_back(' ');
        }
        if (fence == std::string_view::npos) break;
        from = fence + 3;
    }
    std::string_view line = trim_unicode_whitespace(buffer);
    if (line.empty() || line.starts_with('|') || is_table_separator(line)) return {};
    while (line.starts_with('#')) line.remove_prefix(1);
    while (line.starts_with('>')) line.remove_prefix(1);
    line = trim_unicode_whitespace(line);
    if (line.starts_with("- ") || line.starts_with("* ") || line.starts_with("+ ")) line.remove_prefix(2);
    std::string text(line);
    // Links go first: their targets are often web addresses, and removing those first would
    // swallow the closing bracket that link_pattern needs.
    RE2::GlobalReplace(&text, link_pattern(), R"(\1)");
    RE2::GlobalReplace(&text, address_pattern(), "");
    RE2::GlobalReplace(&text, tag_pattern(), "");
    // Removes these marks wherever they stand, so "read_me" is spoken as "readme".
    std::erase_if(text, [](char c) { return c == '*' || c == '_' || c == '#' || c == '`'; });
    return join_whitespace_runs(text);
}

// UTF-8 continuation bytes have the form 10xxxxxx, and an offset on one lies inside a character.
// `at` must not exceed the text's size.
bool on_char_boundary(std::string_view text, std::size_t at) {
    return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

}  // namespace

std::string spoken_text(std::string_view text, bool done) {
    std::vector<std::string_view> lines;
    for (std::size_t from = 0;;) {
        const std::size_t end = text.find('\n', from);
        lines.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    // An unfinished last line starting with one of these marks could still become a table row or a
    // fence, so it waits for a later call.
    if (!done) {
        const std::string_view last = trim_start(lines.back());
        if (last.starts_with('|') || last.starts_with('~') || last.starts_with('`')) lines.pop_back();
    }
    std::string out;
    bool code = false;
    for (std::string_view raw : lines) {
        const std::string line = clean_line(raw, code);
        if (line.empty()) continue;
        if (!out.empty()) {
            const char end = out.back();
            // After closing punctuation a space is enough; otherwise the newline makes
            // split_sentences end there, so a heading does not run into the next line.
            out.push_back(end == '.' || end == '!' || end == '?' || end == ':' || end == ';' ? ' ' : '\n');
        }
        out += line;
    }
    return out;
}

SplitSentences split_sentences(std::string_view text, bool last) {
    SplitSentences split;
    const auto take = [&](std::string_view piece) {
        const std::string_view trimmed = trim_unicode_whitespace(piece);
        if (has_letter_or_digit(trimmed)) split.sentences.emplace_back(trimmed);
    };
    std::size_t from = 0, at = 0;
    while (at < text.size()) {
        const char c = text[at];
        const std::size_t after = at + decode_utf8(text.substr(at)).length;
        bool ends = c == '\n';
        if (c == '.' || c == '!' || c == '?') {
            const Utf8Step next = decode_utf8(text.substr(after));
            // White space must follow the mark, so "3.5" stays whole, and a mark at the very end
            // of the text waits until more text comes or `last` is set.
            ends = next.length > 0 && next.valid && is_unicode_whitespace(next.code_point);
        }
        if (ends) {
            take(text.substr(from, after - from));
            from = after;
        }
        at = after;
    }
    // Counts the bytes used up, including pieces dropped for having no letter or digit. "One. Two"
    // covers 4 and leaves " Two" for the next call.
    split.covered = from;
    if (last) {
        take(text.substr(from));
        split.covered = text.size();
    }
    return split;
}

void read_answer_aloud(const std::shared_ptr<Speech>& speech, const std::string& pane, std::string_view text, bool done,
                       bool fresh) {
    if (speech->talkback_speaks_pane && speech->talkback_speaks_pane(pane)) return;
    if (fresh) {
        std::lock_guard guard(speech->read_positions_lock);
        speech->read_positions.erase(pane);
    }
    const std::string cleaned = spoken_text(text, done);
    SplitSentences split;
    {
        std::lock_guard guard(speech->read_positions_lock);
        std::size_t start = 0;
        if (auto found = speech->read_positions.find(pane); found != speech->read_positions.end()) start = found->second;
        // If the cleaned text shrank or changed so that the offset no longer fits, reading goes on
        // from its end: text may be skipped, but no character is split.
        if (start > cleaned.size() || !on_char_boundary(cleaned, start)) start = cleaned.size();
        split = split_sentences(std::string_view(cleaned).substr(start), done);
        if (done) speech->read_positions.erase(pane);
        else speech->read_positions[pane] = start + split.covered;
    }
    // Queued after read_positions_lock is released, so the two steps do not nest locks.
    for (const auto& sentence : split.sentences) queue_speech(speech, sentence, false);
}

}  // namespace qv
