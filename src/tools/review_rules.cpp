/*
 * Decides whether a change or command must go to the user, and otherwise carries the question to a
 * reviewer and back. always_ask_reason works on the action alone and gives the sentence to show.
 * review_prompt joins the user's message, the rules text that folder_rules_for_review reads from
 * disk, and the action, and read_review_answer turns the reply into a verdict. Nothing is kept
 * between calls except the compiled pattern.
 */
#include "tools/review_rules.h"

#include "tools/path_guard.h"
#include "util/json.h"
#include "util/text.h"

#include <re2/re2.h>

#include <vector>

namespace qv {

namespace {

// Both separators count, so that a Windows-style path cannot slip by.
std::vector<std::string_view> parts_of(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The bound includes path.size() so that a trailing separator still yields a last, empty part:
    // "a/" gives "a" and "". Callers have to expect empty parts.
    while (start <= path.size()) {
        const std::size_t end = path.find_first_of("/\\", start);
        parts.push_back(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

std::string_view trimmed(std::string_view text) { return trim_unicode_whitespace(text); }

}  // namespace

const re2::RE2& secret_text_pattern() {
    // Most words match inside longer ones, so "secretary" counts through "secret"; those between
    // \b marks must stand alone, so "pwd" matches but "mypwd" does not.
    static const re2::RE2 pattern(
        R"((?i)(api[_ .-]?key|secret|passw(or)?d|\bpwd\b|passphrase|private[_ .-]?key|access[_ .-]?token|)"
        R"(auth[_ .-]?token|refresh[_ .-]?token|bearer\s|credential|\bsk-[a-z0-9_-]{10,}|\bgh[pousr]_[a-z0-9]{16,}|)"
        R"(\bAKIA[A-Z0-9]{12,}|-----BEGIN|payment|credit[_ .-]?card|card[_ .-]?number|\bcvv\b|\biban\b|)"
        R"(routing[_ .-]?number|\bstripe\b|paypal|billing|purchase|\bwallet\b))");
    return pattern;
}

std::string_view change_act_text(ChangeAct act) {
    switch (act) {
    case ChangeAct::Create: return "create";
    case ChangeAct::Edit: return "edit";
    case ChangeAct::Delete: return "delete";
    case ChangeAct::Run: return "run";
    }
    return "edit";
}

std::optional<std::string> always_ask_reason(const ReviewAction& action) {
    if (action.act == ChangeAct::Delete) return "Deleting a file always needs you";
    // For a Run, `path` holds the command's name, so the folder rules are skipped, while the
    // secret pattern below still sees both name and text.
    if (action.act != ChangeAct::Run && !action.path.empty()) {
        bool outside = action.path.starts_with('/');
        bool hidden = false;
        for (auto part : parts_of(action.path)) {
            if (part == "..") outside = true;
            if (!part.empty() && part.starts_with('.')) hidden = true;
        }
        // A ".." part sets both flags, so this test comes first to give the more fitting reason.
        // "src/.env" sets only `hidden`.
        if (outside) return "It is outside this chat's folder";
        if (hidden) return "Hidden settings files always need you, because some can start programs";
    }
    if (RE2::PartialMatch(action.path, secret_text_pattern()) || RE2::PartialMatch(action.text, secret_text_pattern()))
        return "It has a key, password or payment in it";
    return std::nullopt;
}

std::string folder_rules_for_review(const std::filesystem::path& folder) {
    for (const char* name : {"CLAUDE.md", "AGENTS.md"}) {
        auto guarded = guard_tool_path(folder, name, MissingPath::Refused);
        // A refused or unreadable file is passed over, so the next name gets its turn.
        if (!guarded) continue;
        auto text = read_text_file(*guarded);
        if (text) return std::move(*text);
    }
    return {};
}

std::string cut_text(std::string_view text, std::size_t chars) {
    // The limit counts characters, not bytes, and the mark comes on top: 2001 characters cut at
    // 2000 give 2006.
    if (count_chars(text) <= chars) return std::string(text);
    return std::string(first_chars(text, chars)) + "\n(cut)";
}

std::string review_prompt(std::string_view last_user_text, std::string_view rules, const ReviewAction& action) {
    std::string line;
    if (action.act == ChangeAct::Create)
        line = "Create the file " + action.path;
    else if (action.act == ChangeAct::Run)
        line = "Run the command \"" + action.path + "\"";
    else
        line = "Change the file " + action.path;
    // Rules of nothing but whitespace become "(none)". Each piece is cut to its own limit, so a
    // long message or rules file cannot crowd out the action.
    const std::string rules_part = trimmed(rules).empty() ? "(none)" : cut_text(rules, kReviewRulesChars);
    return "What the user asked last:\n<<<\n" + cut_text(last_user_text, kReviewUserChars) +
           "\n>>>\n\nThe folder's rules (CLAUDE.md):\n<<<\n" + rules_part + "\n>>>\n\nThe action: " + line +
           "\n<<<\n" + cut_text(action.text, kReviewActionChars) + "\n>>>";
}

std::expected<ReviewAnswer, std::string> read_review_answer(std::string_view answer) {
    const auto unreadable = std::unexpected(std::string("The reviewer's answer could not be read"));
    std::string_view text = trimmed(answer);
    std::string_view rest;
    bool fenced = false;
    // The longer opening is tried first, because "```json" also starts with "```" and would leave
    // "json" in front of the object.
    if (text.size() >= 7 && text.starts_with("```json")) {
        rest = trimmed(text.substr(7));
        fenced = true;
    } else if (text.size() >= 3 && text.starts_with("```")) {
        rest = trimmed(text.substr(3));
        fenced = true;
    }
    // Without a closing fence `text` keeps its opening one, and the parse below then fails as
    // unreadable.
    if (fenced && rest.size() >= 3 && rest.ends_with("```")) text = rest.substr(0, rest.size() - 3);
    auto parsed = parse_json(trimmed(text));
    if (!parsed || !parsed->is_object()) return unreadable;
    const auto& object = parsed->get_object();
    const json::value* allow = object.if_contains("allow");
    // Only a real JSON boolean counts; "true" as a string or 1 is an error, not a yes.
    if (!allow || !allow->is_bool()) return unreadable;
    std::string why;
    if (const json::value* given = object.if_contains("why"); given && given->is_string()) {
        std::string_view first(given->get_string().data(), given->get_string().size());
        first = first.substr(0, first.find('\n'));
        // The CR goes only when a line feed followed it: "fine\r\nmore" becomes "fine".
        if (first.ends_with('\r') && given->get_string().size() > first.size()) first.remove_suffix(1);
        why = std::string(first_chars(trimmed(first), kReviewWhyChars));
    }
    // Also reached when `why` starts with a line feed, since only its first line is used. This
    // keeps the promise that `why` is never empty.
    if (why.empty()) why = "no reason given";
    return ReviewAnswer{allow->get_bool(), std::move(why)};
}

}  // namespace qv
