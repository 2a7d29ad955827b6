// Reading the members of an agent's hot lines in place: each key of a
// known set at most once, string members as views into the reader's copy.
#pragma once

#include "util/json_ondemand.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// Marks one key of a known set as seen; false when it is not in the set or
// was seen already (the ordinary parser keeps one of two equal keys, and
// which one is its business).
template <std::size_t N>
bool first_sight(std::string_view key, const std::string_view (&keys)[N], std::uint32_t& seen) {
    for (std::size_t i = 0; i < N; ++i) {
        if (key != keys[i]) continue;
        if (seen & (1u << i)) return false;
        seen |= 1u << i;
        return true;
    }
    return false;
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
