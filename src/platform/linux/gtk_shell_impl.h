// The GTK shell's class, shared by the files that implement it: the loop and
// set-up (gtk_shell.cpp), the windows (shell_windows.cpp), commands and
// events (shell_channel.cpp) and the file dialog (file_dialog.cpp).
#pragma once

#include "platform/linux/caret_rest.h"
#include "platform/linux/gobject_ref.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/window_drops.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::gtk {

class GtkShell;

// A script's failure when WebKit gives no message of its own.
inline constexpr std::string_view kScriptFailedText = "The script failed.";

// One window of the program. Signal handlers get a pointer to it; the record
// disconnects them all before it goes.
struct ShellWindow {
    GtkShell* shell = nullptr;
    std::string label;
    GObjectRef<GtkWidget> window;
    // Holds the page's view, with the panels laid over it.
    GObjectRef<GtkWidget> overlay;
    GObjectRef<GtkWidget> view;
    GObjectRef<WebKitUserContentManager> content;
    std::unique_ptr<DropTarget> drops;
    bool show_when_loaded = false;
    std::vector<std::function<void(WindowChange)>> watchers;
    int last_width = 0, last_height = 0, last_x = 0, last_y = 0;
    // The placing options it was made with.
    bool see_through = false;
    bool shape_from_page = false;
    bool hidden_from_capture = false;
    // The last place given by move_window, in logical points, set again
    // whenever it is shown (the window manager may forget it on unmap).
    std::optional<std::pair<int, int>> placed;
    // Physical pixels from its top-left; none: the whole window.
    std::optional<std::vector<PixelRect>> shape;
    // Off the screen for a picture, to be shown again after it.
    bool capture_hidden = false;
    // The reshape from the page's pixels: a pass under way, another asked for,
    // and the timer of the next one.
    bool reshaping = false;
    bool reshape_again = false;
    guint reshape_timer = 0;
    // The pending pass is one of the quick ones after an event.
    bool reshape_soon = false;
    bool shows_something = false;

    ~ShellWindow();
    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(view.get()); }
    GtkWindow* gtk_window() const { return GTK_WINDOW(window.get()); }
};

// A panel: a web view of an outside page, in its window's overlay while
// placed and in an offscreen window of its last size while hidden, so its
// page stays laid out and running.
struct ShellPanel {
    GtkShell* shell = nullptr;
    std::string label;
    std::string parent;
    GObjectRef<GtkWidget> view;
    GObjectRef<GtkWidget> offscreen;
    PanelHandlers handlers;
    std::optional<PanelPlace> place;  // logical pixels of the overlay while shown
    int width = 0, height = 0;       // the size the page is laid out at while hidden
    std::string going;               // the main frame's last allowed address
    int restarts = 0;                // renderer crashes since the last finished load

    ~ShellPanel();
    WebKitWebView* web_view() const { return WEBKIT_WEB_VIEW(view.get()); }
};

class GtkShell final : public Shell {
public:
    explicit GtkShell(const GtkShellOptions& options);
    ~GtkShell() override;

    void set_command_handler(CommandHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_setup_hook(SetupHook hook) override;
    void set_exit_hook(ExitHook hook) override;
    void set_single_instance(SecondLaunchHook hook) override;
    void set_quit_request_hook(QuitRequestHook hook) override;
    void set_navigation_policy(NavigationPolicy policy) override;
    void set_web_data_folder(std::filesystem::path folder) override;

    int run() override;
    void quit(int code) override;
    bool request_restart() override;
    void post_to_main(std::function<void()> task) override;
    void set_activation_policy(ActivationPolicy policy) override;

    [[nodiscard]] std::expected<void, std::string> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    [[nodiscard]] std::expected<void, std::string> show_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> focus_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> unminimize_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> minimize_window(std::string_view label) override;
    [[nodiscard]] std::expected<bool, std::string> is_maximized(std::string_view label) const override;
    [[nodiscard]] std::expected<void, std::string> set_maximized(std::string_view label, bool on) override;
    [[nodiscard]] std::expected<void, std::string> request_close(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> destroy_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> set_zoom(std::string_view label, double factor) override;

    void emit(std::string_view event, const json::value& payload) override;
    void emit_to(std::string_view label, std::string_view event, const json::value& payload) override;

    void pick_files(const FileDialogOptions& options,
                    std::function<void(std::vector<std::filesystem::path>)> done) override;
    [[nodiscard]] std::expected<void, std::string> open_in_browser(std::string_view address) override;

    [[nodiscard]] std::expected<void, std::string> watch_window(std::string_view label,
                                                                std::function<void(WindowChange)> watcher) override;
    [[nodiscard]] std::expected<WindowMetrics, std::string> window_metrics(std::string_view label) const override;
    [[nodiscard]] std::expected<void, std::string> create_panel(PanelOptions options) override;
    bool has_panel(std::string_view label) const override;
    [[nodiscard]] std::expected<void, std::string> navigate_panel(std::string_view label,
                                                                  std::string_view address) override;
    [[nodiscard]] std::expected<void, std::string> reload_panel(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> place_panel(std::string_view label,
                                                               std::optional<PanelPlace> place) override;
    [[nodiscard]] std::expected<bool, std::string> panel_visible(std::string_view label) const override;
    [[nodiscard]] std::expected<std::optional<std::string>, std::string> panel_address(
        std::string_view label) const override;
    [[nodiscard]] std::expected<void, std::string> destroy_panel(std::string_view label) override;
    void run_panel_script(std::string_view label, std::string script, ScriptWorld world,
                          PanelScriptDone done) override;

#ifdef QUORVANE_TEST_BUILD
    void evaluate_script(std::string_view label, std::string script, ScriptDone done) override;
    void set_event_observer(EventObserver observer) override;
#endif

    [[nodiscard]] std::expected<void, std::string> move_window(std::string_view label, std::int32_t x,
                                                               std::int32_t y) override;
    [[nodiscard]] std::expected<void, std::string> resize_window(std::string_view label, std::int32_t width,
                                                                 std::int32_t height) override;
    [[nodiscard]] std::expected<PixelRect, std::string> window_frame(std::string_view label) const override;
    [[nodiscard]] std::expected<double, std::string> window_scale(std::string_view label) const override;
    [[nodiscard]] std::expected<std::optional<PixelRect>, std::string> window_monitor(
        std::string_view label) const override;
    [[nodiscard]] std::optional<PixelRect> main_display() const override;
    [[nodiscard]] std::expected<void, std::string> hide_window(std::string_view label) override;
    [[nodiscard]] std::expected<void, std::string> set_click_through(std::string_view label, bool on) override;
    [[nodiscard]] std::expected<void, std::string> set_window_shape(
        std::string_view label, std::optional<std::vector<PixelRect>> rectangles) override;
    bool set_capture_hiding(bool on) override;
    void give_back_keyboard() override;

    // The bounding shape a window gets now: its own, or none with a
    // compositing manager.
    void apply_shape(ShellWindow& window);
    // Cuts a `shape_from_page` window to what its page paints, soon and
    // again a little later (the page draws after an event, and fades).
    void reshape_from_page(ShellWindow& window);
    void reshape_done(std::string label, cairo_surface_t* picture);
    // The window called `label` when it is cut to its page, else null.
    ShellWindow* shaped_window(std::string_view label) const;
    // The system's active window changed; `active` is its X id.
    void active_window_changed(unsigned long active);

    // The overlay's placement of a panel's view; false for another child.
    bool panel_allocation(ShellWindow& window, GtkWidget* child, GdkRectangle* allocation) const;
    void window_changed(ShellWindow& window, WindowChange change);

    // For the signal handlers of the windows; main thread.
    CaretRest& caret() { return m_caret; }
    void activated();
    // SIGTERM, SIGINT or SIGHUP, as the main loop hands it over.
    void quit_requested();
    void handle_command(ShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply);
    // True when the window may close.
    bool ask_to_close(const std::string& label);
    void send_window_event(WindowEvent event);
    void forget_window(ShellWindow& window);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

private:
    enum class LoopState { NotStarted, Running, Ended };

    ShellWindow* find_window(std::string_view label) const;
    ShellPanel* find_panel(std::string_view label) const;
    [[nodiscard]] std::expected<ShellPanel*, std::string> panel_called(std::string_view label) const;
    [[nodiscard]] std::expected<WebKitWebContext*, std::string> panel_context(const std::filesystem::path& folder);
    // Shows a window at its last place; main thread.
    void map_window(ShellWindow& window);
    void watch_active_window();
    // Puts a shown panel back into its offscreen window.
    void take_back_panel(ShellPanel& panel);
    void destroy_all_panels();
    [[nodiscard]] std::expected<ShellWindow*, std::string> window_called(std::string_view label) const;
    [[nodiscard]] std::expected<WebKitWebContext*, std::string> page_context();
    void stop_loop();
    // The program path GApplication is started with.
    std::string launch_name() const;
    void take_quit_signals();
    void let_go_of_quit_signals();
    void destroy_all_windows();
    void send_event(std::optional<std::string> target, std::string event, json::value payload);
    void deliver_event(const std::optional<std::string>& target, std::string_view event, const json::value& payload);
    // Runs `task` on the main thread while this shell still exists.
    void run_on_main(std::function<void(GtkShell&)> task);

    GtkShellOptions m_options;
    std::vector<std::string> m_arguments;
    std::string m_program;  // the program file as named at start
    std::shared_ptr<GtkShell*> m_self;

    CommandHandler m_command_handler;
    WindowEventHandler m_window_event_handler;
    SetupHook m_setup_hook;
    ExitHook m_exit_hook;
    std::optional<SecondLaunchHook> m_second_launch_hook;
    QuitRequestHook m_quit_request_hook;
    NavigationPolicy m_navigation_policy;
    std::optional<std::filesystem::path> m_web_data_folder;
    ActivationPolicy m_activation_policy = ActivationPolicy::Regular;
#ifdef QUORVANE_TEST_BUILD
    EventObserver m_event_observer;
#endif

    GObjectRef<GtkApplication> m_application;
    GObjectRef<WebKitWebContext> m_context;
    GObjectRef<WebKitWebContext> m_panel_context;
    std::vector<std::unique_ptr<ShellWindow>> m_windows;
    std::vector<std::unique_ptr<ShellPanel>> m_panels;
    std::atomic<LoopState> m_state = LoopState::NotStarted;
    std::atomic<int> m_exit_code = 0;
    std::atomic<bool> m_restart_requested = false;
    bool m_quit_before_run = false;
    bool m_activated = false;
    bool m_tearing_down = false;
    // The main loop's sources for the signals that ask the program to end.
    std::vector<guint> m_quit_signal_sources;
    bool m_capture_hiding = false;
    // The active window as the system last said, and the last one that was
    // not ours (X ids; 0: none known).
    bool m_watching_active = false;
    unsigned long m_active_window = 0;
    unsigned long m_foreign_active_window = 0;
    // Events posted to the main loop and not yet delivered.
    std::atomic<std::size_t> m_events_posted = 0;
    CaretRest m_caret{[this] { return all_web_views(); }};

    std::vector<WebKitWebView*> all_web_views() const;
};

// Tells the shell's caret of the view's presses and focus. The handlers
// carry `owner` (a window or a panel) as their data, so its disconnect by
// data removes them.
template <class Owner>
void watch_caret(GtkWidget* view, Owner* owner) {
    const auto pressed = +[](GtkWidget*, GdkEvent*, Owner* of) -> gboolean {
        of->shell->caret().input();
        return FALSE;
    };
    g_signal_connect(view, "key-press-event", G_CALLBACK(pressed), owner);
    g_signal_connect(view, "button-press-event", G_CALLBACK(pressed), owner);
    g_signal_connect(view, "focus-in-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, Owner* of) -> gboolean {
                         of->shell->caret().focused(WEBKIT_WEB_VIEW(widget));
                         return FALSE;
                     }),
                     owner);
}

// The sentence for an operation on a label that has no window.
[[nodiscard]] std::string no_window_called(std::string_view label);

}  // namespace qv::gtk
