// Pictures of an X11 screen: the RandR monitor under the pointer, read
// through shared memory where the X server offers it. No GTK type shows
// here, so the entry point can set the platform without seeing GTK.
#pragma once

#include "platform/screen_capture.h"

#include <memory>
#include <string>

namespace qv {

// `display` names the X display to use; empty means $DISPLAY.
[[nodiscard]] std::shared_ptr<CapturePlatform> make_x11_capture_platform(std::string display = {});

}  // namespace qv
