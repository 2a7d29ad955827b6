/*
 * Walks text one character at a time: decode_utf8 classifies the bytes at the front of a view, and
 * the checking, repairing, trimming, counting and joining functions move on by the length it
 * reports. An invalid stretch still has a length of at least one byte, so those loops end on any
 * input. Trimming and cutting return views into the caller's bytes, which must outlive them.
 * Lower-casing repairs the text first and then leaves the mapping to ICU, while the ASCII helpers
 * near the end work on single bytes and need no decoding.
 */
#include "util/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <algorithm>

namespace qv {

static bool in_range(char c, unsigned char low, unsigned char high) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= low && byte <= high;
}

// The well-formed sequences of the Unicode standard (table 3-7): the lead
// byte fixes the length and the range of the second byte; later bytes are
// plain continuation bytes.
Utf8Step decode_utf8(std::string_view bytes) {
    // Length 0 comes from here alone, so a loop that stops at empty text moves forward on every
    // round.
    if (bytes.empty())
        return {};
    const auto lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return {lead, 1, true};

    std::size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xBF;
    char32_t value = 0;
    // C0 and C1 could only begin overlong forms of ASCII, so they fall to the last branch together
    // with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            second_low = 0xA0;  // shorter forms are overlong
        else if (lead == 0xED)
            second_high = 0x9F;  // beyond are the surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            second_low = 0x90;  // shorter forms are overlong
        else if (lead == 0xF4)
            second_high = 0x8F;  // beyond is past U+10FFFF
    } else {
        return {kReplacementCharacter, 1, false};
    }

    // Each continuation byte adds six bits. For E2 82 AC the value starts as 0x2, becomes 0x82 and
    // ends as 0x20AC.
    for (std::size_t i = 1; i < length; ++i) {
        const bool fits = i < bytes.size()
                          && (i == 1 ? in_range(bytes[i], second_low, second_high) : in_range(bytes[i], 0x80, 0xBF));
        // The `i` bytes before the misfit are the invalid subpart, and the misfit itself is left
        // for the next call: E2 82 41 gives length 2, then 41 decodes as 'A'. In ED A0 the second
        // byte is out of range at once, so only ED is taken.
        if (!fits)
            return {kReplacementCharacter, i, false};
        value = value << 6 | (static_cast<unsigned char>(bytes[i]) & 0x3F);
    }
    return {value, length, true};
}

void append_utf8(std::string& out, char32_t code_point) {
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
        code_point = kReplacementCharacter;
    const auto put = [&](char32_t bits) { out += static_cast<char>(bits); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        // The lead byte carries the top bits and each later byte six more: U+00E9 gives C0 | 3 =
        // C3, then 80 | 29 = A9.
        put(0xC0 | code_point >> 6);
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | code_point >> 12);
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | code_point >> 18);
        put(0x80 | (code_point >> 12 & 0x3F));
        put(0x80 | (code_point >> 6 & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

static bool is_ascii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        if (is_ascii(bytes[0])) {
            bytes.remove_prefix(1);
            continue;
        }
        const Utf8Step step = decode_utf8(bytes);
        if (!step.valid)
            return false;
        bytes.remove_prefix(step.length);
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes))
        return std::string{bytes};
    std::string out;
    // A single invalid byte becomes the three bytes of U+FFFD, so the spare room covers four such
    // repairs; more of them only cost a reallocation.
    out.reserve(bytes.size() + 8);
    while (!bytes.empty()) {
        const Utf8Step step = decode_utf8(bytes);
        if (step.valid)
            out.append(bytes.substr(0, step.length));
        else
            append_utf8(out, kReplacementCharacter);
        bytes.remove_prefix(step.length);
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    // ICU would repair invalid input too, but its choice of replacements is
    // not ours to promise; repairing first keeps one rule everywhere.
    const std::string valid = lossy_utf8(utf8);
    std::string out;
    // Only a first guess, since the mapping can change the length: 'İ' takes two bytes and its
    // lower-case form three. The sink appends, so `out` grows as needed.
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink{&out};
    UErrorCode status = U_ZERO_ERROR;
    // "" is the root locale; null would mean the user's default language and
    // a Turkish user would get different keys from everyone else.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece{valid.data(), static_cast<int32_t>(valid.size())}, sink,
                              nullptr, status);
    // Only a failed allocation gets here; folding ASCII is the best left to do.
    if (U_FAILURE(status))
        return ascii_lower(valid);
    return out;
}

bool is_unicode_whitespace(char32_t code_point) {
    return code_point <= 0x10FFFF && u_isUWhiteSpace(static_cast<UChar32>(code_point));
}

// The length of the white space character at the start of `text`, or 0.
static std::size_t leading_whitespace_length(std::string_view text) {
    // Empty text decodes as not valid and so gives 0, which is what ends the trimming loops.
    const Utf8Step step = decode_utf8(text);
    return step.valid && is_unicode_whitespace(step.code_point) ? step.length : 0;
}

// The length of the white space character at the end of `text`, or 0. A
// character is at most four bytes, so its lead byte is at most three
// continuation bytes back.
static std::size_t trailing_whitespace_length(std::string_view text) {
    constexpr std::size_t kMaxLength = 4;
    std::size_t start = text.size();
    while (start > 0 && text.size() - start < kMaxLength) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80)
            break;
    }
    // The white space must fill the whole tail. U+3000 at the end (E3 80 80) has length 3 and
    // matches; a space followed by a stray 80 gives a tail of two bytes but a length of 1, so
    // nothing is trimmed.
    const std::string_view last = text.substr(start);
    return leading_whitespace_length(last) == last.size() ? last.size() : 0;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (const std::size_t length = leading_whitespace_length(text))
        text.remove_prefix(length);
    while (const std::size_t length = trailing_whitespace_length(text))
        text.remove_suffix(length);
    return text;
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
    while (const std::size_t length = trailing_whitespace_length(text))
        text.remove_suffix(length);
    return text;
}

std::size_t count_words(std::string_view text) {
    std::size_t count = 0;
    bool in_word = false;
    while (!text.empty()) {
        if (const std::size_t space = leading_whitespace_length(text)) {
            in_word = false;
            text.remove_prefix(space);
            continue;
        }
        // A word counts at its first character, so white space at the ends or in longer runs adds
        // nothing. Invalid bytes are not white space and count as part of a word.
        if (!in_word) ++count;
        in_word = true;
        text.remove_prefix(decode_utf8(text).length);
    }
    return count;
}

std::size_t count_chars(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(is_ascii(text[0]) ? 1 : decode_utf8(text).length);
        ++count;
    }
    return count;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    // The bound on `end` stops the walk when the text has fewer than `n` characters; the whole
    // text is then returned.
    for (std::size_t count = 0; count < n && end < text.size(); ++count)
        end += decode_utf8(text.substr(end)).length;
    return text.substr(0, end);
}

std::string_view final_chars(std::string_view text, std::size_t n) {
    std::size_t start = text.size();
    for (std::size_t taken = 0; taken < n && start > 0; ++taken) {
        // Steps back over continuation bytes (10xxxxxx) to the byte that leads them, without
        // decoding. For "aé" and n = 1, `start` goes from 3 to 2 (A9) and on to 1 (C3), where it
        // stops.
        --start;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    }
    return text.substr(start);
}

std::string join_texts(std::span<const std::string> parts, std::string_view between) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += between;
        out += parts[i];
    }
    return out;
}

std::string join_whitespace_runs(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    while (!text.empty()) {
        if (const std::size_t space = leading_whitespace_length(text)) {
            // The space is owed, not written, until another character follows, so white space at
            // the end leaves nothing. While `out` is empty none is owed, which drops it at the
            // start: "  a \t b " becomes "a b".
            pending_space = !out.empty();
            text.remove_prefix(space);
            continue;
        }
        if (pending_space) {
            out += ' ';
            pending_space = false;
        }
        const std::size_t length = decode_utf8(text).length;
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

// Bytes from 0x80 up pass unchanged, so folding never breaks a multi-byte character.
static char ascii_lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text) {
    std::string out{text};
    std::ranges::transform(out, out.begin(), ascii_lower_char);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size()
           && std::ranges::equal(a, b, [](char x, char y) { return ascii_lower_char(x) == ascii_lower_char(y); });
}

std::string replaced_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    // The search goes on behind each match and never looks at inserted text: "a" made "aa" in
    // "aba" gives "aabaa". An empty `from` would match at 0 without moving forward, hence the rule
    // that it is not empty.
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from)) {
        out.append(text.substr(0, at));
        out.append(to);
        text.remove_prefix(at + from.size());
    }
    out.append(text);
    return out;
}

}  // namespace qv
