// The real mouse and keyboard for one Drive run, or the sentence why this
// computer cannot give them.
#pragma once

#include "platform/input_backend.h"

#include <expected>
#include <memory>
#include <string>

namespace qv {

// A test run (QUORVANE_HIDDEN, read afresh each call) never gets the real
// screen, so nothing is asked of the system then.
[[nodiscard]] std::expected<std::unique_ptr<ScreenInput>, std::string> real_screen_input();

}  // namespace qv
