// Reading large JSON texts whole, such as a store file, with simdjson:
// the same values and errors as parse_json, read faster.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

// Bytes a padded parse may read past the end of its text.
inline constexpr std::size_t kJsonPadding = 64;

// As parse_json; `text` must be followed by kJsonPadding bytes that may be
// read (a buffer's spare room).
[[nodiscard]] std::expected<json::value, std::string> parse_json_padded(std::string_view text,
                                                                        json::storage_ptr storage);

}  // namespace qv
