// When the caret of a focused text box blinks. Each blink makes WebKit draw
// again in both processes (about a hundredth of a second of processor time a
// blink, with nothing else on the screen), so, like GTK's own boxes, the
// caret stops blinking when the desktop's blink timeout passes without a key
// or a press, and, unlike them, it also rests until the first one.
//
// WebKit only knows one blink time for the whole program and keeps a caret
// in whichever half of its blink it was when that time changes; so a rest
// sets a blink time longer than any session and then has every view show
// its caret again, by taking the focus off the focused box for one drawn
// frame and giving it back, unseen by the page's own listeners.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace qv::gtk {

// A blink time longer than any session: a caret that blinks once in about
// twelve days looks steady and costs nothing. WebKit redraws a caret on
// every frame when blinking is off, so this stands for "off" too.
inline constexpr gint kSteadyCaretBlinkMs = G_MAXINT;

// The script that shows the caret of the focused box again; it runs in a
// world of its own, so it works in outside pages too.
[[nodiscard]] std::string_view show_caret_script();
inline constexpr const char* kCaretWorld = "quorvane-caret";

class CaretRest {
public:
    using Views = std::function<std::vector<WebKitWebView*>()>;

    // `views`: every web view of the program, for a rest.
    explicit CaretRest(Views views);
    ~CaretRest();
    CaretRest(const CaretRest&) = delete;
    CaretRest& operator=(const CaretRest&) = delete;

    // Reads the desktop's blink settings and lets the caret rest. Call once
    // GTK has a display, before the first web view exists.
    void start();
    // A key or a button was pressed in one of the views.
    void input();
    // `view` took the keyboard focus: a resting caret WebKit shows again in
    // either half of its blink.
    void focused(WebKitWebView* view);
    [[nodiscard]] bool resting() const { return m_resting; }

private:
    static gboolean timer_fired(gpointer self);
    void arm(gint64 after_us);
    void rest();

    Views m_views;
    // The blink settings as start found them.
    struct Found {
        gboolean blink;
        gint time;
    };
    std::optional<Found> m_found;
    // The desktop's blink time; 0 while blinking is off or before start.
    gint m_blink_ms = 0;
    bool m_resting = false;
    gint64 m_last_input_us = 0;
    guint m_timer = 0;
};

}  // namespace qv::gtk
