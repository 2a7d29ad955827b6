// Giving the keyboard back after a card: the user's click on Allow put it in
// one of our windows, while the allowed line is meant for the window that
// had it before the card.
#include "platform/linux/x11_backend.h"

#include <X11/Xatom.h>

#include <thread>

namespace qv::x11 {

namespace {

constexpr auto kFocusLookEvery = std::chrono::milliseconds(20);

bool ours(Display* display, unsigned long client) { return client && is_own(display, client, top_of(display, client)); }

// A window manager that keeps _NET_ACTIVE_WINDOW hands out the keyboard itself.
bool managed(Display* display) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &count, &after, &data) == Success &&
                       data && type == XA_WINDOW && count == 1;
    if (data) XFree(data);
    return found;
}

}  // namespace

unsigned long foreign_keyboard_window(Display* display) {
    const unsigned long client = focused_client(display);
    ErrorTrap trap(display);
    return ours(display, client) ? 0 : client;
}

void return_keyboard(Display* display, unsigned long window, std::chrono::milliseconds limit) {
    if (!window) return;
    const unsigned long now = focused_client(display);
    {
        ErrorTrap trap(display);
        if (now == window || !ours(display, now)) return;
        XWindowAttributes attributes{};
        // A window that went away while the card waited gets nothing.
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable) return;
        if (managed(display)) {
            // Source 2: a pager's request, which window managers follow without asking.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;
            event.xclient.data.l[1] = static_cast<long>(CurrentTime);
            event.xclient.data.l[2] = static_cast<long>(now);
            XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
        } else {
            XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        }
        XFlush(display);
        (void)trap.failure();
    }
    // The line runs once the window has the keyboard, or after the limit as it then stands.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (focused_client(display) != window && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(kFocusLookEvery);
}

}  // namespace qv::x11
