// The X11 input platform: the XTEST backend of one run, with a display
// connection of its own, and the window list and keyboard state read on a
// connection of each calling thread.
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_backend.h"
#include "platform/linux/x11_session.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qv {

namespace {

// Clicks of one button this far apart are one double or triple click.
constexpr auto kClickGap = std::chrono::milliseconds(40);
// How long the accessibility bus may take to answer one question.
constexpr auto kElementLimit = std::chrono::milliseconds(300);
// Wheel notches come this far apart, as from a wheel turned fast, so that a
// long scroll can be stopped between them.
constexpr auto kNotchGap = std::chrono::milliseconds(5);
// How many descriptors of a window's process are looked at for a terminal's pty.
constexpr int kDescriptorsLooked = 4096;
// How long an allowed line waits for the keyboard to reach its window again.
constexpr auto kKeyboardBackLimit = std::chrono::milliseconds(1000);

constexpr std::string_view kWayland =
    "This is a Wayland session: Quorvane can move the mouse and press keys only on an X11 desktop. Log in to an "
    "X11 session (such as \"GNOME on Xorg\"), then try again.";
constexpr std::string_view kNoDisplay =
    "Quorvane cannot use the mouse and keyboard here: there is no X display to use.";
constexpr std::string_view kNoXtest =
    "Quorvane cannot use the mouse and keyboard here: the X display does not offer the XTEST extension.";

unsigned int button_number(MouseButton button) {
    switch (button) {
    case MouseButton::Left: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
    }
    return 1;
}

// The connections that threads opened to one display; all are closed when
// the platform goes, each thread's own when the thread ends.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    explicit Connections(std::string name) : m_name(std::move(name)) {}
    ~Connections() {
        for (Display* display : m_open) x11::close_display(display);
    }

    // This thread's connection, opened on first use; null when the display cannot be opened.
    Display* here() {
        thread_local struct Slot {
            std::weak_ptr<Connections> owner;
            Display* display = nullptr;
            ~Slot() { let_go(); }
            void let_go() {
                if (auto connections = owner.lock()) connections->forget(display);
                owner.reset();
                display = nullptr;
            }
        } slot;
        if (auto owner = slot.owner.lock(); owner.get() == this && slot.display) return slot.display;
        slot.let_go();
        Display* display = x11::open_display(m_name);
        if (!display) return nullptr;
        {
            std::scoped_lock lock(m_mutex);
            m_open.insert(display);
        }
        slot.owner = weak_from_this();
        slot.display = display;
        return display;
    }

    const std::string& name() const { return m_name; }

private:
    void forget(Display* display) {
        std::scoped_lock lock(m_mutex);
        if (m_open.erase(display)) x11::close_display(display);
    }

    std::string m_name;
    std::mutex m_mutex;
    std::set<Display*> m_open;
};

// The client window that gets the keys: the focused one, or without a
// window manager, where the focus follows the pointer, the one under it.
unsigned long keyboard_client(Display* display) {
    if (const unsigned long client = x11::focused_client(display)) return client;
    x11::ErrorTrap trap(display);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus != PointerRoot) return 0;
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask) || !child)
        return 0;
    return x11::client_of(display, child);
}

// The process of a window, when the window says it runs on this computer.
std::optional<int> local_pid(Display* display, unsigned long client) {
    auto pid = x11::window_pid(display, client);
    if (!pid || *pid <= 0) return std::nullopt;
    x11::ErrorTrap trap(display);
    XTextProperty machine{};
    if (!XGetWMClientMachine(display, client, &machine) || !machine.value) return std::nullopt;
    char host[256] = {};
    const bool here = ::gethostname(host, sizeof host - 1) == 0 && machine.format == 8 &&
                      std::string_view(reinterpret_cast<char*>(machine.value), machine.nitems) == host;
    XFree(machine.value);
    if (!here) return std::nullopt;
    return pid;
}

// A terminal emulator holds the master side of the pty its shell reads.
bool holds_pty_master(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) return false;
    bool found = false;
    int looked = 0;
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.') continue;
        if (++looked > kDescriptorsLooked) break;
        char target[64] = {};
        const std::string link = folder + "/" + entry->d_name;
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string_view points_at(target, static_cast<std::size_t>(length));
        if (points_at == "/dev/ptmx" || points_at == "/dev/pts/ptmx") {
            found = true;
            break;
        }
    }
    ::closedir(descriptors);
    return found;
}

// A window's class, instance and class names; none when it has no class.
std::optional<std::pair<std::string, std::string>> window_class(Display* display, unsigned long client) {
    x11::ErrorTrap trap(display);
    XClassHint hint{};
    if (!XGetClassHint(display, client, &hint)) return std::nullopt;
    std::pair<std::string, std::string> names(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return names;
}

class X11Input final : public ScreenInput {
public:
    X11Input(Display* display, OpenTargetCheck check)
        : m_display(display), m_check(std::move(check)) {
        m_keys.emplace(display);
    }
    ~X11Input() override {
        for (unsigned int button : m_buttons_down) XTestFakeButtonEvent(m_display, button, False, CurrentTime);
        // Lets go of held keys and gives spare keycodes back while the connection is open.
        m_keys.reset();
        XSync(m_display, False);
        x11::close_display(m_display);
    }

    InputResult move_mouse(std::int32_t x, std::int32_t y) override {
        x11::ErrorTrap trap(m_display);
        // Screen -1: the screen the pointer is on; a held button makes this a drag.
        if (!XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime))
            return std::unexpected(x11::did_not_respond("the X server did not take a pointer move"));
        return settle(trap);
    }

    InputResult mouse_button(MouseButton button, bool down) override {
        x11::ErrorTrap trap(m_display);
        const unsigned int number = button_number(button);
        if (!XTestFakeButtonEvent(m_display, number, down ? True : False, CurrentTime))
            return std::unexpected(x11::did_not_respond("the X server did not take a button event"));
        if (down) m_buttons_down.insert(number);
        else m_buttons_down.erase(number);
        return settle(trap);
    }

    InputResult click_button(MouseButton button, std::uint8_t count) override {
        for (std::uint8_t i = 0; i < count; ++i) {
            if (i > 0) std::this_thread::sleep_for(kClickGap);
            x11::ErrorTrap trap(m_display);
            const unsigned int number = button_number(button);
            if (!XTestFakeButtonEvent(m_display, number, True, CurrentTime) ||
                !XTestFakeButtonEvent(m_display, number, False, CurrentTime))
                return std::unexpected(x11::did_not_respond("the X server did not take a click"));
            if (auto settled = settle(trap); !settled) return settled;
        }
        return {};
    }

    // Buttons 4 and 5 scroll up and down, 6 and 7 left and right; one press
    // per notch, each sent on its own, the stop looked at before each.
    InputResult scroll_wheel(std::int32_t dx, std::int32_t dy, const std::atomic<bool>* stop) override {
        bool first = true;
        auto notches = [&](unsigned int button, std::int64_t count) -> InputResult {
            for (std::int64_t i = 0; i < count; ++i) {
                if (!first) std::this_thread::sleep_for(kNotchGap);
                first = false;
                if (stop && stop->load()) return {};
                x11::ErrorTrap trap(m_display);
                if (!XTestFakeButtonEvent(m_display, button, True, CurrentTime) ||
                    !XTestFakeButtonEvent(m_display, button, False, CurrentTime))
                    return std::unexpected(x11::did_not_respond("the X server did not take a scroll"));
                if (auto settled = settle(trap); !settled) return settled;
            }
            return {};
        };
        if (dy != 0)
            if (auto scrolled = notches(dy > 0 ? 5 : 4, std::llabs(dy)); !scrolled) return scrolled;
        if (dx != 0) return notches(dx > 0 ? 7 : 6, std::llabs(dx));
        return {};
    }

    InputResult key_action(std::string_view key, bool down) override { return m_keys->key_action(key, down); }

    InputResult type_text(std::string_view text, const std::atomic<bool>* stop) override {
        return m_keys->type_text(text, stop);
    }

    InputResult open_target(std::string_view target) override {
        if (m_check)
            if (auto refused = m_check(target)) return std::unexpected(*refused);
        return x11::open_on_desktop(target);
    }

    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(m_display, DefaultRootWindow(m_display), &root, &child, &root_x, &root_y, &x, &y, &mask))
            return std::nullopt;
        return std::pair<std::int32_t, std::int32_t>(root_x, root_y);
    }

    bool is_own_window_at(std::int32_t x, std::int32_t y) override { return x11::own_window_at(m_display, x, y); }

    bool is_own_app_focused() override {
        const unsigned long client = x11::focused_client(m_display);
        if (!client) return false;
        x11::ErrorTrap trap(m_display);
        return x11::is_own(m_display, client, x11::top_of(m_display, client));
    }

    std::optional<ScreenElement> element_at(std::int32_t x, std::int32_t y) override {
        // The normal window on top at the point says whose elements to ask for.
        std::optional<int> pid;
        for (const auto& entry : x11::list_x_windows(m_display)) {
            const ScreenWindow& window = entry.window;
            if (window.layer != 0 || !(window.x <= x && x < window.x + window.width && window.y <= y &&
                                       y < window.y + window.height))
                continue;
            pid = x11::window_pid(m_display, entry.client);
            break;
        }
        return x11::accessible_at(m_display, x, y, pid, kElementLimit);
    }

    std::optional<std::uint64_t> keyboard_terminal() override {
        const unsigned long client = keyboard_client(m_display);
        if (!client || !is_terminal_window(client)) return std::nullopt;
        return client;
    }

    bool opens_terminal(std::string_view target) override { return x11::opens_terminal(target); }

    std::optional<ScreenElement> focused_element() override {
        std::optional<int> pid;
        if (const unsigned long client = x11::focused_client(m_display)) pid = x11::window_pid(m_display, client);
        return x11::focused_accessible(m_display, pid, kElementLimit);
    }

private:
    // By the pty its process holds, looked at each time as a process may open
    // one later, or by its class's menu entry, read once per class: every typed line asks.
    bool is_terminal_window(unsigned long client) {
        if (auto pid = local_pid(m_display, client); pid && holds_pty_master(*pid)) return true;
        auto names = window_class(m_display, client);
        if (!names) return false;
        auto known = m_terminal_classes.find(*names);
        if (known == m_terminal_classes.end())
            known = m_terminal_classes.emplace(*names, x11::is_terminal_class(names->first, names->second)).first;
        return known->second;
    }

    InputResult settle(x11::ErrorTrap& trap) {
        if (auto failure = trap.failure()) return std::unexpected(x11::did_not_respond(*failure));
        return {};
    }

    Display* m_display;
    OpenTargetCheck m_check;
    std::optional<x11::KeyTyper> m_keys;
    std::set<unsigned int> m_buttons_down;
    std::map<std::pair<std::string, std::string>, bool> m_terminal_classes;
};

class X11Platform final : public InputPlatform {
public:
    explicit X11Platform(std::string display) : m_connections(std::make_shared<Connections>(std::move(display))) {}

    std::optional<std::string> unavailable() override {
        // XWayland takes XTEST's events but they never reach the Wayland windows.
        if (auto problem = x11::session_problem([this] { return m_connections->here(); }))
            return std::string(*problem == x11::SessionProblem::Wayland ? kWayland : kNoDisplay);
        Display* display = m_connections->here();
        if (!x11::has_xtest(display)) return std::string(kNoXtest);
        return std::nullopt;
    }

    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck check) override {
        if (auto refused = unavailable()) return std::unexpected(*refused);
        Display* display = x11::open_display(m_connections->name());
        if (!display) return std::unexpected(std::string(kNoDisplay));
        return std::make_unique<X11Input>(display, std::move(check));
    }

    std::vector<ScreenWindow> list_windows() override {
        std::vector<ScreenWindow> windows;
        Display* display = m_connections->here();
        if (!display) return windows;
        for (const auto& entry : x11::list_x_windows(display)) windows.push_back(entry.window);
        return windows;
    }

    unsigned long keyboard_window() override {
        Display* display = m_connections->here();
        return display ? x11::foreign_keyboard_window(display) : 0;
    }

    void return_keyboard(unsigned long window) override {
        if (Display* display = m_connections->here()) x11::return_keyboard(display, window, kKeyboardBackLimit);
    }

    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override {
        Display* display = m_connections->here();
        if (!display) return std::unexpected(std::string(kNoDisplay));
        KeyboardMouse state;
        char keys[32] = {};
        XQueryKeymap(display, keys);
        for (int code = 8; code < 256; ++code) {
            if (!(keys[code / 8] & (1 << (code % 8)))) continue;
            const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
            const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
            state.keys_down.push_back(name ? name : "keycode " + std::to_string(code));
        }
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &x, &y, &mask))
            return std::unexpected(x11::did_not_respond("the pointer could not be read"));
        state.x = root_x;
        state.y = root_y;
        state.button = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
        return state;
    }

private:
    std::shared_ptr<Connections> m_connections;
};

}  // namespace

std::shared_ptr<InputPlatform> make_x11_input_platform(std::string display) {
    return std::make_shared<X11Platform>(std::move(display));
}

}  // namespace qv
