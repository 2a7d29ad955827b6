// What the program does with window events, and its shut-down.
#pragma once

#include "core/app_context.h"

#include <chrono>

namespace qv {

// A window asked to close is destroyed this long after the request, whatever its page does.
inline constexpr auto kCloseGrace = std::chrono::milliseconds(1500);
// A destroyed chat window is forgotten this long after it is gone.
inline constexpr auto kForgetClosedWindow = std::chrono::milliseconds(700);

// Drags and drops of files, close requests and destroyed chat windows.
CloseAnswer on_window_event(AppContext& app, const WindowEvent& event);

// "closing" to every window but "main", each destroyed after the grace.
void close_other_windows(AppContext& app);

// Ends every child process and running answer, in order, when the program exits.
void on_app_exit(AppContext& app);

}  // namespace qv
