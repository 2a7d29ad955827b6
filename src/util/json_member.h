// Reading members of JSON values that may have any shape: a missing member
// and a member of another type read the same, as absent.
#pragma once

#include "util/json.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

namespace qv {

// The member `key` of an object; null for a missing member or a non-object.
[[nodiscard]] inline const json::value* json_member(const json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// The member of a value that may be missing itself, for reading along a
// member found before.
[[nodiscard]] inline const json::value* json_member(const json::value* value, std::string_view key) {
    return value ? json_member(*value, key) : nullptr;
}

// The member at the end of a path of keys.
[[nodiscard]] inline const json::value* json_member(const json::value& value,
                                                     std::initializer_list<std::string_view> path) {
    const json::value* at = &value;
    for (auto key : path) {
        at = json_member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}
[[nodiscard]] inline const json::value* json_member(const json::value* value,
                                                     std::initializer_list<std::string_view> path) {
    return value ? json_member(*value, path) : nullptr;
}

// The member of an object already in hand: passing the object where a
// json::value is asked for would read a temporary copy of it.
[[nodiscard]] inline const json::value* json_member(const json::object& object, std::string_view key) {
    return object.if_contains(key);
}

// The value when it is a string.
[[nodiscard]] inline const json::string* json_string(const json::value* value) {
    return value && value->is_string() ? &value->get_string() : nullptr;
}

// The member when it is a string.
[[nodiscard]] inline const json::string* json_text(const json::value& value, std::string_view key) {
    return json_string(json_member(value, key));
}
[[nodiscard]] inline const json::string* json_text(const json::object& object, std::string_view key) {
    return json_string(json_member(object, key));
}

// The member when it is a string, else the empty text.
[[nodiscard]] inline std::string_view json_text_or_empty(const json::value& value, std::string_view key) {
    const auto* text = json_text(value, key);
    return text ? std::string_view(*text) : std::string_view();
}
[[nodiscard]] inline std::string_view json_text_or_empty(const json::object& object, std::string_view key) {
    const auto* text = json_text(object, key);
    return text ? std::string_view(*text) : std::string_view();
}

// The member when it is an array.
[[nodiscard]] inline const json::array* json_array(const json::value& value, std::string_view key) {
    const auto* found = json_member(value, key);
    return found ? found->if_array() : nullptr;
}
[[nodiscard]] inline const json::array* json_array(const json::object& object, std::string_view key) {
    const auto* found = json_member(object, key);
    return found ? found->if_array() : nullptr;
}

// True only for the boolean true: a missing member, false and any other
// value read as false.
[[nodiscard]] inline bool json_true(const json::value* value) {
    return value && value->is_bool() && value->get_bool();
}
[[nodiscard]] inline bool json_true(const json::value& value, std::string_view key) {
    return json_true(json_member(value, key));
}
[[nodiscard]] inline bool json_true(const json::object& object, std::string_view key) {
    return json_true(json_member(object, key));
}

// The member, or null when it is missing.
[[nodiscard]] inline json::value json_copy(const json::value& value, std::string_view key) {
    const auto* found = json_member(value, key);
    return found ? *found : json::value();
}

// A whole number that fits an unsigned 64-bit integer.
[[nodiscard]] inline std::optional<std::uint64_t> json_unsigned(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// A whole number that fits an unsigned 64-bit integer, also when it is
// written as a float ("3.0"), as some senders write counts.
[[nodiscard]] inline std::optional<std::uint64_t> json_whole_number(const json::value* value) {
    if (auto whole = json_unsigned(value)) return whole;
    if (!value || !value->is_double()) return std::nullopt;
    const double number = value->get_double();
    // 2^64 is the first float past the range; NaN fails every comparison.
    if (!(number >= 0 && number < 18446744073709551616.0) || std::floor(number) != number) return std::nullopt;
    return static_cast<std::uint64_t>(number);
}

}  // namespace qv
