// What the program does with window events, and its shut-down.
#pragma once

#include "commands/window_commands.h"
#include "core/app_context.h"

#include <chrono>
#include <functional>

namespace qv {

// A destroyed chat window is forgotten this long after it is gone.
inline constexpr auto kForgetClosedWindow = std::chrono::milliseconds(700);

// Once the system has asked the program to end, the loop ends this long
// after the request whatever the pages do: the main window's grace, then the
// grace of the windows its page closes, and a second to spare.
inline constexpr auto kQuitDeadline = 2 * kCloseGrace + std::chrono::milliseconds(1000);

// Drags and drops of files, close requests and destroyed chat windows.
CloseAnswer on_window_event(AppContext& app, const WindowEvent& event);

// The answer to the system's requests to end (a logout, a session manager, a
// closed terminal), for the shell's quit-request hook. The first takes the
// road of the user's close of the main window, so that every page saves,
// and ends the loop kQuitDeadline later at the latest; a later one, or one
// when no window is open, ends the loop at once. The exit then runs as for
// any other end.
[[nodiscard]] std::function<void()> quit_request_handler(AppContext& app);

// Ends every child process and running answer, in order, when the program exits.
void on_app_exit(AppContext& app);

}  // namespace qv
