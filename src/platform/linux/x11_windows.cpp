// The windows on the X screen, front to back, and which of them are ours.
#include "platform/linux/own_windows.h"
#include "platform/linux/x11_backend.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <deque>
#include <unistd.h>

namespace qv::x11 {

namespace {

// How deep below a window manager's frame the client window is looked for.
constexpr int kFrameDepth = 4;
// The share of the main display's area above which a raised window of ours counts as an overlay in
// own_window_at.
constexpr double kOverlayShare = 0.8;

// False makes the server create an unknown name, so a name nobody has used yet still gives an atom
// to compare with.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// A property of 32-bit items (windows, atoms, cardinals); nothing when absent.
std::optional<std::vector<unsigned long>> long_property(Display* display, Window window, const char* name,
                                                        Atom type) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length counts 32-bit units, so at most 65536 items are read and a longer list is cut
    // there.
    if (XGetWindowProperty(display, window, atom(display, name), 0, 1 << 16, False, type, &actual_type, &format,
                           &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::vector<unsigned long>> items;
    if (data && actual_type == type && format == 32) {
        // Xlib hands out 32-bit items as an array of long, which is 8 bytes wide on 64-bit Linux,
        // so they must not be read as 32-bit integers.
        auto* values = reinterpret_cast<unsigned long*>(data);
        items.emplace(values, values + count);
    }
    if (data) XFree(data);
    return items;
}

// Window managers put WM_STATE on the client windows they manage. Only its presence counts, so the
// value is not looked at.
bool has_wm_state(Display* display, Window window) {
    Atom actual_type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom wm_state = atom(display, "WM_STATE");
    const bool found = XGetWindowProperty(display, window, wm_state, 0, 1, False, wm_state, &actual_type, &format,
                                          &count, &after, &data) == Success &&
                       actual_type == wm_state;
    if (data) XFree(data);
    return found;
}

// The children come bottom to top. When the query fails, for instance because the window is gone,
// the list is empty and the parent is 0.
std::vector<Window> children_of(Display* display, Window window, Window* parent = nullptr) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> found;
    if (XQueryTree(display, window, &root, &up, &children, &count)) found.assign(children, children + count);
    if (children) XFree(children);
    if (parent) *parent = up;
    return found;
}

// Docks, menus, notifications, tooltips and pop-ups lie above the normal windows.
int layer_of(Display* display, Window client, bool override_redirect) {
    // The window manager leaves such windows alone, as is usual for menus and tooltips, so they
    // count as raised without a look at their type.
    if (override_redirect) return 1;
    static constexpr const char* kRaised[] = {
        "_NET_WM_WINDOW_TYPE_DOCK",         "_NET_WM_WINDOW_TYPE_MENU",    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
        "_NET_WM_WINDOW_TYPE_POPUP_MENU",   "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_NOTIFICATION",
        "_NET_WM_WINDOW_TYPE_COMBO",        "_NET_WM_WINDOW_TYPE_DND"};
    // A window may list several types, and one raised type is enough. A window without the
    // property is normal.
    auto types = long_property(display, client, "_NET_WM_WINDOW_TYPE", XA_ATOM);
    if (!types) return 0;
    for (const char* name : kRaised)
        if (std::find(types->begin(), types->end(), atom(display, name)) != types->end()) return 1;
    return 0;
}

}  // namespace

// Goes from a child of the root window down to the application's own window. When none is found,
// the window itself is the answer.
unsigned long client_of(Display* display, unsigned long top) {
    if (has_wm_state(display, top)) return top;
    // Breadth first: the client is the frame's nearest descendant with WM_STATE.
    std::deque<std::pair<Window, int>> queue{{top, 0}};
    while (!queue.empty()) {
        auto [window, depth] = queue.front();
        queue.pop_front();
        // The top window was tested before the loop, so depth 0 is not asked again.
        if (depth > 0 && has_wm_state(display, window)) return window;
        if (depth < kFrameDepth)
            for (Window child : children_of(display, window)) queue.emplace_back(child, depth + 1);
    }
    return top;
}

// The way back from client_of: climbs until the parent is the root. Gives 0 for the root itself,
// for 0 and for a window that vanished on the way.
unsigned long top_of(Display* display, unsigned long window) {
    const Window root = DefaultRootWindow(display);
    while (window && window != root) {
        Window parent = 0;
        (void)children_of(display, window, &parent);  // only the parent is wanted; none ends the climb
        if (!parent) return 0;
        if (parent == root) return window;
        window = parent;
    }
    return 0;
}

// A window this process made that the shell did not register (a file
// dialog, a menu): its _NET_WM_PID is ours and it was made on this machine.
static bool made_by_this_process(Display* display, Window client) {
    auto pid = long_property(display, client, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || pid->empty() || static_cast<pid_t>(pid->front()) != ::getpid()) return false;
    // A process number means something only on its own machine; a program shown here from another
    // host could carry the same one.
    XTextProperty machine{};
    if (!XGetWMClientMachine(display, client, &machine) || !machine.value) return false;
    // Zeroed and filled to one byte less than its size, so the name stays terminated even if it is
    // cut.
    char host[256] = {};
    const bool here = ::gethostname(host, sizeof host - 1) == 0 && machine.format == 8 &&
                      std::string_view(reinterpret_cast<char*>(machine.value), machine.nitems) == host;
    XFree(machine.value);
    return here;
}

// Either window may be the registered one, so both are asked. A frame of 0 means there is none to
// ask about.
bool is_own(Display* display, unsigned long client, unsigned long frame) {
    const char* name = DisplayString(display);
    return is_own_window(name, client) || (frame && is_own_window(name, frame)) ||
           made_by_this_process(display, client);
}

// The front window comes first, and own_window_at relies on that order. The trap keeps errors from
// windows that close during the walk from reaching the default handler, which would end the
// program.
std::vector<ListedWindow> list_x_windows(Display* display) {
    ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    std::vector<ListedWindow> listed;
    auto add = [&](Window client, Window frame) {
        XWindowAttributes attributes{};
        // A window that went away in the meantime fails here and is left out.
        if (!XGetWindowAttributes(display, frame, &attributes) || attributes.map_state != IsViewable) return;
        ListedWindow entry;
        entry.client = client;
        entry.frame = frame;
        entry.window.layer = layer_of(display, client, attributes.override_redirect);
        entry.window.own = is_own(display, client, frame);
        // Position and size come from the frame, a direct child of the root, so x and y are
        // already screen coordinates.
        entry.window.x = attributes.x;
        entry.window.y = attributes.y;
        // X leaves the border out of the width: 800 with a border of 2 covers 804 pixels.
        entry.window.width = attributes.width + 2.0 * attributes.border_width;
        entry.window.height = attributes.height + 2.0 * attributes.border_width;
        listed.push_back(entry);
    };
    // A window manager lists its clients bottom to top.
    if (auto stacking = long_property(display, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW)) {
        // A listed client that no longer leads up to the root is skipped.
        for (auto it = stacking->rbegin(); it != stacking->rend(); ++it)
            if (Window frame = top_of(display, *it)) add(*it, frame);
    } else {
        // Without that list the root's children serve instead. They also come bottom to top, but
        // they are frames, so the client is searched for inside each.
        auto tops = children_of(display, root);
        for (auto it = tops.rbegin(); it != tops.rend(); ++it) add(client_of(display, *it), *it);
    }
    return listed;
}

// Prefers what the window manager names as active and falls back to the input focus; 0 means no
// client has it.
unsigned long focused_client(Display* display) {
    ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    if (auto active = long_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
        active && !active->empty() && active->front() != 0)
        return active->front();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    // None and PointerRoot are special values, not windows that could be climbed from.
    if (focus == None || focus == PointerRoot || focus == root) return 0;
    // The focus may sit on a window inside the client, so the way goes up to the top and down
    // again to the client.
    const Window top = top_of(display, focus);
    return top ? client_of(display, top) : 0;
}

// The number is what the client wrote on its own window; many have none, and then there is no
// answer.
std::optional<int> window_pid(Display* display, unsigned long window) {
    ErrorTrap trap(display);
    auto pid = long_property(display, window, "_NET_WM_PID", XA_CARDINAL);
    if (!pid || pid->empty()) return std::nullopt;
    return static_cast<int>(pid->front());
}

// Walks front to back until a window at the point settles the answer; with none left it is false.
bool own_window_at(Display* display, std::int32_t x, std::int32_t y) {
    const auto [width, height] = main_display_size(display);
    // On a 1920 by 1080 display this is 1658880 square pixels.
    const double threshold = kOverlayShare * width * height;
    for (const auto& entry : list_x_windows(display)) {
        const ScreenWindow& window = entry.window;
        // The right and bottom edges are outside: a window at x 0 with width 100 covers 0 to 99.
        if (!(window.x <= x && x < window.x + window.width && window.y <= y && y < window.y + window.height))
            continue;
        if (!window.own) {
            // A normal window of another program hides whatever of ours lies behind it. Its raised
            // windows, such as docks and menus, are passed over.
            if (window.layer == 0) return false;
            continue;
        }
        // Our own screen-sized overlay: the window behind it decides.
        if (window.layer >= 1 && window.width * window.height > threshold) continue;
        return true;
    }
    return false;
}

}  // namespace qv::x11
