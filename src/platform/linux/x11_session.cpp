#include "platform/linux/x11_session.h"

#include <cstdlib>
#include <string_view>

namespace qv::x11 {

namespace {

std::string_view env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::optional<SessionProblem> session_problem(const std::function<Display*()>& connect) {
    if (env_value("XDG_SESSION_TYPE") == "wayland") return SessionProblem::Wayland;
    if (connect()) return std::nullopt;
    // No X display, but a Wayland one: the user is on Wayland without XWayland.
    return env_value("WAYLAND_DISPLAY").empty() ? SessionProblem::NoDisplay : SessionProblem::Wayland;
}

}  // namespace qv::x11
