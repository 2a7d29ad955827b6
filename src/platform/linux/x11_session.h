// Whether this session's desktop can be reached through X11 at all: the
// one check behind the mouse and keyboard and the screen pictures.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <optional>

namespace qv::x11 {

enum class SessionProblem { NoDisplay, Wayland };

// Why X11 cannot serve here, or nothing. `connect` gives this thread's
// connection (null when the display cannot be opened); it is not asked in
// a Wayland session, whose XWayland answers X requests but neither shows
// nor takes the Wayland windows.
[[nodiscard]] std::optional<SessionProblem> session_problem(const std::function<Display*()>& connect);

}  // namespace qv::x11
