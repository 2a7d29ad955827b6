// The windows: a GtkWindow holding one web view of our pages each.
#include "platform/linux/gtk_shell_impl.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/own_windows.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_context.h"

#include <cstdio>

namespace qv::gtk {

namespace {

constexpr double kColourScale = 255.0;
// Patterns for the pages that start scripts are injected into; a page at another address gets
// none. The null ends the list.
constexpr const char* kOwnPagesOnly[] = {"quorvane://app/*", nullptr};

// GDK counts colours from 0 to 1, so a channel of 128 becomes about 0.502.
GdkRGBA to_gdk(const Rgba& colour) {
    return GdkRGBA{colour.red / kColourScale, colour.green / kColourScale, colour.blue / kColourScale,
                   colour.alpha / kColourScale};
}

// The script runs in the top frame, before the page's own scripts. The content manager holds its
// own reference, so ours can go at the end of this function.
void add_start_script(WebKitUserContentManager* content, const std::string& source) {
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPagesOnly, nullptr);
    webkit_user_content_manager_add_script(content, script);
}

// Kind, stacking, focus, first place and shapes, before the window is realized.
void set_placing_options(ShellWindow& made, const WindowOptions& options) {
    GtkWindow* window = made.gtk_window();
    if (options.kind == WindowKind::Utility) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // Utility windows and popups both stay out of the pager; the type hint above is for utility
    // windows alone.
    if (options.kind != WindowKind::Normal) gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_resizable(window, options.resizable);
    if (options.keep_above) gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_accept_focus(window, options.focusable);
    // Both options must agree: a window that may not take focus does not ask for it on appearing
    // either.
    gtk_window_set_focus_on_map(window, options.focusable && options.focus_when_shown);
    if (options.position) {
        // The position goes to GTK undivided, so it counts in points, unlike the pixels that
        // move_window takes. It is kept in `placed` so that map_window can repeat it.
        gtk_window_move(window, options.position->x, options.position->y);
        made.placed = std::pair(options.position->x, options.position->y);
    }
    made.see_through = options.background.alpha < 255;
    made.shape_from_page = options.shape_from_page;
    made.hidden_from_capture = options.hidden_from_capture;
    if (options.click_through) {
        // The same empty input region as in set_click_through, which cannot be used here: it looks
        // the window up by label, and the window is not in the list yet.
        cairo_region_t* nothing = cairo_region_create();
        gtk_widget_input_shape_combine_region(made.window.get(), nothing);
        cairo_region_destroy(nothing);
    }
    // Until its page has painted, such a window shows nothing.
    if (options.shape_from_page) made.shape = std::vector<PixelRect>{};
}

void paint_window_background(GtkWidget* window, const Rgba& colour) {
    // GTK does not rebuild a realized window for a new visual, so this must run while the window
    // is still being made.
    if (colour.alpha < 255) {
        // See-through windows need a visual with an alpha channel.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, visual);
        // Keeps GTK from drawing its own window background where the desktop should show through.
        gtk_widget_set_app_paintable(window, TRUE);
    }
    // With channels up to 255 the longest text is 57 characters, which leaves room to spare. An
    // alpha of 128 is written as 0.5020.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", colour.red, colour.green,
                  colour.blue, colour.alpha / kColourScale);
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Answers a close request from outside, such as the window manager's. FALSE lets GTK go on and
// destroy the window, which leads to on_destroy; TRUE keeps it open.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    // The handler may destroy the window, and this record with it.
    GtkShell* shell = window.shell;
    const std::string label = window.label;
    return shell->ask_to_close(label) ? FALSE : TRUE;
}

// forget_window frees the record, so nothing here may use `window` after that call.
void on_destroy(GtkWidget*, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    window.shell->forget_window(window);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    // WebKit reports this state after a failed load as well, so a window that waits for its page
    // appears even then.
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (window.shape_from_page) window.shell->reshape_from_page(window);
    if (!window.show_when_loaded) return;
    // Cleared so that a later load in the same window does not bring it back after it was hidden.
    window.show_when_loaded = false;
    gtk_widget_show(window.window.get());
}

// Voice typing records the microphone in our own pages; nothing else (camera,
// screen, places, notifications) is given to any page.
gboolean on_media_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const char* uri = webkit_web_view_get_uri(view);
    // The decision rests on the address the view is showing, not on the window, so a page from
    // elsewhere is refused in whatever window it is.
    if (uri && is_own_page_address(uri) && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        // A request for sound and picture together is refused as a whole, since it cannot be
        // granted in part.
        if (webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    // Whatever did not pass both tests ends here. TRUE tells WebKit that the request has been
    // answered.
    webkit_permission_request_deny(request);
    return TRUE;
}

// TRUE means that decide_policy has settled the matter; FALSE leaves it to WebKit's default
// handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    return static_cast<ShellWindow*>(data)->shell->decide_policy(decision, type) ? TRUE : FALSE;
}

// TRUE means that the allocation has been filled in. With FALSE the overlay places the child by
// its own rules.
gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* allocation, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    return window.shell->panel_allocation(window, child, allocation) ? TRUE : FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    // Configure events can repeat the old values, so they are compared with the last ones seen.
    // The new values are stored before window_changed is called.
    const bool moved = event->x != window.last_x || event->y != window.last_y;
    const bool resized = event->width != window.last_width || event->height != window.last_height;
    window.last_x = event->x;
    window.last_y = event->y;
    window.last_width = event->width;
    window.last_height = event->height;
    // A change of both place and size, as when the left edge is dragged, is reported once, as
    // Resized.
    if (resized) window.shell->window_changed(window, WindowChange::Resized);
    else if (moved) window.shell->window_changed(window, WindowChange::Moved);
    // GTK needs this event for its own layout, so it is passed on.
    return FALSE;
}

void on_scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    window.shell->window_changed(window, WindowChange::ScaleChanged);
}

gboolean on_command_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto& window = *static_cast<ShellWindow*>(data);
    window.shell->handle_command(window, message, reply);
    // TRUE tells WebKit that the message was taken and that the answer comes through `reply`.
    return TRUE;
}

}  // namespace

// The signal handlers hold a bare pointer to this record, and GTK or WebKit may keep the objects
// alive longer than it. Each object is therefore cut off from the record before the references are
// dropped.
ShellWindow::~ShellWindow() {
    // Goes first, while the view it was made for still exists.
    drops.reset();
    // Cancelling the timer also frees its data. A snapshot under way needs nothing here: it finds
    // its window by label.
    if (reshape_timer) g_source_remove(reshape_timer);
    if (window) {
        // The screen outlives the window; its compositor watch must not.
        if (gpointer screen = g_object_get_data(G_OBJECT(window.get()), "quorvane-composited-watch"))
            g_signal_handlers_disconnect_by_data(screen, this);
        g_signal_handlers_disconnect_by_data(window.get(), this);
    }
    if (overlay) g_signal_handlers_disconnect_by_data(overlay.get(), this);
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
    if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
}

namespace {

// The content manager of a new window: the bridge and start scripts, and the
// channel that the page's commands come through.
void set_up_content(ShellWindow& made, const WindowOptions& options) {
    made.content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    // Start scripts run in the order they are added, so the window's own script finds the bridge
    // in place.
    add_start_script(made.content.get(), bridge_script(options.label));
    if (!options.start_script.empty()) add_start_script(made.content.get(), options.start_script);
    webkit_user_content_manager_register_script_message_handler_with_reply(made.content.get(), kCommandChannel,
                                                                            nullptr);
    // The signal's detail is the channel's name, so the handler hears messages from that channel
    // alone.
    const std::string signal = std::string("script-message-with-reply-received::") + kCommandChannel;
    g_signal_connect(made.content.get(), signal.c_str(), G_CALLBACK(on_command_message), &made);
}

// The window's web view: in the web process of `related` when there is one,
// else in the pages' own context.
void make_web_view(ShellWindow& made, const WindowOptions& options, WebKitWebContext* context,
                   WebKitWebView* related) {
    // A related view takes over the web context along with the process, so the context is passed
    // only when there is no such view.
    made.view = GObjectRef<GtkWidget>::share(GTK_WIDGET(
        related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                               made.content.get(), nullptr)
                : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                               made.content.get(), nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(made.web_view());
    // Stops scripts from opening windows without a user's action; what still asks for a new window
    // is turned down in decide_policy.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Makes microphone capture available to pages at all; on_media_permission then decides on each
    // request.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    // A page navigated away from is ended, not kept for a way back that our
    // windows never take (a script it was running still gets its answer).
    webkit_settings_set_enable_page_cache(settings, FALSE);
#ifdef QUORVANE_TEST_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    const GdkRGBA background = to_gdk(options.background);
    // The view paints a background of its own. It needs the same colour and alpha as the window,
    // or it would cover a see-through window with an opaque sheet.
    webkit_web_view_set_background_color(made.web_view(), &background);
    g_signal_connect(made.view.get(), "decide-policy", G_CALLBACK(on_decide_policy), &made);
    g_signal_connect(made.view.get(), "load-changed", G_CALLBACK(on_load_changed), &made);
    // This handler takes no record, because it judges by the view's address alone.
    g_signal_connect(made.view.get(), "permission-request", G_CALLBACK(on_media_permission), nullptr);
    watch_caret(made.view.get(), &made);
}

// The top-level window around the view, with the overlay that holds the
// window's panels above it.
void make_top_window(ShellWindow& made, const WindowOptions& options, GtkApplication* application,
                     bool skip_taskbar) {
    // A GTK popup window bypasses the window manager, which neither frames nor places it.
    const bool popup = options.kind == WindowKind::Popup;
    made.window = GObjectRef<GtkWidget>::share(gtk_window_new(popup ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL));
    GtkWindow* window = made.gtk_window();
    gtk_window_set_title(window, options.title.c_str());
    // The pages draw the window's bar and its buttons themselves.
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_default_size(window, options.width, options.height);
    set_placing_options(made, options);
    // One limit is enough to set the hint; the other then stays 0 and restricts nothing.
    if (options.min_width > 0 || options.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    paint_window_background(made.window.get(), options.background);
    // Either reason is enough: the program runs as an accessory, or the window is not a normal
    // one.
    gtk_window_set_skip_taskbar_hint(window, skip_taskbar || options.kind != WindowKind::Normal);
    if (application) gtk_window_set_application(window, application);
    made.overlay = GObjectRef<GtkWidget>::share(gtk_overlay_new());
    // A window that is not resizable takes its content's size: the page's is
    // the one asked for.
    if (!options.resizable) gtk_widget_set_size_request(made.overlay.get(), options.width, options.height);
    // The view is the overlay's main child and gives it its size. Panels lie above it and get
    // their places through get-child-position.
    gtk_container_add(GTK_CONTAINER(made.overlay.get()), made.view.get());
    g_signal_connect(made.overlay.get(), "get-child-position", G_CALLBACK(on_child_position), &made);
    gtk_container_add(GTK_CONTAINER(window), made.overlay.get());
    // Only the contents are shown here. The window itself stays hidden until map_window or
    // on_load_changed shows it.
    gtk_widget_show(made.view.get());
    gtk_widget_show(made.overlay.get());
    // The handlers keep the record's address. It stays valid when create_window moves the owning
    // pointer into the list, because the record itself does not move.
    g_signal_connect(made.window.get(), "configure-event", G_CALLBACK(on_configure), &made);
    g_signal_connect(made.window.get(), "notify::scale-factor", G_CALLBACK(on_scale_changed), &made);
    // delete-event asks whether to close, and destroy cleans up. gtk_widget_destroy leads straight
    // to the second, without the question.
    g_signal_connect(made.window.get(), "delete-event", G_CALLBACK(on_delete), &made);
    g_signal_connect(made.window.get(), "destroy", G_CALLBACK(on_destroy), &made);
    // The screen assistant leaves our own windows alone.
    watch_own_window(made.window.get());
}

}  // namespace

// Builds from the inside out: content manager, web view, drop target, top window. The record joins
// the list before the page starts loading, so that lookups by label find it from then on.
std::expected<void, std::string> GtkShell::create_window(const WindowOptions& options) {
    if (m_state != LoopState::Running || !m_activated || !on_main_thread())
        return std::unexpected("A window can only be opened from the running program's main thread.");
    if (options.label.empty()) return std::unexpected("A window needs a label.");
    // Labels are the keys for lookups, events, timers and snapshots, so two open windows must not
    // share one.
    if (find_window(options.label))
        return std::unexpected("There is already a window called " + options.label + ".");
    // Fetched before anything is built, so that a failure here leaves nothing to undo.
    auto context = page_context();
    if (!context) return std::unexpected(context.error());

    auto record = std::make_unique<ShellWindow>();
    ShellWindow& made = *record;
    made.shell = this;
    made.label = options.label;
    made.show_when_loaded = options.show_when_loaded;
    set_up_content(made, options);

    // Every window after the first shares the first open one's web process,
    // so that each chat window costs little more than its page.
    WebKitWebView* related = nullptr;
    for (const auto& window : m_windows)
        if (window->view) {
            related = window->web_view();
            break;
        }
    make_web_view(made, options, *context, related);
    // The callback holds its own copy of the label rather than the record, and reports drops as
    // window events.
    made.drops = std::make_unique<DropTarget>(
        made.view.get(), [this, label = options.label](WindowEventKind kind, std::vector<std::filesystem::path> paths) {
            send_window_event(WindowEvent{.label = label, .kind = kind, .paths = std::move(paths)});
        });
    make_top_window(made, options, m_application ? m_application.get() : nullptr,
                    m_activation_policy == ActivationPolicy::Accessory);

    m_windows.push_back(std::move(record));
    watch_active_window();
    // This first call also connects the compositor watch. A window shaped by its page gets its
    // empty shape here, before it can appear.
    apply_shape(made);
    webkit_web_view_load_uri(made.web_view(), own_page_address(options.page).c_str());
    // With show_when_loaded set, the window is left to on_load_changed.
    if (options.visible && !options.show_when_loaded) map_window(made);
    return {};
}

// The pointer is borrowed from m_windows and is good until forget_window takes the record out.
ShellWindow* GtkShell::find_window(std::string_view label) const {
    for (const auto& window : m_windows)
        if (window->label == label) return window.get();
    return nullptr;
}

// The same lookup for callers that report a failure: a missing window becomes an error text
// instead of null.
std::expected<ShellWindow*, std::string> GtkShell::window_called(std::string_view label) const {
    if (ShellWindow* window = find_window(label)) return window;
    return std::unexpected(no_window_called(label));
}

bool GtkShell::has_window(std::string_view label) const { return find_window(label) != nullptr; }

std::vector<std::string> GtkShell::window_labels() const {
    std::vector<std::string> labels;
    for (const auto& window : m_windows) labels.push_back(window->label);
    return labels;
}

// The waiting flag is cleared because the wish is now met; the end of the load need not show the
// window again. During a capture, map_window only marks the window and it appears afterwards.
std::expected<void, std::string> GtkShell::show_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    (*window)->show_when_loaded = false;
    map_window(**window);
    return {};
}

std::expected<void, std::string> GtkShell::focus_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    (*window)->show_when_loaded = false;
    // Presenting does more than focus: it also shows a hidden window, restores a minimized one and
    // raises it.
    gtk_window_present((*window)->gtk_window());
    return {};
}

std::expected<void, std::string> GtkShell::unminimize_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    gtk_window_deiconify((*window)->gtk_window());
    return {};
}

std::expected<void, std::string> GtkShell::minimize_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    gtk_window_iconify((*window)->gtk_window());
    return {};
}

std::expected<bool, std::string> GtkShell::is_maximized(std::string_view label) const {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    return gtk_window_is_maximized((*window)->gtk_window()) != FALSE;
}

// This is a request to the window manager, so is_maximized may still give the old answer right
// after it.
std::expected<void, std::string> GtkShell::set_maximized(std::string_view label, bool on) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    if (on) gtk_window_maximize((*window)->gtk_window());
    else gtk_window_unmaximize((*window)->gtk_window());
    return {};
}

std::expected<void, std::string> GtkShell::request_close(std::string_view label) {
    if (!find_window(label)) return std::unexpected(no_window_called(label));
    // The label may be a view into the window's own record, which the handler may free, so a copy
    // is used from here on.
    const std::string name(label);
    // The handler may close or destroy the window itself, so look again.
    if (ask_to_close(name))
        if (ShellWindow* window = find_window(name)) gtk_widget_destroy(window->window.get());
    return {};
}

// Closes without asking. forget_window runs inside the call, so the record is gone when it
// returns.
std::expected<void, std::string> GtkShell::destroy_window(std::string_view label) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    gtk_widget_destroy((*window)->window.get());
    return {};
}

std::expected<void, std::string> GtkShell::set_zoom(std::string_view label, double factor) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    // Written as a negation so that a factor that is not a number is refused along with zero and
    // negative ones.
    if (!(factor > 0)) return std::unexpected("The zoom factor must be above zero.");
    webkit_web_view_set_zoom_level((*window)->web_view(), factor);
    return {};
}

// With no handler, or while everything is being torn down, nobody is asked and the answer is to
// close.
bool GtkShell::ask_to_close(const std::string& label) {
    if (m_tearing_down || !m_window_event_handler) return true;
    return m_window_event_handler(WindowEvent{.label = label, .kind = WindowEventKind::CloseRequested}) ==
           CloseAnswer::Close;
}

void GtkShell::send_window_event(WindowEvent event) {
    if (m_tearing_down || !m_window_event_handler) return;
    // The handler's answer matters for CloseRequested alone, which ask_to_close sends, so it is
    // dropped here.
    m_window_event_handler(event);
}

// Runs from the window's destroy signal. Panels and listeners are told while the record is still
// in the list; after that it is removed and freed, and the event goes out last.
void GtkShell::forget_window(ShellWindow& window) {
    // Its panels leave before the window takes its children down with it.
    for (const auto& panel : m_panels)
        if (panel->parent == window.label) take_back_panel(*panel);
    window_changed(window, WindowChange::Destroyed);
    // The record is moved out of the list before it is freed, so that no lookup can find it half
    // destroyed.
    std::unique_ptr<ShellWindow> gone;
    for (auto it = m_windows.begin(); it != m_windows.end(); ++it) {
        if (it->get() != &window) continue;
        gone = std::move(*it);
        m_windows.erase(it);
        // The erase has made the iterator invalid, so the loop must end here.
        break;
    }
    if (!gone) return;
    // Copied because the next line frees the record, and `window` with it.
    const std::string label = gone->label;
    gone.reset();
    // By now the label is free again, so the handler may open a new window under the same name.
    send_window_event(WindowEvent{.label = label, .kind = WindowEventKind::Destroyed});
}

void GtkShell::destroy_all_windows() {
    // While this is set, ask_to_close and send_window_event leave the program's handler alone.
    m_tearing_down = true;
    destroy_all_panels();
    while (!m_windows.empty()) {
        GtkWidget* window = m_windows.back()->window.get();
        // Destroying normally shortens the list through forget_window. Comparing the sizes catches
        // the case where it did not; otherwise the loop would try the same window forever.
        const std::size_t before = m_windows.size();
        gtk_widget_destroy(window);
        // A window GTK has already let go of sends no second "destroy".
        if (m_windows.size() == before) m_windows.pop_back();
    }
    m_tearing_down = false;
}

bool GtkShell::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    // Other decisions, such as those on responses, are left to WebKit. Both kinds that pass carry
    // a navigation decision, which the cast below relies on.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return false;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address becomes an empty text, so the policy is asked about it as about any other.
    const std::string address = uri ? uri : "";
    // Until the program says otherwise, a window stays on our own pages.
    const bool allowed = m_navigation_policy ? m_navigation_policy(address) : is_own_page_address(address);
    // A new window is never opened; the policy still hears of it, so that it
    // can hand the address to the browser.
    if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) webkit_policy_decision_use(decision);
    else webkit_policy_decision_ignore(decision);
    return true;
}

}  // namespace qv::gtk
