// Reading members of JSON values that may have any shape: a missing member
// and a member of another type read the same, as absent.
#pragma once

#include "util/json.h"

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

// The member when it is a string.
[[nodiscard]] inline const json::string* json_text(const json::value& value, std::string_view key) {
    const auto* found = json_member(value, key);
    return found && found->is_string() ? &found->get_string() : nullptr;
}

// The member when it is a string, else the empty text.
[[nodiscard]] inline std::string_view json_text_or_empty(const json::value& value, std::string_view key) {
    const auto* text = json_text(value, key);
    return text ? std::string_view(*text) : std::string_view();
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

}  // namespace qv
