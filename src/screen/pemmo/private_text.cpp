#include "screen/pemmo/private_text.h"

#include "util/text.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <optional>
#include <vector>

namespace qv {

namespace {

// The words that name a secret, put into the patterns below.
constexpr std::string_view kSecretWords =
    "password|passwort|passcode|passphrase|pass phrase|pwd|pin|otp|cvv|cvc|2fa|(seed|recovery) (phrase|words)|"
    "(api|secret|private|access|licen[cs]e|security) key|token|secret";

// Tokens by the prefixes their issuers publish: payment keys (secret,
// publishable, restricted), code-hosting tokens and the fine-grained
// personal one, team-chat tokens, cloud access key ids, cloud API keys,
// JSON Web Tokens, and the head of a PEM private key.
const RE2& token_pattern() {
    static const RE2 pattern(R"((?:sk|pk|rk)[-_][A-Za-z0-9_-]{6,}|gh[pous]_\w{6,}|github_pat_|xox[a-z]-|)"
                             R"(AKIA[A-Z0-9]{8,}|AIza[\w-]{8,}|eyJ[\w-]{8,}|PRIVATE KEY)");
    return pattern;
}

const RE2& card_pattern() {
    static const RE2 pattern(R"((\d[ -]?){13,19})");
    return pattern;
}

const RE2& secret_value_pattern() {
    static const RE2 pattern("(?i)\\b(" + std::string(kSecretWords) +
                             R"()s?\b[^.!?:=]{0,40}?(\bis\b|\bare\b|\bwas\b|:|=)\s*["'“‘]?([^\s"'”’,;.!?]+))");
    return pattern;
}

const RE2& secret_word_pattern() {
    static const RE2 pattern("(?i)\\b(" + std::string(kSecretWords) + "|codes?|key)\\b");
    return pattern;
}

const RE2& short_number_pattern() {
    static const RE2 pattern(R"(\b\d{3}[ -]?\d{1,5}\b|\b\d{3,8}\b)");
    return pattern;
}

// Values after "password is" and the like that tell of the secret without being it.
constexpr std::array<std::string_view, 40> kHarmlessValues = {
    "wrong", "incorrect", "not",  "needed", "required", "missing", "saved",   "hidden",  "empty",    "too",
    "correct", "set",     "in",   "on",     "under",    "at",      "there",   "here",    "ready",    "off",
    "asked",  "a",        "the",  "your",   "already",  "still",   "now",     "invalid", "expired",  "optional",
    "filled", "open",     "stored", "being", "next",    "gone",    "what",    "where",   "good",     "no",
};

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Calls `visit` with each run of characters between white space, until it answers true.
template <class Visit>
bool any_word(std::string_view text, Visit&& visit) {
    std::size_t from = 0, at = 0;
    while (at < text.size()) {
        const Utf8Step step = decode_utf8(text.substr(at));
        if (step.valid && is_unicode_whitespace(step.code_point)) {
            if (at > from && visit(text.substr(from, at - from))) return true;
            from = at + step.length;
        }
        at += step.length;
    }
    return at > from && visit(text.substr(from, at - from));
}

// How often the word's letters and digits, read in order, switch between the two.
std::size_t class_changes(std::string_view word) {
    std::size_t changes = 0;
    std::optional<bool> last_digit;
    for (std::size_t at = 0; at < word.size();) {
        const Utf8Step step = decode_utf8(word.substr(at));
        at += step.length;
        if (!step.valid) continue;
        const bool digit = is_numeric(step.code_point);
        if (!digit && !is_alphabetic(step.code_point)) continue;
        if (last_digit && *last_digit != digit) ++changes;
        last_digit = digit;
    }
    return changes;
}

bool holds_secret_value(std::string_view text) {
    const RE2& pattern = secret_value_pattern();
    const int groups = pattern.NumberOfCapturingGroups();
    const re2::StringPiece input(text.data(), text.size());
    std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
    std::size_t start = 0;
    while (start <= text.size() &&
           pattern.Match(input, start, text.size(), RE2::UNANCHORED, found.data(), static_cast<int>(found.size()))) {
        std::string_view value;
        // The last group that took part; a group that did not has no data.
        for (int group = groups; group >= 1; --group) {
            const re2::StringPiece& piece = found[static_cast<std::size_t>(group)];
            if (piece.data() != nullptr) {
                value = std::string_view(piece.data(), piece.size());
                break;
            }
        }
        const std::string lower = to_lower(value);
        bool harmless = false;
        for (std::string_view word : kHarmlessValues) harmless = harmless || lower == word;
        if (!harmless) return true;
        const std::size_t end = static_cast<std::size_t>(found[0].data() + found[0].size() - text.data());
        // A match is never empty here, so the search moves on.
        start = end > start ? end : start + 1;
    }
    return false;
}

}  // namespace

bool mixed_code_word(std::string_view word) {
    if (word.size() <= 4) return false;
    bool digit = false, letter = false;
    for (std::size_t at = 0; at < word.size();) {
        const Utf8Step step = decode_utf8(word.substr(at));
        at += step.length;
        if (!step.valid) continue;
        if (step.code_point >= '0' && step.code_point <= '9') digit = true;
        else if (is_alphabetic(step.code_point)) letter = true;
    }
    return digit && letter;
}

bool looks_private(std::string_view text, std::span<const std::string> typed_secrets) {
    const std::string lower = to_lower(text);
    for (const std::string& secret : typed_secrets)
        if (!secret.empty() && lower.find(secret) != std::string::npos) return true;
    if (RE2::PartialMatch(text, token_pattern())) return true;
    if (RE2::PartialMatch(text, card_pattern())) return true;
    if (holds_secret_value(text)) return true;
    if (RE2::PartialMatch(text, secret_word_pattern()) &&
        (RE2::PartialMatch(text, short_number_pattern()) || any_word(text, mixed_code_word)))
        return true;
    return any_word(text, [](std::string_view word) {
        return word.size() >= 10 && mixed_code_word(word) && class_changes(word) >= 3;
    });
}

}  // namespace qv
