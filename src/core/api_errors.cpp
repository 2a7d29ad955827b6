#include "core/api_errors.h"

#include "util/text.h"

#include <algorithm>
#include <array>

namespace qv {

namespace {

constexpr std::array<std::string_view, 7> kCreditWords = {
    "insufficient_quota", "credit balance", "billing", "payment required", "402", "out of credit",
    "exceeded your current quota"};
constexpr std::array<std::string_view, 10> kKeyWords = {
    "401", "invalid_api_key", "incorrect api key", "invalid x-api-key", "api key not valid", "unauthorized",
    "authentication", "api_key_invalid", "permission_denied", "403"};
constexpr std::array<std::string_view, 5> kRateWords = {"429", "rate limit", "rate_limit", "resource_exhausted",
                                                        "too many requests"};

// ASCII only: std::isalnum follows the process locale, which the windows
// set from the user's, and could count a Latin-1 letter as part of a number.
bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A number must be a whole run of letters and digits, so that "4290" or
// "a401" are no status codes; other words may stand anywhere.
bool has_word(std::string_view text, std::string_view word) {
    const bool number = std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
        if (!number) return true;
        const std::size_t end = at + word.size();
        const bool starts = at == 0 || !is_word_char(text[at - 1]);
        const bool ends = end == text.size() || !is_word_char(text[end]);
        if (starts && ends) return true;
    }
    return false;
}

template <std::size_t N>
bool has_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view word) { return has_word(text, word); });
}

}  // namespace

std::optional<std::string> api_error_text(std::string_view engine, std::string_view error) {
    const std::string company = engine == "codex" ? "OpenAI" : engine == "claude" ? "Anthropic" : "Google";
    const std::string text = to_lower(error);
    if (has_any(text, kCreditWords))
        return "Your " + company + " account has no credit left for this key. Add credit on " + company +
               "'s billing page, then send again.";
    if (has_any(text, kKeyWords))
        return company + " did not accept your key. Save it again on the Usage and keys page. Your plan was not used "
                         "instead.";
    if (has_any(text, kRateWords))
        return company + " says you are sending too much right now. Wait a minute, then send again.";
    return std::nullopt;
}

}  // namespace qv
