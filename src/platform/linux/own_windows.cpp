/*
 * Keeps a process-wide set of X windows, each stored as a display key and a window id, and fills
 * it from GTK signals. Realizing a watched widget adds its X window and leaves a record on the
 * widget; unrealizing uses that record to take the same entry out again. The set can be used from
 * several threads, since each access holds one mutex.
 */
#include "platform/linux/own_windows.h"

#include <gdk/gdkx.h>

#include <mutex>
#include <set>
#include <utility>

namespace qv {

namespace x11 {

namespace {

std::mutex s_mutex;
// Callers hold s_mutex for as long as they use the returned reference.
std::set<std::pair<std::string, unsigned long>>& own_set() {
    static std::set<std::pair<std::string, unsigned long>> windows;
    return windows;
}

// ":3", ":3.0", "unix:3.0" and "localhost:3" name one display to us; the
// screen number does not matter, the host does only when it is remote.
std::string display_key(std::string_view display) {
    std::string key(display);
    if (key.starts_with("unix:")) key.erase(0, 4);
    if (key.starts_with("localhost:")) key.erase(0, 9);
    const auto colon = key.rfind(':');
    if (colon != std::string::npos) {
        const auto dot = key.find('.', colon);
        if (dot != std::string::npos) key.resize(dot);
    }
    return key;
}

}  // namespace

void add_own_window(std::string_view display, unsigned long id) {
    std::scoped_lock lock(s_mutex);
    own_set().emplace(display_key(display), id);
}

void remove_own_window(std::string_view display, unsigned long id) {
    std::scoped_lock lock(s_mutex);
    own_set().erase({display_key(display), id});
}

bool is_own_window(std::string_view display, unsigned long id) {
    std::scoped_lock lock(s_mutex);
    return own_set().contains({display_key(display), id});
}

}  // namespace x11

namespace {

struct Registered {
    std::string display;
    unsigned long id = 0;
};

void on_realize(GtkWidget* widget, gpointer) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !GDK_IS_X11_WINDOW(window)) return;
    auto* registered = new Registered{gdk_display_get_name(gdk_window_get_display(window)), GDK_WINDOW_XID(window)};
    x11::add_own_window(registered->display, registered->id);
    g_object_set_data_full(G_OBJECT(widget), "quorvane-own-x-window", registered,
                           [](gpointer data) { delete static_cast<Registered*>(data); });
}

void on_unrealize(GtkWidget* widget, gpointer) {
    auto* registered = static_cast<Registered*>(g_object_get_data(G_OBJECT(widget), "quorvane-own-x-window"));
    if (!registered) return;
    // The set entry goes first, because clearing the widget data below deletes `registered`.
    x11::remove_own_window(registered->display, registered->id);
    g_object_set_data(G_OBJECT(widget), "quorvane-own-x-window", nullptr);
}

}  // namespace

void watch_own_window(GtkWidget* window) {
    g_signal_connect(window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(window, "unrealize", G_CALLBACK(on_unrealize), nullptr);
    // A window realized before this call has already sent its signal, so it is registered
    // directly.
    if (gtk_widget_get_realized(window)) on_realize(window, nullptr);
}

}  // namespace qv
