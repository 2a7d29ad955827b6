// UTF-8 text: validity, repair, case, Unicode white space and counting.
// Wherever bytes are not valid UTF-8, each maximal invalid subpart (the
// longest start of a sequence that could still have become valid, or else
// one byte) counts as one character, the one a U+FFFD would replace.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

struct Utf8Step {
    char32_t code_point = 0;  // kReplacementCharacter when not valid
    std::size_t length = 0;   // bytes taken: the character or the invalid subpart
    bool valid = false;
};

// Decodes the character at the start of `bytes`; empty input gives length 0.
[[nodiscard]] Utf8Step decode_utf8(std::string_view bytes);

// Appends `code_point` as UTF-8; surrogates and values past U+10FFFF are
// written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` with each maximal invalid subpart replaced by one U+FFFD, as the
// Unicode standard recommends and browsers do.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// The full Unicode lower-case mapping of the root locale, so the result does
// not depend on the user's language: final sigma becomes 'ς', 'İ' becomes
// "i̇" (two characters) and 'ß' stays. Invalid bytes become U+FFFD.
[[nodiscard]] std::string to_lower(std::string_view utf8);

// The Unicode White_Space property: includes U+00A0 and U+3000, not U+200B.
[[nodiscard]] bool is_unicode_whitespace(char32_t code_point);

// `text` without white space at either end. Invalid bytes are not white space.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The number of characters (Unicode scalar values).
[[nodiscard]] std::size_t count_chars(std::string_view text);

// The longest prefix of at most `n` characters; never ends inside one.
[[nodiscard]] std::string_view first_chars(std::string_view text, std::size_t n);
// The longest suffix of at most `n` characters; never starts inside one.
[[nodiscard]] std::string_view final_chars(std::string_view text, std::size_t n);

// The parts of `text` between runs of white space, joined by single spaces.
// Invalid bytes are kept as they are.
[[nodiscard]] std::string join_whitespace_runs(std::string_view text);

// The parts with `between` between each two of them.
[[nodiscard]] std::string join_texts(std::span<const std::string> parts, std::string_view between);

// `text` with every `from` (not empty) made `to`, left to right.
[[nodiscard]] std::string replaced_all(std::string_view text, std::string_view from, std::string_view to);

// The number of runs of characters between Unicode white space.
[[nodiscard]] std::size_t count_words(std::string_view text);

// `text` without white space at its end.
[[nodiscard]] std::string_view trim_unicode_whitespace_end(std::string_view text);

// Only 'A'-'Z' change; every other byte is kept.
[[nodiscard]] std::string ascii_lower(std::string_view text);
// Equal byte for byte once 'A'-'Z' are folded to 'a'-'z'.
[[nodiscard]] bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

}  // namespace qv
