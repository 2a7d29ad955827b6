// The real mouse and keyboard for one Drive run, or the sentence why this
// computer cannot give them.
#pragma once

#include "platform/input_backend.h"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kScreenOffInTests = "The real screen is off in test runs";

// A test run (QUORVANE_HIDDEN, read afresh each call) never touches the real
// screen: no pictures, no pointer, no mouse or keyboard.
[[nodiscard]] bool screen_test_run();

// A test run gets none, so nothing is asked of the system then.
[[nodiscard]] std::expected<std::unique_ptr<ScreenInput>, std::string> real_screen_input();

}  // namespace qv
