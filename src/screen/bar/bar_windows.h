// The persona's two windows as the bar sees them: the strip at the screen's
// top (`pemmobar`) and the see-through, click-through layer over the whole
// screen (`pemmobubble`). Every call may block on the main thread and is
// made from the bar's own threads, never from the main thread itself.
// Positions and sizes are physical pixels, as the window system gives them.
#pragma once

#include "platform/shell.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kBarLabel = "pemmobar";
inline constexpr std::string_view kOverlayLabel = "pemmobubble";

// One display's origin and size in the global screen space.
struct BarScreenRect {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    bool operator==(const BarScreenRect&) const = default;
};

// A window's outer frame, physical pixels.
struct WindowFrame {
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;
};

enum class PersonaWindow { Bar, Overlay };

class PersonaWindowLayer {
public:
    virtual ~PersonaWindowLayer() = default;
    [[nodiscard]] virtual bool exists(PersonaWindow window) = 0;
    // Made hidden, off every screen, until it is placed and shown.
    [[nodiscard]] virtual std::expected<void, std::string> make(PersonaWindow window) = 0;
    virtual void destroy(PersonaWindow window) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show(PersonaWindow window) = 0;
    [[nodiscard]] virtual std::expected<double, std::string> scale(PersonaWindow window) = 0;
    [[nodiscard]] virtual std::expected<WindowFrame, std::string> frame(PersonaWindow window) = 0;
    // The top-left corner of the outer frame.
    [[nodiscard]] virtual std::expected<void, std::string> move(PersonaWindow window, std::int32_t x,
                                                                std::int32_t y) = 0;
    // The inner size.
    [[nodiscard]] virtual std::expected<void, std::string> resize(PersonaWindow window, std::uint32_t width,
                                                                  std::uint32_t height) = 0;
    // The monitor the main window is on; none without a main window or monitor.
    [[nodiscard]] virtual std::optional<BarScreenRect> main_monitor() = 0;
    // The system's main display, when there is one.
    [[nodiscard]] virtual std::optional<BarScreenRect> main_display() = 0;
    // Calls still waiting for the main thread give up, and later ones fail at once.
    virtual void stop_waiting() {}
};

[[nodiscard]] std::string_view persona_window_label(PersonaWindow window);

// How each window is made: see-through, above the others, hidden and off
// every screen until placed, never in a screen picture, and shaped by what
// its page paints while no compositor blends it. The bar takes clicks and
// (outside a test run) the keyboard; the overlay takes neither.
[[nodiscard]] WindowOptions persona_window_options(PersonaWindow window, bool test_run);

// Window work waits at most this long for the main thread.
inline constexpr std::chrono::seconds kMainThreadWait{10};

// The layer over the program's shell: every call runs on the main thread
// and is waited for, or given up at `stop_waiting` or after kMainThreadWait.
[[nodiscard]] std::shared_ptr<PersonaWindowLayer> shell_window_layer(Shell& shell, bool test_run);

// Destroys both windows; main thread only (the exit and the end of `main`).
void destroy_persona_windows(Shell& shell);

}  // namespace qv
