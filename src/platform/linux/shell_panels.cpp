// The in-app browser's panels: WebKit views of outside pages with a web
// context of their own, laid over a window's page through its overlay.
// Nothing of the program reaches them: no bridge, no message handler, no
// events, no developer tools, and the program's page scheme answers 403.
#include "platform/linux/gtk_shell_impl.h"
#include "platform/linux/main_thread.h"

#include <libsoup/soup.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <memory>

namespace qv::gtk {

namespace {

// Panel scripts run here, apart from the page's own scripts.
constexpr const char* kOwnWorld = "quorvane-browser";
// Reading, writing and entering for the owner alone.
constexpr mode_t kPrivateFolderMode = 0700;
// Loads again after a renderer crash, before the panel gives up on a page.
constexpr int kPanelRestarts = 2;
// Looked up by name at run time, because not every WebKit has this property.
constexpr const char* kKeepRendererProperty = "process-swap-on-cross-site-navigation-enabled";

// create_directories leaves the mode of an existing folder alone, so chmod runs each time and also
// narrows a folder that was already there.
std::expected<void, std::string> make_private_folder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || ::chmod(folder.c_str(), kPrivateFolderMode) != 0)
        return std::unexpected("Could not make the browser's data folder " + folder.string() + ".");
    return {};
}

// Answers the program's page scheme inside a panel with an empty 403, so the request ends here and
// reaches no page of the program.
void refuse_own_pages(WebKitURISchemeRequest* request, gpointer) {
    g_autoptr(GInputStream) empty = g_memory_input_stream_new();
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, SOUP_STATUS_FORBIDDEN, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// on_panel_policy already drops responses the view cannot show; this cancels downloads that start
// all the same.
void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

ShellPanel& panel_of(gpointer data) { return *static_cast<ShellPanel*>(data); }

std::string address_of(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri ? uri : "";
}

// Decides on each response and navigation of a panel. FALSE leaves a response to WebKit's default,
// while TRUE means the decision was already answered here with use or ignore.
gboolean on_panel_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer data) {
    ShellPanel& panel = panel_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show would be a download.
        if (webkit_response_policy_decision_is_mime_type_supported(WEBKIT_RESPONSE_POLICY_DECISION(decision)))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string address = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        // Copied before the call, so the handler can finish even if it destroys the panel that
        // holds it.
        auto handler = panel.handlers.new_window;
        if (handler) handler(address);
        return TRUE;
    }
    auto handler = panel.handlers.navigation;
    // Without a handler, navigations are let through.
    if (handler && !handler(address)) {
        webkit_policy_decision_ignore(decision);
    } else {
        // going changes here only for a navigation that is let through and has no frame name;
        // on_panel_crashed loads this address again.
        if (webkit_navigation_policy_decision_get_frame_name(WEBKIT_NAVIGATION_POLICY_DECISION(decision)) == nullptr)
            panel.going = address;
        webkit_policy_decision_use(decision);
    }
    return TRUE;
}

// window.open asks here for a view to show the page in; none is given, and
// the page's address goes to the new-window handler instead.
GtkWidget* on_panel_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    const char* uri = action ? webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)) : nullptr;
    const std::string address = uri ? uri : "";
    auto handler = panel_of(data).handlers.new_window;
    // The handler navigates this very view: not while WebKit waits for an answer.
    if (handler && !address.empty()) post_to_main_loop([handler, address] { handler(address); });
    return nullptr;
}

void on_panel_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    // Only a finished load clears the count, so kPanelRestarts limits crashes in a row, not
    // crashes over the panel's life.
    if (event == WEBKIT_LOAD_FINISHED) panel_of(data).restarts = 0;
    auto handler = panel_of(data).handlers.load;
    if (!handler) return;
    if (event == WEBKIT_LOAD_STARTED) handler(PanelLoad::Started, address_of(view));
    else if (event == WEBKIT_LOAD_FINISHED) handler(PanelLoad::Finished, address_of(view));
}

// The page asks to be closed, for example by window.close. Nothing is closed here: what follows is
// up to the handler.
void on_panel_close(WebKitWebView*, gpointer data) {
    auto handler = panel_of(data).handlers.close_requested;
    if (handler) handler();
}

// A renderer that died takes its page with it: the page it was going to
// loads again in a new one.
void on_panel_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    ShellPanel& panel = panel_of(data);
    // With a limit of 2, the first crash raises restarts to 1 and the second to 2, and both load
    // the page; a third with no finished load between returns here. Other ends of the renderer,
    // such as exceeding its memory limit, start no new load.
    if (reason != WEBKIT_WEB_PROCESS_CRASHED || panel.going.empty() || panel.restarts >= kPanelRestarts) return;
    ++panel.restarts;
    const std::string address = panel.going;
    // The page counts as loading until the new renderer has it.
    if (auto handler = panel.handlers.load) handler(PanelLoad::Started, address);
    // The posted call works on the view alone and not on the panel, which may be destroyed before
    // the main loop gets to it.
    auto kept = std::make_shared<GObjectRef<GtkWidget>>(GObjectRef<GtkWidget>::share(GTK_WIDGET(view)));
    post_to_main_loop([kept, address] { webkit_web_view_load_uri(WEBKIT_WEB_VIEW(kept->get()), address.c_str()); });
}

// Whatever a page asks leave for is denied; TRUE tells WebKit that the request has its answer, so
// no default handling follows.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

// Carries the callback through WebKit's untyped data pointer: run_panel_script allocates it and
// on_panel_script takes it back.
struct ScriptCall {
    Shell::PanelScriptDone done;
};

void on_panel_script(GObject* source, GAsyncResult* result, gpointer data) {
    // Owned from here on, so each return path frees it, and done runs once on each of them.
    std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) return call->done(std::unexpected(error ? std::string(error->message) : std::string(kScriptFailedText)));
    // JSON has no undefined, so that becomes an empty string. Other results arrive as JSON text:
    // the string ok comes with its quotes, as "ok", and null as the word null.
    if (jsc_value_is_undefined(value)) return call->done(std::string());
    g_autofree char* json = jsc_value_to_json(value, 0);
    call->done(std::string(json ? json : ""));
}

std::string no_panel_called(std::string_view label) { return "There is no browser panel called " + std::string(label) + "."; }

}  // namespace

// The view can live on through other references, and its signals would then hand the address of a
// freed panel to the handlers.
ShellPanel::~ShellPanel() {
    if (view) g_signal_handlers_disconnect_by_data(view.get(), this);
}

std::vector<WebKitWebView*> GtkShell::all_web_views() const {
    std::vector<WebKitWebView*> views;
    for (const auto& window : m_windows)
        if (window->view) views.push_back(window->web_view());
    for (const auto& panel : m_panels)
        if (panel->view) views.push_back(panel->web_view());
    return views;
}

// The list holds its panels by unique_ptr, so the pointer stays good while the list changes, until
// that panel is destroyed.
ShellPanel* GtkShell::find_panel(std::string_view label) const {
    for (const auto& panel : m_panels)
        if (panel->label == label) return panel.get();
    return nullptr;
}

std::expected<ShellPanel*, std::string> GtkShell::panel_called(std::string_view label) const {
    if (ShellPanel* panel = find_panel(label)) return panel;
    return std::unexpected(no_panel_called(label));
}

// The panels share one context, made on first use: the folder of the first panel counts and later
// ones are ignored. A failure stores no context, so the next panel tries again.
std::expected<WebKitWebContext*, std::string> GtkShell::panel_context(const std::filesystem::path& folder) {
    if (m_panel_context) return m_panel_context.get();
    const std::filesystem::path cache = folder / "cache";
    if (auto made = make_private_folder(folder); !made) return std::unexpected(made.error());
    if (auto made = make_private_folder(cache); !made) return std::unexpected(made.error());
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new(
        "base-data-directory", folder.c_str(), "base-cache-directory", cache.c_str(), nullptr);
#ifdef QUORVANE_TEST_BUILD
    // Test build only: outside names reach a proxy of the test's on the loopback.
    if (const char* proxy = std::getenv("QUORVANE_TEST_PANEL_PROXY"); proxy && *proxy) {
        const char* direct[] = {"localhost", "127.0.0.1", "::1", nullptr};
        g_autoptr(WebKitNetworkProxySettings) settings = webkit_network_proxy_settings_new(proxy, direct);
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    }
#endif
    // WebKit's renderer crashes on a navigation within a site it swapped to
    // while a page script and a script world of our own are both present:
    // the panels keep one renderer across sites instead, where WebKit still
    // offers that choice.
    GObjectClass* type = G_OBJECT_CLASS(g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT));
    // The class is asked first because g_object_new cannot set a property the class lacks. Where
    // it exists it is set to FALSE, which is what keeps one renderer across sites.
    const bool can_keep = g_object_class_find_property(type, kKeepRendererProperty) != nullptr;
    g_type_class_unref(type);
    auto context = GObjectRef<WebKitWebContext>::adopt(
        can_keep ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                   kKeepRendererProperty, FALSE, nullptr))
                 : webkit_web_context_new_with_website_data_manager(data));
    // The program's own scheme exists here only to say no; it is not marked secure.
    webkit_web_context_register_uri_scheme(context.get(), std::string(kPageScheme).c_str(), refuse_own_pages, nullptr,
                                           nullptr);
    g_signal_connect(context.get(), "download-started", G_CALLBACK(on_download), nullptr);
    m_panel_context = std::move(context);
    return m_panel_context.get();
}

std::expected<void, std::string> GtkShell::create_panel(PanelOptions options) {
    // The checks and the making of the context come before the first widget, so a refused call
    // leaves no half-made panel behind.
    if (m_state != LoopState::Running || !on_main_thread())
        return std::unexpected("Panels can only be made from the running program's main thread.");
    if (options.label.empty()) return std::unexpected("A panel needs a label.");
    if (find_panel(options.label)) return std::unexpected("There is already a panel called " + options.label + ".");
    if (!find_window(options.parent)) return std::unexpected(no_window_called(options.parent));
    auto context = panel_context(options.data_folder);
    if (!context) return std::unexpected(context.error());

    auto record = std::make_unique<ShellPanel>();
    // Moving the unique_ptr into m_panels does not move the panel, so this reference and the
    // address given to the signals stay valid.
    ShellPanel& made = *record;
    made.shell = this;
    made.label = options.label;
    made.parent = options.parent;
    made.handlers = std::move(options.handlers);
    // A size of 0 or less becomes 1; GTK would read -1 as no set size.
    made.width = std::max(1, options.width);
    made.height = std::max(1, options.height);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    if (!options.start_script.empty()) {
        // Runs in the page's own script world, not in kOwnWorld, in the top frame alone and before
        // the page's scripts.
        g_autoptr(WebKitUserScript) script =
            webkit_user_script_new(options.start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
    }
    made.view = GObjectRef<GtkWidget>::share(GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", *context, "user-content-manager", content, nullptr)));
    WebKitSettings* settings = webkit_web_view_get_settings(made.web_view());
    // No window ever opens: a page's window.open reaches the new-window
    // handler, which loads an allowed address in this panel.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    gtk_widget_set_can_focus(made.view.get(), options.focusable ? TRUE : FALSE);
    g_signal_connect(made.view.get(), "decide-policy", G_CALLBACK(on_panel_policy), &made);
    g_signal_connect(made.view.get(), "create", G_CALLBACK(on_panel_create), &made);
    g_signal_connect(made.view.get(), "load-changed", G_CALLBACK(on_panel_load), &made);
    g_signal_connect(made.view.get(), "close", G_CALLBACK(on_panel_close), &made);
    g_signal_connect(made.view.get(), "permission-request", G_CALLBACK(on_permission), &made);
    g_signal_connect(made.view.get(), "web-process-terminated", G_CALLBACK(on_panel_crashed), &made);
    watch_caret(made.view.get(), &made);

    // A panel starts unseen: the offscreen window is the view's parent, where it can load and be
    // laid out, until place_panel moves it to the overlay.
    made.offscreen = GObjectRef<GtkWidget>::share(gtk_offscreen_window_new());
    gtk_window_set_default_size(GTK_WINDOW(made.offscreen.get()), made.width, made.height);
    gtk_widget_set_size_request(made.view.get(), made.width, made.height);
    gtk_container_add(GTK_CONTAINER(made.offscreen.get()), made.view.get());
    gtk_widget_show(made.view.get());
    gtk_widget_show(made.offscreen.get());

    // Listed before the load begins, so a handler that the load calls can find the panel by its
    // label.
    m_panels.push_back(std::move(record));
    made.going = options.address;
    webkit_web_view_load_uri(made.web_view(), options.address.c_str());
    return {};
}

bool GtkShell::has_panel(std::string_view label) const { return find_panel(label) != nullptr; }

std::expected<void, std::string> GtkShell::navigate_panel(std::string_view label, std::string_view address) {
    auto panel = panel_called(label);
    if (!panel) return std::unexpected(panel.error());
    // A renderer that dies before WebKit asks about this load starts it again, not the page before.
    (*panel)->going = std::string(address);
    webkit_web_view_load_uri((*panel)->web_view(), (*panel)->going.c_str());
    return {};
}

std::expected<void, std::string> GtkShell::reload_panel(std::string_view label) {
    auto panel = panel_called(label);
    if (!panel) return std::unexpected(panel.error());
    webkit_web_view_reload((*panel)->web_view());
    return {};
}

// Moves a placed view from the overlay back to its offscreen window at its last size; an unplaced
// one is there already. The view leaves its holder before it joins the next, because a GTK widget
// has one parent at a time.
void GtkShell::take_back_panel(ShellPanel& panel) {
    if (!panel.place) return;
    panel.place.reset();
    GtkWidget* view = panel.view.get();
    if (GtkWidget* holder = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(holder), view);
    gtk_window_resize(GTK_WINDOW(panel.offscreen.get()), panel.width, panel.height);
    gtk_widget_set_size_request(view, panel.width, panel.height);
    gtk_container_add(GTK_CONTAINER(panel.offscreen.get()), view);
    gtk_widget_show(view);
}

// No place hides the panel without unloading its page. With a place, the first call moves the view
// into the parent's overlay, and later calls only store the new numbers and ask for a layout.
std::expected<void, std::string> GtkShell::place_panel(std::string_view label, std::optional<PanelPlace> place) {
    auto found = panel_called(label);
    if (!found) return std::unexpected(found.error());
    ShellPanel& panel = **found;
    if (!place) {
        take_back_panel(panel);
        return {};
    }
    ShellWindow* window = find_window(panel.parent);
    if (!window) return std::unexpected(no_window_called(panel.parent));
    // Kept for take_back_panel, which gives the hidden view the same size. A place 0 wide and 300
    // high counts as 1 by 300.
    panel.width = static_cast<int>(std::max<std::int64_t>(1, place->width));
    panel.height = static_cast<int>(std::max<std::int64_t>(1, place->height));
    GtkWidget* view = panel.view.get();
    // Read before place is stored, since place also marks whether the view sits in the overlay.
    const bool moving_in = !panel.place;
    panel.place = place;
    if (moving_in) {
        if (GtkWidget* holder = gtk_widget_get_parent(view)) gtk_container_remove(GTK_CONTAINER(holder), view);
        // The overlay places it; no size request may hold it larger.
        gtk_widget_set_size_request(view, -1, -1);
        gtk_overlay_add_overlay(GTK_OVERLAY(window->overlay.get()), view);
        gtk_widget_show(view);
    }
    // A new place alone changes nothing GTK watches, so the layout has to be asked for.
    gtk_widget_queue_resize(window->overlay.get());
    return {};
}

// Gives an overlay child its rectangle from the stored place. False, with allocation untouched,
// means that the child is not a placed panel of this window.
bool GtkShell::panel_allocation(ShellWindow& window, GtkWidget* child, GdkRectangle* allocation) const {
    for (const auto& panel : m_panels) {
        if (panel->view.get() != child || panel->parent != window.label || !panel->place) continue;
        allocation->x = static_cast<int>(panel->place->x);
        allocation->y = static_cast<int>(panel->place->y);
        allocation->width = static_cast<int>(std::max<std::int64_t>(1, panel->place->width));
        allocation->height = static_cast<int>(std::max<std::int64_t>(1, panel->place->height));
        return true;
    }
    return false;
}

std::expected<bool, std::string> GtkShell::panel_visible(std::string_view label) const {
    auto panel = panel_called(label);
    if (!panel) return std::unexpected(panel.error());
    // Visible means placed in the overlay, whether or not the window itself is showing.
    return (*panel)->place.has_value();
}

// The outer expected fails for an unknown label; the inner optional is empty when the view has no
// address.
std::expected<std::optional<std::string>, std::string> GtkShell::panel_address(std::string_view label) const {
    auto panel = panel_called(label);
    if (!panel) return std::unexpected(panel.error());
    const char* uri = webkit_web_view_get_uri((*panel)->web_view());
    if (!uri) return std::optional<std::string>();
    return std::optional<std::string>(uri);
}

std::expected<void, std::string> GtkShell::destroy_panel(std::string_view label) {
    for (auto it = m_panels.begin(); it != m_panels.end(); ++it) {
        if ((*it)->label != label) continue;
        // Taken out of the list first, so nothing that runs during the teardown finds the panel,
        // while `gone` keeps it alive to the end.
        std::unique_ptr<ShellPanel> gone = std::move(*it);
        m_panels.erase(it);
        // Back in the offscreen window, the view is destroyed together with it below. The signals
        // are cut before that, so the destruction calls no handler with this panel.
        take_back_panel(*gone);
        g_signal_handlers_disconnect_by_data(gone->view.get(), gone.get());
        gtk_widget_destroy(gone->offscreen.get());
        return {};
    }
    return std::unexpected(no_panel_called(label));
}

// Goes from the back, newest first. The label is copied because the panel that holds it dies
// within the call.
void GtkShell::destroy_all_panels() {
    // Each label is a panel of the list, which destroy_panel always removes.
    while (!m_panels.empty()) (void)destroy_panel(std::string(m_panels.back()->label));
}

// For an unknown panel done runs at once, before this returns; otherwise it runs later, from
// on_panel_script.
void GtkShell::run_panel_script(std::string_view label, std::string script, ScriptWorld world, PanelScriptDone done) {
    auto panel = panel_called(label);
    if (!panel) return done(std::unexpected(panel.error()));
    // A null world name means the page's own world, where the script sees the page's variables;
    // kOwnWorld shares the document but not those.
    webkit_web_view_evaluate_javascript((*panel)->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                        world == ScriptWorld::Own ? kOwnWorld : nullptr, nullptr, nullptr,
                                        on_panel_script, new ScriptCall{std::move(done)});
}

std::expected<void, std::string> GtkShell::watch_window(std::string_view label,
                                                        std::function<void(WindowChange)> watcher) {
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    (*window)->watchers.push_back(std::move(watcher));
    return {};
}

// GTK places panels in logical pixels itself, so the page's CSS pixels
// (times its zoom) are the overlay's pixels and its content starts at 0, 0.
std::expected<WindowMetrics, std::string> GtkShell::window_metrics(std::string_view label) const {
    // The label matters only for the error: the metrics are the same for each window.
    auto window = window_called(label);
    if (!window) return std::unexpected(window.error());
    return WindowMetrics{.scale = 1, .x = 0, .y = 0};
}

void GtkShell::window_changed(ShellWindow& window, WindowChange change) {
    if (m_tearing_down) return;
    // A watcher may add watchers or close panels; it runs on a copy.
    auto watchers = window.watchers;
    // A watcher added during this loop first hears of the next change.
    for (auto& watcher : watchers) watcher(change);
}

}  // namespace qv::gtk
