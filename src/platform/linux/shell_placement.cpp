// Placing windows in physical pixels, their shapes, taking them off the
// screen for a picture, and giving the keyboard back. GDK counts in logical
// points: physical pixels are divided by the window's scale on the way in
// and multiplied by it on the way out.
#include "platform/linux/gtk_shell_impl.h"
#include "platform/linux/own_windows.h"

#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qv::gtk {

namespace {

// After an event the page draws at once, then may fade in or page on.
constexpr std::array<guint, 3> kReshapeDelays = {40, 300, 1200};
// While it shows something, its page may change on its own (a caption's pages).
constexpr guint kReshapeWhileShowing = 1000;

// Clamped to at least 1, because to_points divides by this value.
int scale_of(GtkWidget* window) { return std::max(1, gtk_widget_get_scale_factor(window)); }

// Rounds towards minus infinity, so that -1 px is not 0 points.
int to_points(std::int32_t pixels, int scale) {
    // The cast comes before the division: in whole numbers -3 / 2 would give -1, while floor(-1.5)
    // gives -2, the point that really holds that pixel.
    return static_cast<int>(std::floor(static_cast<double>(pixels) / scale));
}

// Position and size are multiplied alike, so 10,20 300x200 at scale 2 becomes 20,40 600x400. The
// way back through to_points is not exact: 5 px at scale 2 is 2 points, which reads back as 4 px.
PixelRect to_pixels(const GdkRectangle& area, int scale) {
    return PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
}

// Accepts null, so that callers can pass on the result of a GDK lookup as it is. The scale is the
// monitor's own, not that of a window on it.
std::optional<PixelRect> monitor_pixels(GdkMonitor* monitor) {
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return to_pixels(area, std::max(1, gdk_monitor_get_scale_factor(monitor)));
}

// Reads the window that the window manager names as active on the root window. Returns 0 without
// X11, and when the property is missing or has another form than a single window id.
unsigned long read_active_window(GdkDisplay* display) {
    if (!GDK_IS_X11_DISPLAY(display)) return 0;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    // The trap keeps an X error in this request from reaching GDK's default handler, which would
    // end the program.
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(x, DefaultRootWindow(x), gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW"),
                                          0, 1, False, XA_WINDOW, &type, &format, &count, &left, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    unsigned long active = 0;
    // A missing property still returns Success, with type None and no items, so the status alone
    // proves nothing. Xlib hands over items of format 32 as unsigned longs, even where a long has
    // 64 bits; hence the cast below.
    if (status == Success && data && type == XA_WINDOW && format == 32 && count == 1)
        active = reinterpret_cast<unsigned long*>(data)[0];
    // The buffer is the caller's even when the checks above turned its content down, so it is
    // freed outside them.
    if (data) XFree(data);
    return active;
}

// Runs for native events on the root window, with the shell as its data. Each path returns
// GDK_FILTER_CONTINUE, so GDK still handles the event itself.
GdkFilterReturn on_root_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* event = static_cast<XEvent*>(native);
    if (event->type != PropertyNotify) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) ||
        event->xproperty.atom != gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW"))
        return GDK_FILTER_CONTINUE;
    // The event names the property that changed but does not carry its value, so the value is read
    // from the server again.
    static_cast<GtkShell*>(data)->active_window_changed(read_active_window(display));
    return GDK_FILTER_CONTINUE;
}

// The signal belongs to the screen, so the window's record comes in as data; ~ShellWindow
// disconnects it. apply_shape acts at once on the shape already stored: it drops it when a
// compositor has started and puts it back when one has gone.
void on_composited_changed(GdkScreen*, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    window.shell->apply_shape(window);
    // No snapshots are taken while a compositor runs: once it is gone, the
    // page decides the shape again.
    window.shell->reshape_from_page(window);
}

// What a snapshot carries until WebKit answers. The window may close in the meantime, so it is
// named by label and looked up again; `alive` expires with the shell and must be tested before
// `shell` is used.
struct ReshapeRequest {
    GtkShell* shell;
    std::string label;
    std::weak_ptr<GtkShell*> alive;
};

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the request that start_snapshot allocated, so both ways out of this function free
    // it.
    std::unique_ptr<ReshapeRequest> request(static_cast<ReshapeRequest*>(data));
    g_autoptr(GError) error = nullptr;
    // Finished before the test for a living shell, because the picture is ours to destroy even
    // when nobody wants it any more.
    cairo_surface_t* picture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (request->alive.expired()) {
        if (picture) cairo_surface_destroy(picture);
        return;
    }
    // A failed snapshot is reported too, as a null picture. Without that call `reshaping` would
    // stay set, and later passes would wait for an answer that has already come.
    request->shell->reshape_done(request->label, picture);
    if (picture) cairo_surface_destroy(picture);
}

}  // namespace

// Shows a window for create_window, show_window and set_capture_hiding. The move comes first
// because a window manager may choose a new place for a window that was unmapped.
void GtkShell::map_window(ShellWindow& window) {
    if (window.placed) gtk_window_move(window.gtk_window(), window.placed->first, window.placed->second);
    // While a picture is being taken the window is only marked. set_capture_hiding(false) comes
    // back here for marked windows and then shows them.
    if (m_capture_hiding && window.hidden_from_capture) {
        window.capture_hidden = true;
        return;
    }
    gtk_widget_show(window.window.get());
}

// The place is also kept in `placed`, in points, so that map_window can ask for it again and
// window_frame can report it while the window is hidden. At scale 2, x = 101 is stored as 50.
std::expected<void, std::string> GtkShell::move_window(std::string_view label, std::int32_t x, std::int32_t y) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    const int scale = scale_of((*window)->window.get());
    (*window)->placed = std::pair(to_points(x, scale), to_points(y, scale));
    gtk_window_move((*window)->gtk_window(), (*window)->placed->first, (*window)->placed->second);
    return {};
}

std::expected<void, std::string> GtkShell::resize_window(std::string_view label, std::int32_t width,
                                                         std::int32_t height) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    const int scale = scale_of((*window)->window.get());
    // The lower limit applies after rounding: 1 px at scale 2 floors to 0 points and is raised to
    // 1, since GTK takes no empty window size.
    const int w = std::max(1, to_points(width, scale)), h = std::max(1, to_points(height, scale));
    // A window that is not resizable keeps the size its content asks for.
    gtk_widget_set_size_request((*window)->overlay.get(), w, h);
    gtk_window_resize((*window)->gtk_window(), w, h);
    return {};
}

std::expected<PixelRect, std::string> GtkShell::window_frame(std::string_view label) const {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    GtkWidget* widget = (*window)->window.get();
    const int scale = scale_of(widget);
    GdkRectangle area{};
    // The frame extents mean something only while the window is mapped; a hidden window may still
    // have a GdkWindow, so both are tested.
    if (GdkWindow* gdk = gtk_widget_get_window(widget); gdk && gtk_widget_get_mapped(widget)) {
        gdk_window_get_frame_extents(gdk, &area);
    } else {
        // Not on the screen: where it goes and how big it will be.
        gtk_window_get_position((*window)->gtk_window(), &area.x, &area.y);
        // The place that was asked for wins over GTK's own record of the position.
        if ((*window)->placed) std::tie(area.x, area.y) = *(*window)->placed;
        gtk_window_get_size((*window)->gtk_window(), &area.width, &area.height);
    }
    return to_pixels(area, scale);
}

std::expected<double, std::string> GtkShell::window_scale(std::string_view label) const {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    return static_cast<double>(scale_of((*window)->window.get()));
}

std::expected<std::optional<PixelRect>, std::string> GtkShell::window_monitor(std::string_view label) const {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    GtkWidget* widget = (*window)->window.get();
    GdkDisplay* display = gtk_widget_get_display(widget);
    // A realized window is looked up directly. Before that its centre decides: x = 100 with a
    // width of 300 tests the point at 250. GDK's lookup takes points, so nothing is scaled on the
    // way in.
    if (GdkWindow* gdk = gtk_widget_get_window(widget))
        return monitor_pixels(gdk_display_get_monitor_at_window(display, gdk));
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position((*window)->gtk_window(), &x, &y);
    gtk_window_get_size((*window)->gtk_window(), &width, &height);
    return monitor_pixels(gdk_display_get_monitor_at_point(display, x + width / 2, y + height / 2));
}

std::optional<PixelRect> GtkShell::main_display() const {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // X11 need not have a primary monitor, so the first one stands in; with no monitor at all the
    // result is empty.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor_pixels(monitor);
}

// Both flags must be cleared, or the window would come back by itself: through on_load_changed
// when its page has loaded, or through set_capture_hiding(false) after a picture.
std::expected<void, std::string> GtkShell::hide_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    (*window)->show_when_loaded = false;
    (*window)->capture_hidden = false;
    gtk_widget_hide((*window)->window.get());
    return {};
}

std::expected<void, std::string> GtkShell::set_click_through(std::string_view label, bool on) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    // An empty region and a null one are opposites here: with an empty input shape no point of the
    // window takes the pointer and clicks reach what lies below, while null removes the shape and
    // the whole window takes input again.
    cairo_region_t* nothing = on ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region((*window)->window.get(), nothing);
    if (nothing) cairo_region_destroy(nothing);
    return {};
}

// No value means the whole window, an empty list means that nothing of it shows. On a window with
// shape_from_page, the next snapshot that differs replaces what is set here.
std::expected<void, std::string> GtkShell::set_window_shape(std::string_view label,
                                                            std::optional<std::vector<PixelRect>> rectangles) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    (*window)->shape = std::move(rectangles);
    apply_shape(**window);
    return {};
}

// Brings the window on the screen in line with window.shape. Whoever changes that field has to
// call this afterwards, as set_window_shape and reshape_done do.
void GtkShell::apply_shape(ShellWindow& window) {
    GtkWidget* widget = window.window.get();
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // Follow the compositor coming and going; connected once per window.
    if (!g_object_get_data(G_OBJECT(widget), "quorvane-composited-watch")) {
        g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &window);
        g_object_set_data(G_OBJECT(widget), "quorvane-composited-watch", screen);
    }
    // Under a compositor, transparency comes from the alpha channel and a hard outline is not
    // needed. Only the window's shape is lifted; window.shape stays stored for when the compositor
    // goes.
    if (!window.shape || gdk_screen_is_composited(screen)) {
        gtk_widget_shape_combine_region(widget, nullptr);
        return;
    }
    const int scale = scale_of(widget);
    // Starts out empty, so a list with no usable rectangle hides the whole window rather than
    // leaving it unshaped.
    cairo_region_t* region = cairo_region_create();
    for (const PixelRect& r : *window.shape) {
        if (r.width <= 0 || r.height <= 0) continue;
        // Outwards to whole points, so no painted pixel is cut off.
        const int left = to_points(r.x, scale), top = to_points(r.y, scale);
        // Negating before and after the floor rounds up. With x = 3, width = 4 and scale 2, left
        // is 1 and right is 4, which covers pixels 2 to 8 around the painted 3 to 7.
        const int right = -to_points(-(r.x + r.width), scale), bottom = -to_points(-(r.y + r.height), scale);
        const cairo_rectangle_int_t area{left, top, right - left, bottom - top};
        cairo_region_union_rectangle(region, &area);
    }
    gtk_widget_shape_combine_region(widget, region);
    cairo_region_destroy(region);
}

namespace {

// The data of one pending timeout. The destroy notify given along with the timer deletes it, both
// after it has fired and when g_source_remove cancels it.
struct ReshapeTimer {
    std::weak_ptr<GtkShell*> alive;
    std::string label;
    std::vector<guint> delays;  // the passes still to come after this one
};

gboolean on_reshape_timer(gpointer data);

void start_snapshot(GtkShell& shell, ShellWindow& window, const std::weak_ptr<GtkShell*>& alive) {
    // Set before the request and cleared in reshape_done, so that a window has at most one
    // snapshot under way. on_reshape_timer tests it before it comes here.
    window.reshaping = true;
    // Without the transparent background the parts where the page paints nothing would be filled
    // in, and the picture could not tell them from painted ones. on_snapshot frees the request.
    webkit_web_view_get_snapshot(window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot,
                                 new ReshapeRequest{&shell, window.label, alive});
}

}  // namespace

// Starts a series of snapshots. Each timer is set when the one before it fires, so the delays add
// up: the passes come about 40, 340 and 1540 ms after the event.
void GtkShell::reshape_from_page(ShellWindow& window) {
    if (!window.shape_from_page) return;
    // With a compositor the window stays whole, so its page need not be pictured.
    if (gdk_screen_is_composited(gtk_widget_get_screen(window.window.get()))) return;
    // A quick pass already coming is not put off, so that a stream of events
    // (the microphone's levels) cannot hold the shape back.
    if (window.reshape_timer && window.reshape_soon) return;
    // reshape_soon holds while one of the fixed passes is still to come, so a timer found here is
    // the slow repeating one. It gives way to a new quick series.
    if (window.reshape_timer) g_source_remove(window.reshape_timer);
    window.reshape_soon = true;
    // The first delay is used for this very timer, so the list passed on holds the other two, 300
    // and 1200.
    auto* timer = new ReshapeTimer{m_self, window.label, {kReshapeDelays.begin() + 1, kReshapeDelays.end()}};
    window.reshape_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, kReshapeDelays.front(), on_reshape_timer, timer,
                                              [](gpointer data) { delete static_cast<ReshapeTimer*>(data); });
}

namespace {

// One pass of the series. The delay changes from pass to pass, so the source always ends here and
// a new one is added for the next pass.
gboolean on_reshape_timer(gpointer data) {
    auto& timer = *static_cast<ReshapeTimer*>(data);
    auto alive = timer.alive.lock();
    if (!alive) return G_SOURCE_REMOVE;
    GtkShell& shell = **alive;
    ShellWindow* window = shell.shaped_window(timer.label);
    if (!window) return G_SOURCE_REMOVE;
    // A compositor has started since the timer was set. The id must be zeroed because GLib drops
    // this source now; a stale id would make reshape_from_page believe that a pass is still
    // coming.
    if (gdk_screen_is_composited(gtk_widget_get_screen(window->window.get()))) {
        window->reshape_timer = 0;
        return G_SOURCE_REMOVE;
    }
    // With a snapshot still under way the pass is only noted, and reshape_done starts it. Several
    // such passes merge into one.
    if (window->reshaping) window->reshape_again = true;
    else start_snapshot(shell, *window, timer.alive);
    // The passes to come: the fixed ones, then one a second while the page
    // shows something.
    guint next = kReshapeWhileShowing;
    // Taken before the next delay is removed: still true when the last fixed pass is being
    // scheduled, false once the repeating ones begin.
    window->reshape_soon = !timer.delays.empty();
    if (!timer.delays.empty()) {
        next = timer.delays.front();
        timer.delays.erase(timer.delays.begin());
    } else if (!window->shows_something) {
        // The last finished snapshot was empty, so the series ends here. The next call of
        // reshape_from_page starts a new one.
        window->reshape_timer = 0;
        return G_SOURCE_REMOVE;
    }
    // GLib deletes `timer` once this function has returned, so the next pass needs its own copy;
    // the remaining delays can be moved out.
    auto* again = new ReshapeTimer{timer.alive, timer.label, std::move(timer.delays)};
    window->reshape_timer = g_timeout_add_full(G_PRIORITY_DEFAULT, next, on_reshape_timer, again,
                                               [](gpointer gone) { delete static_cast<ReshapeTimer*>(gone); });
    return G_SOURCE_REMOVE;
}

}  // namespace

// Ends the snapshot begun in start_snapshot. When there is no picture the last shape stays as it
// is, but the flags are still brought up to date.
void GtkShell::reshape_done(std::string label, cairo_surface_t* picture) {
    ShellWindow* window = shaped_window(label);
    if (!window) return;
    window->reshaping = false;
    if (picture) {
        // GDK's region counts the picture's pixels divided by the scale the
        // picture carries, which WebKit may leave at 1 on a window of scale 2.
        cairo_region_t* painted = gdk_cairo_region_create_from_surface(picture);
        double scale_x = 1, scale_y = 1;
        cairo_surface_get_device_scale(picture, &scale_x, &scale_y);
        // Multiplying by the picture's own scale undoes GDK's division. A picture 200 pixels wide
        // is a region 100 wide if it carries scale 2, and 200 wide if it carries 1; both end as
        // 200.
        const int scale = std::max(1, static_cast<int>(std::lround(scale_x)));
        std::vector<PixelRect> rectangles;
        const int count = cairo_region_num_rectangles(painted);
        for (int i = 0; i < count; ++i) {
            cairo_rectangle_int_t area{};
            cairo_region_get_rectangle(painted, i, &area);
            rectangles.push_back(PixelRect{area.x * scale, area.y * scale, area.width * scale, area.height * scale});
        }
        cairo_region_destroy(painted);
        // Keeps on_reshape_timer going once a second after its fixed passes.
        window->shows_something = !rectangles.empty();
        // The same outline again costs no request to the server. A shape without a value differs
        // from an empty list, so it is replaced too.
        if (window->shape != rectangles) {
            window->shape = std::move(rectangles);
            apply_shape(*window);
        }
    }
    // The flag is cleared before the new snapshot starts, so that a pass arriving during that one
    // is noted afresh.
    if (std::exchange(window->reshape_again, false)) start_snapshot(*this, *window, m_self);
}

// Timers and snapshots find their window here by label. Null means that it has closed or does not
// take its shape from its page.
ShellWindow* GtkShell::shaped_window(std::string_view label) const {
    ShellWindow* window = find_window(label);
    return window && window->shape_from_page ? window : nullptr;
}

// Returns true only if this call took a visible window off the screen. The new state is stored
// before the loop because map_window reads it: on the way back it would otherwise mark the windows
// again instead of showing them.
bool GtkShell::set_capture_hiding(bool on) {
    if (m_capture_hiding == on) return false;
    m_capture_hiding = on;
    bool took_off = false;
    for (const auto& window : m_windows) {
        if (!window->hidden_from_capture) continue;
        GtkWidget* widget = window->window.get();
        // A window that was already hidden gets no mark, so it does not appear when the picture is
        // done.
        if (on && gtk_widget_get_visible(widget)) {
            window->capture_hidden = true;
            gtk_widget_hide(widget);
            took_off = true;
        } else if (!on && window->capture_hidden) {
            window->capture_hidden = false;
            map_window(*window);
        }
    }
    // The picture is taken on another connection: the server must have
    // unmapped them before this returns.
    if (took_off)
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
    return took_off;
}

// create_window calls this for each window, and the first call that finds an X11 display sets the
// watch up. The flag is set after the display test, so an early failure can be tried again.
void GtkShell::watch_active_window() {
    if (m_watching_active) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    m_watching_active = true;
    GdkWindow* root = gdk_get_default_root_window();
    // The new mask is added to the old one; setting it alone would cut off the root window events
    // already selected.
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_PROPERTY_CHANGE_MASK));
    gdk_window_add_filter(root, on_root_event, this);
    // The filter hears of changes only, so the present state is read once by hand.
    active_window_changed(read_active_window(display));
}

// m_active_window follows each change, even to 0 or to one of our windows. m_foreign_active_window
// moves only for other programs' windows, so it still names the editor the user came from after
// one of ours has taken over.
void GtkShell::active_window_changed(unsigned long active) {
    m_active_window = active;
    GdkDisplay* display = gdk_display_get_default();
    if (active && display && !x11::is_own_window(gdk_display_get_name(display), active))
        m_foreign_active_window = active;
}

void GtkShell::give_back_keyboard() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || !m_foreign_active_window) return;
    bool ours = false;
    for (const auto& window : m_windows) ours = ours || gtk_window_has_toplevel_focus(window->gtk_window());
    // If none of our windows has the keyboard, the user is already elsewhere and must not be
    // pulled back.
    if (!ours) return;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const Window target = m_foreign_active_window;
    // The remembered window may have closed since, and the X error that follows is to be ignored.
    gdk_x11_display_error_trap_push(display);
    if (gdk_x11_screen_supports_net_wm_hint(gdk_display_get_default_screen(display),
                                            gdk_atom_intern_static_string("_NET_ACTIVE_WINDOW"))) {
        // Source 2: a pager's request, which window managers follow without
        // asking whether the user meant it.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_ACTIVE_WINDOW");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = static_cast<long>(CurrentTime);
        // The third value names the window that is active now, which the protocol lets the sender
        // state.
        event.xclient.data.l[2] = static_cast<long>(m_active_window);
        // Sent to the root window with the two substructure masks, because that is where a window
        // manager listens for such requests.
        XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    } else {
        // No window manager offers the request, so the focus is set directly. If the target goes
        // away later, the focus falls to whatever is under the pointer.
        XSetInputFocus(x, target, RevertToPointerRoot, CurrentTime);
    }
    // Sends the request now; otherwise it could wait in Xlib's buffer until the program next talks
    // to the server.
    XFlush(x);
    gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace qv::gtk
