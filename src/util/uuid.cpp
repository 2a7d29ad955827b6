/*
 * Makes random UUIDs as text and brings several spellings to one canonical form. Parsing first
 * takes off a brace pair or URN prefix, then lets the remaining length choose between the
 * hyphenated and the bare form, checking and lower-casing as it copies. Testing for a UUID is the
 * same parse with the text thrown away, so the two cannot disagree.
 */
#include "util/uuid.h"

#include "util/random.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace qv {

static constexpr std::size_t kHyphenatedLength = 36;
static constexpr std::size_t kSimpleLength = 32;
static constexpr std::string_view kUrnPrefix = "urn:uuid:";

// The generator holds an open handle to the random source and must not be
// shared between threads.
static boost::uuids::uuid random_uuid() {
    try {
        thread_local boost::uuids::random_generator generator;
        return generator();
    } catch (const std::exception&) {
        // Boost throws where the source refuses; our own reader has a second
        // way in and stops the program only if both fail.
        boost::uuids::uuid id{};
        const std::string bytes = random_bytes(id.size());
        std::memcpy(id.data, bytes.data(), id.size());
        // Fixes the version (4, high half of byte 6) and the variant (top two bits of byte 8) and
        // leaves the other bits random: AB becomes 4B in byte 6, FF becomes BF in byte 8.
        id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);
        id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);
        return id;
    }
}

std::string new_uuid() {
    return boost::uuids::to_string(random_uuid());
}

static bool is_hyphen_position(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

static bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static char lower_hex(char c) {
    return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds `text` only, so `lower` must already be in lower case.
static bool equals_ascii_lower(std::string_view text, std::string_view lower) {
    return text.size() == lower.size() && std::equal(text.begin(), text.end(), lower.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

std::optional<std::string> parse_uuid(std::string_view text) {
    // The length is tested first, so front() and back() are not reached on empty text. Either
    // wrapper leaves exactly 36 characters, which is why wrapped bare digits are refused.
    if (text.size() == kHyphenatedLength + 2 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, kHyphenatedLength);
    else if (text.size() == kUrnPrefix.size() + kHyphenatedLength
             && equals_ascii_lower(text.substr(0, kUrnPrefix.size()), kUrnPrefix))
        text.remove_prefix(kUrnPrefix.size());

    std::string out;
    out.reserve(kHyphenatedLength);
    if (text.size() == kHyphenatedLength) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (is_hyphen_position(i) ? text[i] != '-' : !is_hex_digit(text[i]))
                return std::nullopt;
            out += lower_hex(text[i]);
        }
    } else if (text.size() == kSimpleLength) {
        for (const char c : text) {
            if (!is_hex_digit(c))
                return std::nullopt;
            // Counts output, not input, so hyphens already written are included: the first goes in
            // after 8 digits, the next at output length 13, after 12 digits.
            if (is_hyphen_position(out.size()))
                out += '-';
            out += lower_hex(c);
        }
    } else {
        return std::nullopt;
    }
    return out;
}

bool is_uuid(std::string_view text) {
    return parse_uuid(text).has_value();
}

}  // namespace qv
