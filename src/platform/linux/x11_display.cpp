// Display connections of the input backend: X errors on them are caught
// (a window can vanish between two requests), those of other connections go
// to the handler that was there before, GDK's in the desktop program.
#include "platform/linux/x11_backend.h"

#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <set>

namespace qv::x11 {

namespace {

// Guards s_displays only, which the error handler may read on one thread while another opens or
// closes a connection.
std::mutex s_displays_mutex;
std::set<Display*> s_displays;
XErrorHandler s_previous_handler = nullptr;
// 0 means no error yet. Xlib calls the handler on the thread that reads the error, so each thread
// keeps its own code.
thread_local int s_error_code = 0;

int catch_error(Display* display, XErrorEvent* event) {
    bool ours = false;
    {
        std::scoped_lock lock(s_displays_mutex);
        ours = s_displays.contains(display);
    }
    // The lock is already released here, so the other handler never runs while holding it.
    if (!ours) return s_previous_handler ? s_previous_handler(display, event) : 0;
    // The first error stays, as later ones often only follow from it.
    if (s_error_code == 0) s_error_code = event->error_code;
    return 0;
}

}  // namespace

Display* open_display(const std::string& name) {
    static std::once_flag installed;
    // Installing twice would hand catch_error back as the previous handler, and it would then call
    // itself without end.
    std::call_once(installed, [] {
        s_previous_handler = XSetErrorHandler(catch_error);
    });
    Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!display) return nullptr;
    std::scoped_lock lock(s_displays_mutex);
    s_displays.insert(display);
    return display;
}

void close_display(Display* display) {
    if (!display) return;
    // Closing can still bring in pending errors, so the display stays in the set until afterwards.
    XCloseDisplay(display);
    std::scoped_lock lock(s_displays_mutex);
    s_displays.erase(display);
}

// Traps nest: each starts at 0 and puts the outer trap's code back when it ends.
ErrorTrap::ErrorTrap(Display* display) : m_display(display), m_saved(s_error_code) { s_error_code = 0; }

ErrorTrap::~ErrorTrap() { s_error_code = m_saved; }

std::optional<std::string> ErrorTrap::failure() {
    // Requests are buffered and their errors arrive later; this round trip brings them in before
    // the code is read.
    XSync(m_display, False);
    if (s_error_code == 0) return std::nullopt;
    char text[256] = {};
    XGetErrorText(m_display, s_error_code, text, sizeof text);
    return std::string("the X server refused a request: ") + text;
}

bool has_xtest(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event_base, &error_base, &major, &minor) != 0;
}

std::pair<int, int> main_display_size(Display* display) {
    const Window root = DefaultRootWindow(display);
    // The whole X screen, which may span several monitors: two of 1920x1080 side by side give
    // 3840x1080. It remains the answer whenever RandR yields nothing usable.
    std::pair<int, int> size{DisplayWidth(display, DefaultScreen(display)),
                             DisplayHeight(display, DefaultScreen(display))};
    int event_base = 0, error_base = 0;
    if (!XRRQueryExtension(display, &event_base, &error_base)) return size;
    ErrorTrap trap(display);
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    if (!resources) return size;
    auto output_size = [&](RROutput output) -> std::optional<std::pair<int, int>> {
        XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
        if (!info) return std::nullopt;
        std::optional<std::pair<int, int>> found;
        // A connected output without a CRTC is switched off and has no size.
        if (info->connection == RR_Connected && info->crtc)
            if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
                if (crtc->width > 0 && crtc->height > 0)
                    found = std::pair<int, int>(static_cast<int>(crtc->width), static_cast<int>(crtc->height));
                XRRFreeCrtcInfo(crtc);
            }
        XRRFreeOutputInfo(info);
        return found;
    };
    std::optional<std::pair<int, int>> found;
    // Without a primary output, or with one that is off, the first lit output counts.
    if (RROutput primary = XRRGetOutputPrimary(display, root)) found = output_size(primary);
    for (int i = 0; !found && i < resources->noutput; ++i) found = output_size(resources->outputs[i]);
    XRRFreeScreenResources(resources);
    // Any X error since the trap began discards the size found.
    if (found && !trap.failure()) size = *found;
    return size;
}

std::string did_not_respond(std::string_view why) {
    return "The mouse or keyboard did not respond: " + std::string(why);
}

}  // namespace qv::x11
