// A shell without a display, for the backend's tests: windows are records,
// emits are kept, and posted tasks run when the test drives the loop.
#pragma once

#include "platform/shell.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

namespace qv {

class HeadlessShell final : public Shell {
public:
    struct Emitted {
        std::string target;  // empty: every window
        std::string event;
        json::value payload;
    };
    struct Window {
        WindowOptions options;
        bool visible = false;
        bool focused = false;
        bool minimized = false;
        bool maximized = false;
        double zoom = 1.0;
        // Physical pixels, as the shell's callers give them.
        PixelRect frame;
        double scale = 1.0;
        bool click_through = false;
        std::optional<std::vector<PixelRect>> shape;
        // Off the screen for a picture (set_capture_hiding), whatever `visible` says.
        bool hidden_for_capture = false;
    };

    HeadlessShell();

    void set_command_handler(CommandHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void set_setup_hook(SetupHook hook) override;
    void set_exit_hook(ExitHook hook) override;
    void set_single_instance(SecondLaunchHook hook) override;
    // Kept only: this shell lives inside a test process and never takes the
    // system's signals; request_quit stands in for them.
    void set_quit_request_hook(QuitRequestHook hook) override;
    void set_navigation_policy(NavigationPolicy policy) override;
    void set_web_data_folder(std::filesystem::path folder) override;

    int run() override;
    void quit(int code = 0) override;
    bool request_restart() override;
    void post_to_main(std::function<void()> task) override;
    void set_activation_policy(ActivationPolicy policy) override;

    std::expected<void, std::string> create_window(const WindowOptions& options) override;
    bool has_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> unminimize_window(std::string_view label) override;
    std::expected<void, std::string> minimize_window(std::string_view label) override;
    std::expected<bool, std::string> is_maximized(std::string_view label) const override;
    std::expected<void, std::string> set_maximized(std::string_view label, bool on) override;
    std::expected<void, std::string> request_close(std::string_view label) override;
    std::expected<void, std::string> destroy_window(std::string_view label) override;
    std::expected<void, std::string> set_zoom(std::string_view label, double factor) override;

    void emit(std::string_view event, const json::value& payload) override;
    void emit_to(std::string_view label, std::string_view event, const json::value& payload) override;
    void pick_files(const FileDialogOptions& options,
                    std::function<void(std::vector<std::filesystem::path>)> done) override;
    std::expected<void, std::string> open_in_browser(std::string_view address) override;

    std::expected<void, std::string> watch_window(std::string_view label,
                                                  std::function<void(WindowChange)> watcher) override;
    std::expected<WindowMetrics, std::string> window_metrics(std::string_view label) const override;
    std::expected<void, std::string> create_panel(PanelOptions options) override;
    bool has_panel(std::string_view label) const override;
    std::expected<void, std::string> navigate_panel(std::string_view label, std::string_view address) override;
    std::expected<void, std::string> reload_panel(std::string_view label) override;
    std::expected<void, std::string> place_panel(std::string_view label, std::optional<PanelPlace> place) override;
    std::expected<bool, std::string> panel_visible(std::string_view label) const override;
    std::expected<std::optional<std::string>, std::string> panel_address(std::string_view label) const override;
    std::expected<void, std::string> destroy_panel(std::string_view label) override;
    void run_panel_script(std::string_view label, std::string script, ScriptWorld world,
                          PanelScriptDone done) override;

    std::expected<void, std::string> move_window(std::string_view label, std::int32_t x, std::int32_t y) override;
    std::expected<void, std::string> resize_window(std::string_view label, std::int32_t width,
                                                   std::int32_t height) override;
    std::expected<PixelRect, std::string> window_frame(std::string_view label) const override;
    std::expected<double, std::string> window_scale(std::string_view label) const override;
    std::expected<std::optional<PixelRect>, std::string> window_monitor(std::string_view label) const override;
    std::optional<PixelRect> main_display() const override;
    std::expected<void, std::string> hide_window(std::string_view label) override;
    std::expected<void, std::string> set_click_through(std::string_view label, bool on) override;
    std::expected<void, std::string> set_window_shape(std::string_view label,
                                                      std::optional<std::vector<PixelRect>> rectangles) override;
    bool set_capture_hiding(bool on) override;
    void give_back_keyboard() override;

#ifdef QUORVANE_TEST_BUILD
    void evaluate_script(std::string_view label, std::string script, ScriptDone done) override;
    void set_event_observer(EventObserver observer) override;
#endif

    // The window calls made so far, one line each, such as
    // "move_window pemmobar 440 12" (create_window, destroy_window,
    // show_window, hide_window, move_window, resize_window,
    // set_click_through, set_window_shape, give_back_keyboard).
    std::vector<std::string> window_calls() const;
    // A window made later under `label` gets this scale (else 1); one that
    // exists takes it at once.
    void set_window_scale(std::string label, double scale);
    // The monitor every window is on, and the main display; none by default
    // for the first, (0, 0, 1920, 1080) for the second.
    void set_window_monitor(std::optional<PixelRect> monitor);
    void set_main_display(std::optional<PixelRect> display);
    // The next window_frame or window_scale fails with this reason.
    void fail_next_window_query(std::string reason);
    // How often give_back_keyboard was called.
    int keyboard_given_back() const;

    // Test controls, main thread only. Runs posted tasks until `done` holds
    // or the time is up; false on time-out.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Drops the tasks posted and not run, before the run time they would
    // resume goes away.
    void discard_posted();
    // Runs the setup hook as run() would, without the loop.
    std::expected<void, std::string> run_setup();
    // A command call as a page would make it; the answer arrives through `responder`.
    bool call(CommandCall& call);
    // The window-event handler's answer for `event`.
    CloseAnswer send_window_event(const WindowEvent& event);
    // The system's request to end, as a signal would make it.
    void request_quit();
    // Whether quit() has been called.
    bool quit_called() const;
    // The next create_window fails with this reason.
    void fail_next_window(std::string reason);
    // The next open_in_browser fails with this text, and opens nothing.
    void fail_next_browser(std::string reason);
    // The next pick_files answers these paths.
    void answer_next_dialog(std::vector<std::filesystem::path> paths);

    // Panels. A panel script is answered by the first entry of the table
    // whose key the script contains, later, on the main thread.
    struct Panel {
        PanelOptions options;
        std::optional<std::string> address;
        std::optional<PanelPlace> place;  // none while hidden
        std::vector<std::string> opened;  // every address navigated to
        int reloads = 0;
        std::vector<std::string> scripts;
    };
    using PanelScriptAnswer =
        std::function<std::expected<std::string, std::string>(std::string_view script, ScriptWorld world)>;
    void answer_panel_scripts(std::string key, PanelScriptAnswer answer);
    void clear_panel_script_answers();
    // Navigations of a panel finish loading by themselves (started and
    // finished, posted) unless switched off.
    void set_panel_loads(bool automatic);
    void set_window_metrics(std::string label, WindowMetrics metrics);
    void fail_next_panel(std::string reason);
    // What the page of a panel does, as a test makes it: a click on a link,
    // window.open, window.close, a load. Main thread.
    bool page_navigates(std::string_view label, std::string_view address);
    void page_opens_window(std::string_view label, std::string_view address);
    void page_closes(std::string_view label);
    void page_load(std::string_view label, PanelLoad load, std::string_view address);
    void window_changes(std::string_view label, WindowChange change);
    std::optional<Panel> panel(std::string_view label) const;
    std::vector<std::string> panel_labels() const;

    std::vector<Emitted> emitted() const;
    std::vector<std::string> opened_in_browser() const;
    std::optional<Window> window(std::string_view label) const;
    ActivationPolicy activation_policy() const;
    bool restart_requested() const;
    const NavigationPolicy& navigation_policy() const { return m_navigation; }

private:
    bool run_posted_for(std::chrono::milliseconds limit);

    mutable std::mutex m_lock;
    std::condition_variable m_posted_ready;
    std::deque<std::function<void()>> m_posted;
    std::vector<Emitted> m_emitted;
    std::vector<std::string> m_browser;
    std::map<std::string, Window, std::less<>> m_windows;
    std::optional<std::string> m_fail_next_window;
    std::optional<std::string> m_fail_next_browser;
    std::vector<std::filesystem::path> m_next_dialog;
    std::map<std::string, Panel, std::less<>> m_panels;
    std::vector<std::pair<std::string, PanelScriptAnswer>> m_script_answers;
    std::map<std::string, std::vector<std::function<void(WindowChange)>>, std::less<>> m_watchers;
    std::map<std::string, WindowMetrics, std::less<>> m_metrics;
    std::optional<std::string> m_fail_next_panel;
    bool m_panel_loads = true;
    std::vector<std::string> m_window_calls;
    std::map<std::string, double, std::less<>> m_scales;
    std::optional<PixelRect> m_monitor;
    std::optional<PixelRect> m_main_display = PixelRect{0, 0, 1920, 1080};
    mutable std::optional<std::string> m_fail_next_query;
    bool m_capture_hiding = false;
    int m_keyboard_given_back = 0;

    CommandHandler m_commands;
    WindowEventHandler m_window_events;
    SetupHook m_setup;
    ExitHook m_exit;
    QuitRequestHook m_quit_request;
    NavigationPolicy m_navigation;
    ActivationPolicy m_policy = ActivationPolicy::Regular;
    std::atomic<bool> m_quit = false;
    int m_code = 0;
    bool m_restart = false;
#ifdef QUORVANE_TEST_BUILD
    EventObserver m_observer;
#endif
};

}  // namespace qv
