// Reading the members of an agent's hot lines in place: each key of a
// known set at most once, string members as views into the reader's copy.
#pragma once

#include "util/json_ondemand.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Marks one key of a known set as seen and gives its place in the set; -1
// when it is not in the set or was seen already (the ordinary parser keeps
// one of two equal keys, and which one is its business).
template <std::size_t N>
int key_place(std::string_view key, const std::string_view (&keys)[N], std::uint32_t& seen) {
    for (std::size_t i = 0; i < N; ++i) {
        // The first byte first: most keys differ there, and a call is spared.
        if (key.size() != keys[i].size() || key.empty() || key[0] != keys[i][0] || key != keys[i]) continue;
        if (seen & (1u << i)) return -1;
        seen |= 1u << i;
        return static_cast<int>(i);
    }
    return -1;
}

// A member's key: as written when it has no escape, which spares the
// parser's copy of it, else unescaped.
inline bool read_key(simdjson::simdjson_result<ondemand::field>& field, std::string_view& key) {
    ondemand::raw_json_string raw;
    if (field.key().get(raw)) return false;
    // The key is a whole string by now: its closing quote lies ahead.
    const char* start = raw.raw();
    const char* end = start;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
        key = std::string_view(start, static_cast<std::size_t>(end - start));
        return true;
    }
    return !field.unescaped_key().get(key);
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
