// Takes the windows that must not show in a screen picture (Pemmo's bar and
// overlay) off the screen around each grab.
#pragma once

#include "platform/screen_capture.h"
#include "platform/shell.h"

#include <chrono>

namespace qv {

// What the screen needs after a window left it, to paint what lay beneath
// (the windows there repaint, or the compositor draws its next frame).
inline constexpr auto kUncoverSettle = std::chrono::milliseconds(120);
// How long a grab waits for the main thread to take the windows off.
inline constexpr auto kCoverLimit = std::chrono::seconds(2);

// Sets the capture cover for the program's run; `shell` outlives every grab.
// Called on the main thread.
void install_capture_cover(Shell& shell);

}  // namespace qv
