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

// A test run never touches the real screen: no pictures, no pointer, no
// mouse or keyboard. Start-up passes the app context's fact in; until then
// the run is taken as the user's own.
[[nodiscard]] bool screen_test_run();
void set_screen_test_run(bool test_run);

// A test run gets none, so nothing is asked of the system then.
[[nodiscard]] std::expected<std::unique_ptr<ScreenInput>, std::string> real_screen_input();

}  // namespace qv
