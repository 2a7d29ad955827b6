// The settings a paired computer may send: the members of settings.json
// that this program writes and syncs, each with the shape this program
// writes it in and a size bound. Anything else that arrives is dropped.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <string_view>

namespace qv {

// The most bytes of a received setting's compact text.
inline constexpr std::size_t kMostSettingBytes = 64 * 1024;
// The largest pane layout kept, as compact JSON, here or from a paired computer.
inline constexpr std::size_t kMaxLayoutBytes = 20000;

// Whether `name` is a member of settings.json that paired computers share.
[[nodiscard]] bool is_shared_setting(std::string_view name);

// Whether `value` has the shape this program writes for the shared setting
// `name`, within its size bound.
[[nodiscard]] bool setting_has_its_shape(std::string_view name, const json::value& value);

}  // namespace qv
