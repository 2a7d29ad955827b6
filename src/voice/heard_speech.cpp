#include "voice/heard_speech.h"

#include "util/text.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qv {

namespace {

constexpr std::array<std::string_view, 12> kFillers = {"um",  "uh",  "oh",  "so",  "uhh",  "umm",
                                                       "hmm", "hey", "now", "just", "well", "please"};

constexpr std::array<std::string_view, 10> kStopPhrases = {
    "stop",        "cancel",    "stop it", "stop that", "cancel that",
    "cancel it",   "stop stop", "okay stop", "ok stop", "stop talking"};

constexpr std::array<std::string_view, 20> kNoPhrases = {
    "no",           "nope",           "nah",           "don't",          "dont",
    "do not",       "don't allow",    "dont allow",    "do not allow",   "don't allow it",
    "dont allow it", "do not allow it", "don't do it", "don't do that", "do not do it",
    "skip",         "skip it",        "deny",          "no thanks",      "no thank you"};

constexpr std::array<std::string_view, 18> kYesPhrases = {
    "yes",  "yeah",    "yep",      "yup",  "yah",       "ya",        "allow", "allow it",  "go ahead",
    "do it", "sure",   "approve",  "approved", "okay", "ok", "go for it", "yes do it", "yes go ahead"};

// Letters and digits of every script, as the words of a sentence are made of.
bool is_word_character(char32_t c) {
    if (c == U'\'') return true;
    const auto point = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(point, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(point);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::vector<std::string> words_of(std::string_view heard) {
    const std::string lower = to_lower(heard);
    std::vector<std::string> words;
    std::string word;
    auto finish = [&] {
        const auto first = word.find_first_not_of('\'');
        if (first != std::string::npos) {
            const auto last = word.find_last_not_of('\'');
            std::string kept = word.substr(first, last - first + 1);
            if (!is_filler(kept)) words.push_back(std::move(kept));
        }
        word.clear();
    };
    std::string_view rest = lower;
    while (!rest.empty()) {
        const Utf8Step step = decode_utf8(rest);
        rest.remove_prefix(step.length);
        char32_t c = step.code_point;
        if (c == U'\u2019') c = U'\'';
        if (step.valid && is_word_character(c)) {
            append_utf8(word, c);
        } else {
            finish();
        }
    }
    finish();
    return words;
}

bool in_list(std::string_view phrase, std::span<const std::string_view> list) {
    return std::find(list.begin(), list.end(), phrase) != list.end();
}

std::string joined(std::span<const std::string> words) {
    return join_texts(std::vector<std::string>(words.begin(), words.end()), " ");
}

}  // namespace

bool is_filler(std::string_view word) { return std::find(kFillers.begin(), kFillers.end(), word) != kFillers.end(); }

bool matches_phrase(std::string_view phrase, std::span<const std::string> words, std::span<const std::string_view> list) {
    if (in_list(phrase, list)) return true;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (in_list(joined(words.first(i)), list) && in_list(joined(words.subspan(i)), list)) return true;
    }
    return false;
}

std::string_view intent_of(std::string_view heard) {
    const std::vector<std::string> words = words_of(heard);
    if (words.empty()) return "other";
    const std::string phrase = joined(words);
    if (matches_phrase(phrase, words, kStopPhrases)) return "stop";
    if (matches_phrase(phrase, words, kNoPhrases)) return "no";
    if (matches_phrase(phrase, words, kYesPhrases)) return "yes";
    return "other";
}

}  // namespace qv
