// What the X11 input files share: display connections that survive X
// errors, the window list, the key typer and the accessibility queries.
#pragma once

#include "platform/input_backend.h"

#include <X11/Xlib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::x11 {

// Opens a connection whose X errors are caught instead of ending the
// program; null when the display cannot be opened.
[[nodiscard]] Display* open_display(const std::string& name);
void close_display(Display* display);

// Catches the X errors of one display for a scope; `failure` syncs first.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // The X server's text for the first error since the trap was set, or nothing.
    [[nodiscard]] std::optional<std::string> failure();

private:
    Display* m_display;
    int m_saved;
};

// Whether the display has the XTEST extension.
[[nodiscard]] bool has_xtest(Display* display);

// The main display's size: the RandR primary output, else the first lit
// output, else the whole root window.
[[nodiscard]] std::pair<int, int> main_display_size(Display* display);

struct ListedWindow {
    unsigned long client = 0;  // the application's window
    unsigned long frame = 0;   // the root's child holding it (the client itself without a window manager)
    ScreenWindow window;
};

// Front to back.
[[nodiscard]] std::vector<ListedWindow> list_x_windows(Display* display);
// The application window the root's child `top` holds.
[[nodiscard]] unsigned long client_of(Display* display, unsigned long top);
// The root's child that holds `window`, or 0.
[[nodiscard]] unsigned long top_of(Display* display, unsigned long window);
// The client of the window that has the keyboard, or 0.
[[nodiscard]] unsigned long focused_client(Display* display);
[[nodiscard]] std::optional<int> window_pid(Display* display, unsigned long window);
[[nodiscard]] bool is_own(Display* display, unsigned long client, unsigned long frame);
[[nodiscard]] bool own_window_at(Display* display, std::int32_t x, std::int32_t y);

// The client window that has the keyboard unless it is one of ours, else 0;
// and giving it the keyboard back from one of ours, waited for up to `limit`.
[[nodiscard]] unsigned long foreign_keyboard_window(Display* display);
void return_keyboard(Display* display, unsigned long window, std::chrono::milliseconds limit);

// Presses keys and types text, mapping spare keycodes for characters the
// keymap lacks and putting them back on every way out.
class KeyTyper {
public:
    explicit KeyTyper(Display* display) : m_display(display) {}
    ~KeyTyper();
    KeyTyper(const KeyTyper&) = delete;
    KeyTyper& operator=(const KeyTyper&) = delete;

    [[nodiscard]] InputResult key_action(std::string_view key, bool down);
    [[nodiscard]] InputResult type_text(std::string_view text, const std::atomic<bool>* stop);

private:
    struct Held {
        unsigned int keycode = 0;
        unsigned int shift = 0;  // the Shift keycode pressed with it, or 0
        bool spare = false;
    };
    struct Keymap;
    struct Stroke {
        unsigned int keycode = 0;
        bool shifted = false;
        bool spare = false;
    };
    [[nodiscard]] std::expected<Stroke, std::string> stroke_for(Keymap& keymap, unsigned long keysym);
    [[nodiscard]] InputResult press(unsigned int keycode, bool down);
    void restore_spares();

    Display* m_display;
    std::map<std::string, Held, std::less<>> m_held;
    // Spare keycodes now mapped to a keysym, with that keysym.
    std::map<unsigned int, unsigned long> m_spares_in_use;
};

// The accessibility bus's element at a screen point, and the focused
// element, in the application of `pid` when it is known; nothing after
// `limit` or without a bus.
[[nodiscard]] std::optional<ScreenElement> accessible_at(Display* display, std::int32_t x, std::int32_t y,
                                                         std::optional<int> pid, std::chrono::milliseconds limit);
[[nodiscard]] std::optional<ScreenElement> focused_accessible(Display* display, std::optional<int> pid,
                                                              std::chrono::milliseconds limit);

// Links and home folders through xdg-open, apps through their menu entries.
[[nodiscard]] InputResult open_on_desktop(std::string_view target);
// Whether the menu entry `open_on_desktop` would start for `target` is a
// terminal emulator or runs its app in a terminal.
[[nodiscard]] bool opens_terminal(std::string_view target);
// Whether the menu entry of the windows of this WM_CLASS is a terminal's.
[[nodiscard]] bool is_terminal_class(std::string_view instance, std::string_view class_name);

[[nodiscard]] std::string did_not_respond(std::string_view why);

}  // namespace qv::x11
