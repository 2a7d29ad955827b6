// The mouse and keyboard of an X11 desktop through the XTEST extension, its
// windows from the window manager's lists and its elements from the
// accessibility bus. No GTK type shows here, so the entry point can set the
// platform without seeing GTK.
#pragma once

#include "platform/input_backend.h"

#include <memory>
#include <string>

namespace qv {

// `display` names the X display to use; empty means $DISPLAY.
[[nodiscard]] std::shared_ptr<InputPlatform> make_x11_input_platform(std::string display = {});

}  // namespace qv
