// Reading members of JSON values that may have any shape: a missing member
// and a member of another type read the same, as absent.
#pragma once

#include "util/json.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The member `key` of an object; null for a missing member or a non-object.
[[nodiscard]] inline const json::value* json_member(const json::value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// An object is read in place: taken as a value it would be copied, and the
// member found would die with the copy.
[[nodiscard]] inline const json::value* json_member(const json::object& object, std::string_view key) {
    return object.if_contains(key);
}

// A value that may itself be missing gives null, so that reads chain.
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

// The value when it is a string.
[[nodiscard]] inline const json::string* json_string(const json::value* value) {
    return value && value->is_string() ? &value->get_string() : nullptr;
}

// True only for the boolean true: a missing member, false and any other
// value read as false.
[[nodiscard]] inline bool json_true(const json::value* value) {
    return value && value->is_bool() && value->get_bool();
}

// A whole number that fits an unsigned 64-bit integer.
[[nodiscard]] inline std::optional<std::uint64_t> json_unsigned(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_uint64()) return value->get_uint64();
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    return std::nullopt;
}

// A whole number that fits a signed 64-bit integer.
[[nodiscard]] inline std::optional<std::int64_t> json_integer(const json::value* value) {
    if (!value) return std::nullopt;
    if (value->is_int64()) return value->get_int64();
    if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(value->get_uint64());
    return std::nullopt;
}

// What the readers below read from: a value, an object, or a pointer to a
// value that may be null.
template <class T>
concept JsonHolder = std::same_as<T, json::value> || std::same_as<T, json::object> ||
                     std::same_as<T, const json::value*> || std::same_as<T, json::value*>;

// The member when it is a string.
template <JsonHolder From>
[[nodiscard]] const json::string* json_text(const From& from, std::string_view key) {
    const auto* found = json_member(from, key);
    return found && found->is_string() ? &found->get_string() : nullptr;
}

// The member when it is a string, else `otherwise`.
template <JsonHolder From>
[[nodiscard]] std::string_view json_text_or(const From& from, std::string_view key, std::string_view otherwise) {
    const auto* text = json_text(from, key);
    return text ? std::string_view(*text) : otherwise;
}

// The member when it is a string, else the empty text.
template <JsonHolder From>
[[nodiscard]] std::string_view json_text_or_empty(const From& from, std::string_view key) {
    return json_text_or(from, key, {});
}

// A copy of the member when it is a string.
template <JsonHolder From>
[[nodiscard]] std::optional<std::string> json_optional_text(const From& from, std::string_view key) {
    const auto* text = json_text(from, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Whether the member is the boolean true.
template <JsonHolder From>
[[nodiscard]] bool json_true(const From& from, std::string_view key) {
    const auto* found = json_member(from, key);
    return found && found->is_bool() && found->get_bool();
}

// The member when it is an array.
template <JsonHolder From>
[[nodiscard]] const json::array* json_array(const From& from, std::string_view key) {
    const auto* found = json_member(from, key);
    return found && found->is_array() ? &found->get_array() : nullptr;
}

// The member, or null when it is missing.
template <JsonHolder From>
[[nodiscard]] json::value json_copy(const From& from, std::string_view key) {
    const auto* found = json_member(from, key);
    return found ? *found : json::value();
}

// The strings of a list member, in order; its other items are passed over.
template <JsonHolder From>
[[nodiscard]] std::vector<std::string> json_texts(const From& from, std::string_view key) {
    std::vector<std::string> out;
    if (const auto* list = json_array(from, key))
        for (const auto& item : *list)
            if (item.is_string()) out.emplace_back(item.get_string());
    return out;
}

// A count: the member when it is a whole number from 0 up that fits 64 bits, else 0.
template <JsonHolder From>
[[nodiscard]] std::uint64_t json_count(const From& from, std::string_view key) {
    return json_unsigned(json_member(from, key)).value_or(0);
}

// Whether a list holds the string `text`; a missing list holds nothing.
[[nodiscard]] inline bool json_holds_text(const json::array* list, std::string_view text) {
    return list && std::ranges::any_of(*list, [&](const json::value& item) {
               return item.is_string() && item.get_string() == text;
           });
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
