// Pictures of the screen as the screen assistant takes them: the display
// under the pointer, in RGBA, with where it lies among the displays. The X11
// implementation lives in platform/linux and is handed over at start-up;
// the backend tests never set it.
#pragma once

#include "util/image.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qv {

// A display in global screen points (X root pixels), y from the top.
struct DisplayBounds {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;

    bool operator==(const DisplayBounds&) const = default;
};

struct ScreenCapture {
    RgbaImage picture;
    DisplayBounds display;
};

class CapturePlatform {
public:
    virtual ~CapturePlatform() = default;
    // Nothing when the screen can be seen here, else the sentence why not
    // (no X display, a Wayland session).
    [[nodiscard]] virtual std::optional<std::string> unavailable() = 0;
    // The display under the pointer (else the primary one), or the sentence why not.
    [[nodiscard]] virtual std::expected<ScreenCapture, std::string> capture_screen() = 0;
    // The display under the pointer without its pixels.
    [[nodiscard]] virtual std::expected<DisplayBounds, std::string> display_under_pointer() = 0;
};

// Set once at start-up by the desktop program; null in the backend tests.
void set_capture_platform(std::shared_ptr<CapturePlatform> platform);
[[nodiscard]] std::shared_ptr<CapturePlatform> capture_platform();

// Runs every picture's grab: X11 cannot leave a window out of a picture, so
// the program's own windows that must not show in one leave the screen
// around `grab`. Set once at start-up by the desktop program; without one
// the grab runs as it is.
using CaptureCover = std::function<void(const std::function<void()>& grab)>;
void set_capture_cover(CaptureCover cover);
// Runs `grab` inside the cover, or as it is.
void run_covered(const std::function<void()>& grab);

}  // namespace qv
