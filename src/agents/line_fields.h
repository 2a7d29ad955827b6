// Reading the members of an agent's hot lines in place: each key of a
// known set at most once, string members as views into the reader's copy.
#pragma once

#include "util/json_ondemand.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace qv {

namespace line_fields_detail {

// Whether the raw text of a string, past its opening quote, is `expected`
// and its closing quote. The buffer holds the whole document and its
// padding, so the bytes looked at are there; `expected` has no quote or
// backslash, so a match is the string itself, without escapes.
inline bool raw_is(const char* raw, std::string_view expected) {
    for (std::size_t i = 0; i < expected.size(); ++i)
        if (raw[i] != expected[i]) return false;
    return raw[expected.size()] == '"';
}

inline int mark(std::size_t i, std::uint32_t& seen) {
    if (seen & (1u << i)) return -1;
    seen |= 1u << i;
    return static_cast<int>(i);
}

}  // namespace line_fields_detail

// Marks a member's key, one of a known set, as seen and gives its place in
// the set; -1 when it is not in the set or was seen already (the ordinary
// parser keeps one of two equal keys, and which one is its business). A key
// written plainly is matched where it lies; only one with escapes is copied
// out unescaped.
template <std::size_t N>
int key_place(simdjson::simdjson_result<ondemand::field>& field, const std::string_view (&keys)[N], std::uint32_t& seen) {
    ondemand::raw_json_string raw;
    if (field.key().get(raw)) return -1;
    for (std::size_t i = 0; i < N; ++i)
        if (line_fields_detail::raw_is(raw.raw(), keys[i])) return line_fields_detail::mark(i, seen);
    std::string_view key;
    if (field.unescaped_key().get(key)) return -1;
    for (std::size_t i = 0; i < N; ++i)
        if (key == keys[i]) return line_fields_detail::mark(i, seen);
    return -1;
}

// As key_place, handing over the key as the set writes it.
template <std::size_t N>
bool known_key(simdjson::simdjson_result<ondemand::field>& field, const std::string_view (&keys)[N], std::uint32_t& seen,
               std::string_view& key) {
    const int place = key_place(field, keys, seen);
    if (place < 0) return false;
    key = keys[place];
    return true;
}

// Whether a member is the string `expected` written plainly; one written
// with escapes counts as not, and its line takes the ordinary road.
inline bool string_is(simdjson::simdjson_result<ondemand::value> value, std::string_view expected) {
    ondemand::raw_json_string raw;
    if (value.get_raw_json_string().get(raw)) return false;
    return line_fields_detail::raw_is(raw.raw(), expected);
}

// A string's text from `at`, just past its opening quote, to its closing
// quote, which `at` then passes, into `text`; false for a string with an
// escape, a control byte or bytes that are not UTF-8, which a parser must
// read. Hot readers take the view so rather than in an optional, which is
// written and read back in halves.
inline bool plain_string_into(std::string_view line, std::size_t& at, std::string_view& text) {
    if (at > line.size()) return false;
    const char* data = line.data() + at;
    const std::size_t left = line.size() - at;
    // Eight bytes at a time, the closing quote found in the same look: a
    // mask is not zero exactly when a byte of the word is a quote, a
    // backslash or below 0x20, and its lowest bit marks the first such byte
    // (a borrow only marks bytes above it); the high bits tell non-ASCII.
    constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
    auto zero_bytes = [](std::uint64_t word) { return (word - kOnes) & ~word & kHighs; };
    std::uint64_t refused = 0, high = 0;
    std::size_t end = 0;
    bool closed = false;
    if constexpr (std::endian::native == std::endian::little) {
        for (; end + sizeof(std::uint64_t) <= left; end += sizeof(std::uint64_t)) {
            std::uint64_t word;
            std::memcpy(&word, data + end, sizeof word);
            const std::uint64_t quotes = zero_bytes(word ^ (kOnes * '"'));
            const std::uint64_t bad = ((word - kOnes * 0x20) & ~word & kHighs) | zero_bytes(word ^ (kOnes * '\\'));
            if (quotes) {
                const int first = std::countr_zero(quotes) / 8;
                const std::uint64_t before = (std::uint64_t{1} << (8 * first)) - 1;
                refused |= bad & before;
                high |= word & kHighs & before;
                end += static_cast<std::size_t>(first);
                closed = true;
                break;
            }
            refused |= bad;
            high |= word & kHighs;
        }
    }
    for (; !closed && end < left; ++end) {
        const auto byte = static_cast<unsigned char>(data[end]);
        if (byte == '"') {
            closed = true;
            break;
        }
        refused |= byte == '\\' || byte < 0x20;
        high |= byte & 0x80;
    }
    if (!closed || refused) return false;
    text = std::string_view(data, end);
    // Plain ASCII needs no further look.
    if (high && !simdjson::validate_utf8(text.data(), text.size())) return false;
    at += end + 1;
    return true;
}

// The same, nothing for such a string.
inline std::optional<std::string_view> plain_string(std::string_view line, std::size_t& at) {
    std::string_view text;
    if (!plain_string_into(line, at, text)) return std::nullopt;
    return text;
}

// A string member, or a null one when `null_too`.
inline bool read_string(simdjson::simdjson_result<ondemand::value> value, std::optional<std::string_view>& into,
                        bool null_too = false) {
    if (null_too) {
        bool null = false;
        if (value.is_null().get(null)) return false;
        if (null) return true;
    }
    std::string_view text;
    if (value.get_string().get(text)) return false;
    into = text;
    return true;
}

}  // namespace qv
