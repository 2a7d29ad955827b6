// The real mouse and keyboard as the screen assistant sees them: ten
// operations every input backend offers, the windows on the screen, and the
// keyboard and pointer state the input watch samples. The X11 implementation
// lives in platform/linux and is handed over at start-up; the backend tests
// never set it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class MouseButton { Left, Right, Middle };

using InputResult = std::expected<void, std::string>;

// What the accessibility bus tells of one element on the screen.
struct ScreenElement {
    std::string name;       // may be empty
    bool password = false;  // a field that hides what is typed
};

// One backend per run, used from the runner's thread only.
class ScreenInput {
public:
    virtual ~ScreenInput() = default;

    // Points are global: X root pixels, origin at the top left of the main display.
    virtual InputResult move_mouse(std::int32_t x, std::int32_t y) = 0;
    virtual InputResult mouse_button(MouseButton button, bool down) = 0;
    virtual InputResult click_button(MouseButton button, std::uint8_t count) = 0;
    // In wheel notches; a positive dy scrolls down, a positive dx right.
    // Stops between notches once *stop is set.
    virtual InputResult scroll_wheel(std::int32_t dx, std::int32_t dy, const std::atomic<bool>* stop = nullptr) = 0;
    // `key` is a canonical key name of the step grammar.
    virtual InputResult key_action(std::string_view key, bool down) = 0;
    // Stops between characters once *stop is set (Esc twice during a long text).
    virtual InputResult type_text(std::string_view text, const std::atomic<bool>* stop = nullptr) = 0;
    virtual InputResult open_target(std::string_view target) = 0;
    [[nodiscard]] virtual std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() = 0;
    [[nodiscard]] virtual bool is_own_window_at(std::int32_t x, std::int32_t y) = 0;
    [[nodiscard]] virtual bool is_own_app_focused() = 0;

    // Asked briefly before a click or a mouse hold, and before typing; nothing
    // when the screen has no accessibility answer there.
    [[nodiscard]] virtual std::optional<ScreenElement> element_at(std::int32_t /*x*/, std::int32_t /*y*/) {
        return std::nullopt;
    }
    [[nodiscard]] virtual std::optional<ScreenElement> focused_element() { return std::nullopt; }

    // The window that has the keyboard, when it is a terminal: an id that
    // stays with that window. Nothing for any other window, or when unknown.
    [[nodiscard]] virtual std::optional<std::uint64_t> keyboard_terminal() { return std::nullopt; }
    // Whether opening `target` starts an app whose menu entry is a terminal
    // or runs in one.
    [[nodiscard]] virtual bool opens_terminal(std::string_view /*target*/) { return false; }
};

// One entry of the window list, front to back.
struct ScreenWindow {
    std::int32_t layer = 0;  // 0 for normal windows; above for docks, menus, overlays
    bool own = false;        // one of this program's windows
    double x = 0, y = 0, width = 0, height = 0;
};

// The keyboard and pointer as they are now.
struct KeyboardMouse {
    std::int32_t x = 0, y = 0;
    std::vector<std::string> keys_down;  // key names such as "Shift_L", "Escape", "a"
    bool button = false;                 // a mouse button is down
};

// Refuses an "open" target before anything is started: the message, or nothing.
using OpenTargetCheck = std::function<std::optional<std::string>(std::string_view)>;

class InputPlatform {
public:
    virtual ~InputPlatform() = default;
    // Nothing when synthetic input can be used here, else the sentence why not.
    [[nodiscard]] virtual std::optional<std::string> unavailable() = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck check) = 0;
    [[nodiscard]] virtual std::vector<ScreenWindow> list_windows() = 0;
    // Safe from any thread (each thread has its own display connection).
    [[nodiscard]] virtual std::expected<KeyboardMouse, std::string> read_keyboard_mouse() = 0;

    // The window that has the keyboard now, 0 when none does or it is one of
    // this program's: where a line allowed on a card is meant to go.
    [[nodiscard]] virtual unsigned long keyboard_window() { return 0; }
    // Gives `window` the keyboard again when one of this program's windows
    // took it (the user answered a card there), and waits a moment until it
    // has it; leaves the keyboard alone when the user went to another window.
    virtual void return_keyboard(unsigned long window) { (void)window; }
};

// Set once at start-up by the desktop program; null in the backend tests.
void set_input_platform(std::shared_ptr<InputPlatform> platform);
[[nodiscard]] std::shared_ptr<InputPlatform> input_platform();

}  // namespace qv
