// The desktop shell as the backend sees it: windows that show the program's
// own pages, named commands from those pages, events to them, dialogs and the
// run loop. The GTK + WebKitGTK implementation lives in platform/linux; a
// headless one serves the backend tests. No GTK type appears here.
#pragma once

#include "util/json.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The program's own pages are served from this scheme and host only.
inline constexpr std::string_view kPageScheme = "quorvane";
inline constexpr std::string_view kPageHost = "app";

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// A place and size in physical pixels (X root pixels), y from the top.
struct PixelRect {
    std::int32_t x = 0, y = 0;
    std::int32_t width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

enum class WindowKind {
    Normal,
    // Managed by the window manager, but off the task bar and pager, as a
    // tool strip is.
    Utility,
    // Not managed at all (override-redirect on X): no frame, no focus, never
    // moved by the window manager.
    Popup,
};

// Logical points, as the window's own toolkit counts them.
struct LogicalPoint {
    int x = 0, y = 0;
};

struct WindowOptions {
    std::string label;
    std::string page = "index.html";
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    Rgba background;
    bool visible = true;
    // Runs in the main frame before the page's own scripts.
    std::string start_script;
    // Shown once the page has loaded (the window starts hidden then).
    bool show_when_loaded = false;

    // A background with alpha below 255 makes the window and its page
    // see-through. Every window is without the system's frame.
    WindowKind kind = WindowKind::Normal;
    bool resizable = true;
    bool keep_above = false;
    // A window that is not focusable never takes the keyboard; one that does
    // not take focus when shown leaves the keyboard where it was.
    bool focusable = true;
    bool focus_when_shown = true;
    // Its top-left corner before it is first placed (logical points); the
    // system's choice when none.
    std::optional<LogicalPoint> position;
    // Clicks pass through to what lies below (an empty input shape).
    bool click_through = false;
    // Without a compositing manager a see-through background paints black:
    // such a window is then cut to the pixels its page paints (its bounding
    // shape follows the page). With a compositor it is left whole.
    bool shape_from_page = false;
    // Taken off the screen while the screen is pictured (see
    // set_capture_hiding), since X11 cannot leave a window out of a picture.
    bool hidden_from_capture = false;
};

// Answers one command call exactly once, from any thread.
class Responder {
public:
    virtual ~Responder() = default;
    virtual void resolve(json::value result) = 0;
    // Raw bytes for the page (the page receives them as a Uint8Array).
    virtual void resolve_bytes(std::string bytes) = 0;
    virtual void reject(std::string message) = 0;
};
using ResponderPtr = std::unique_ptr<Responder>;

// What a responder dropped without an answer rejects with.
inline constexpr std::string_view kNoCommandAnswerText = "The command did not answer";

// "Command {name} not found": a call of a command that nobody takes.
[[nodiscard]] inline std::string unknown_command_text(std::string_view name) {
    return "Command " + std::string(name) + " not found";
}

struct CommandCall {
    std::string name;
    // The named arguments; none when the page sent a raw byte body instead.
    std::optional<json::object> args;
    std::string window;  // the calling window's label
    ResponderPtr responder;
};

enum class WindowEventKind {
    DragEnter,
    DragOver,
    DragLeave,
    Drop,
    CloseRequested,
    Destroyed,
};

struct WindowEvent {
    std::string label;
    WindowEventKind kind;
    std::vector<std::filesystem::path> paths;  // for Drop
};

enum class CloseAnswer { Close, Keep };

enum class ActivationPolicy { Regular, Accessory };

// The in-app browser's panels: web views of outside pages laid over a
// window's page. A panel is no window: it has no bridge to the backend and
// gets no events; its handlers are called on the main thread.
enum class PanelLoad { Started, Finished };

struct PanelHandlers {
    // Every navigation of the panel; false stops it.
    std::function<bool(std::string_view address)> navigation;
    // The page asked for a new window; none is ever opened.
    std::function<void(std::string_view address)> new_window;
    std::function<void(PanelLoad load, std::string_view address)> load;
    // The page asked to close (window.close()); the panel stays.
    std::function<void()> close_requested;
};

struct PanelOptions {
    std::string label;
    std::string parent;   // the window whose page it lies over
    std::string address;  // the first address
    // The size its page is laid out at until it is first placed.
    int width = 1000;
    int height = 700;
    // Its own web data (cookies, storage), apart from the program's pages.
    std::filesystem::path data_folder;
    // Runs in the page's own world, main frame only, at document start.
    std::string start_script;
    bool focusable = true;
    PanelHandlers handlers;
};

// A panel's place in device pixels from the top-left of its window's content.
struct PanelPlace {
    std::int64_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PanelPlace&) const = default;
};

// How a window's logical pixels map onto the pixels panels are placed in.
struct WindowMetrics {
    double scale = 1;
    double x = 0;  // where its content area starts
    double y = 0;
};

enum class WindowChange { Moved, Resized, ScaleChanged, Destroyed };

// Where a panel script runs: beside the page, where the page's own scripts
// cannot reach its variables or functions, or in the page's own world.
enum class ScriptWorld { Own, Page };

struct FileDialogOptions {
    std::string title;
    bool folders = false;
    bool multiple = false;
    std::string parent_label;  // the window the dialog belongs to
};

class Shell {
public:
    using CommandHandler = std::function<bool(CommandCall&)>;  // false: not a command
    using WindowEventHandler = std::function<CloseAnswer(const WindowEvent&)>;
    using SetupHook = std::function<std::expected<void, std::string>()>;
    using ExitHook = std::function<void()>;
    using SecondLaunchHook = std::function<void()>;
    using QuitRequestHook = std::function<void()>;
    using NavigationPolicy = std::function<bool(std::string_view address)>;

    virtual ~Shell() = default;

    // Configuration, before run().
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_window_event_handler(WindowEventHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;
    virtual void set_exit_hook(ExitHook hook) = 0;
    // Installs the single-instance guard; a second launch calls the hook in
    // the running instance and ends the new process.
    virtual void set_single_instance(SecondLaunchHook hook) = 0;
    // Called on the main thread each time the system asks the program to end
    // (SIGTERM, SIGINT or SIGHUP: a logout, a session manager, a closed
    // terminal). Without a hook such a request ends the loop at once.
    virtual void set_quit_request_hook(QuitRequestHook hook) = 0;
    // Decides every navigation and new-window request of every window.
    virtual void set_navigation_policy(NavigationPolicy policy) = 0;
    virtual void set_web_data_folder(std::filesystem::path folder) = 0;

    // Runs the event loop on the calling (main) thread until quit(); returns
    // the exit code. The setup hook runs from within the loop; its failure
    // ends the loop with code 1 after printing the error.
    virtual int run() = 0;
    virtual void quit(int code = 0) = 0;
    // Ends the loop and starts the program anew once the exit hook has run.
    // False when the loop has already ended.
    virtual bool request_restart() = 0;

    // Runs `task` on the main thread, from any thread.
    virtual void post_to_main(std::function<void()> task) = 0;

    virtual void set_activation_policy(ActivationPolicy policy) = 0;

    // Windows; main thread only.
    [[nodiscard]] virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
    virtual bool has_window(std::string_view label) const = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> minimize_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> is_maximized(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_maximized(std::string_view label, bool on) = 0;
    // Asks to close: goes through the window-event handler like the user's close.
    [[nodiscard]] virtual std::expected<void, std::string> request_close(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> destroy_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_zoom(std::string_view label, double factor) = 0;

    // Events to the pages, from any thread. A window that is gone is skipped.
    virtual void emit(std::string_view event, const json::value& payload) = 0;
    virtual void emit_to(std::string_view label, std::string_view event, const json::value& payload) = 0;

    // Modal file dialog; `done` gets the chosen paths (empty when cancelled),
    // called on the main thread.
    virtual void pick_files(const FileDialogOptions& options,
                            std::function<void(std::vector<std::filesystem::path>)> done) = 0;

    // Hands an http or https address to the user's default browser; main
    // thread. Fails with the opener's own text when no browser could be started.
    [[nodiscard]] virtual std::expected<void, std::string> open_in_browser(std::string_view address) = 0;

    // Follows a window's moves, resizes, scale changes and end; main thread.
    [[nodiscard]] virtual std::expected<void, std::string> watch_window(
        std::string_view label, std::function<void(WindowChange)> watcher) = 0;
    [[nodiscard]] virtual std::expected<WindowMetrics, std::string> window_metrics(std::string_view label) const = 0;

    // Panels; main thread only. A new panel is hidden until it is placed.
    [[nodiscard]] virtual std::expected<void, std::string> create_panel(PanelOptions options) = 0;
    virtual bool has_panel(std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> navigate_panel(std::string_view label,
                                                                          std::string_view address) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> reload_panel(std::string_view label) = 0;
    // Shows the panel at `place`, or hides it (keeping its page) for none.
    [[nodiscard]] virtual std::expected<void, std::string> place_panel(std::string_view label,
                                                                       std::optional<PanelPlace> place) = 0;
    [[nodiscard]] virtual std::expected<bool, std::string> panel_visible(std::string_view label) const = 0;
    // The address on show; none before the first one.
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> panel_address(
        std::string_view label) const = 0;
    [[nodiscard]] virtual std::expected<void, std::string> destroy_panel(std::string_view label) = 0;
    // Runs a script (an expression) in the panel's main frame; `done` gets its
    // value as JSON text, empty when it gave none, or the web view's error,
    // on the main thread. Refusals come at once through `done` too.
    using PanelScriptDone = std::function<void(std::expected<std::string, std::string>)>;
    virtual void run_panel_script(std::string_view label, std::string script, ScriptWorld world,
                                  PanelScriptDone done) = 0;

    // Placing windows; main thread only. Every place and size here is in
    // physical pixels (X root pixels); the toolkit's own calls take them
    // divided by the window's scale, so on a scale of 2 an odd value lands
    // one pixel short.
    // Moves the outer top-left corner.
    [[nodiscard]] virtual std::expected<void, std::string> move_window(std::string_view label, std::int32_t x,
                                                                       std::int32_t y) = 0;
    // Sets the inner size (the page's area), physical pixels.
    [[nodiscard]] virtual std::expected<void, std::string> resize_window(std::string_view label, std::int32_t width,
                                                                         std::int32_t height) = 0;
    // The outer place and size, physical pixels.
    [[nodiscard]] virtual std::expected<PixelRect, std::string> window_frame(std::string_view label) const = 0;
    // Physical pixels per logical point (1 where it cannot be known).
    [[nodiscard]] virtual std::expected<double, std::string> window_scale(std::string_view label) const = 0;
    // The monitor the window is mostly on, physical pixels; none when the
    // system knows no monitor for it.
    [[nodiscard]] virtual std::expected<std::optional<PixelRect>, std::string> window_monitor(
        std::string_view label) const = 0;
    // The primary monitor (else the first one), physical pixels; none without
    // a display.
    [[nodiscard]] virtual std::optional<PixelRect> main_display() const = 0;
    // Takes the window off the screen (unmaps it), keeping its page and
    // place; show_window brings it back.
    [[nodiscard]] virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> set_click_through(std::string_view label, bool on) = 0;
    // The window shows only these rectangles (physical pixels from its
    // top-left; empty: nothing), or all of itself for none. Applied only
    // without a compositing manager, where see-through parts paint black.
    [[nodiscard]] virtual std::expected<void, std::string> set_window_shape(
        std::string_view label, std::optional<std::vector<PixelRect>> rectangles) = 0;
    // While on, the windows made `hidden_from_capture` are off the screen,
    // and one shown meanwhile comes back only when it goes off. True when
    // turning it on took a window off, so the screen needs a moment to
    // repaint what lay beneath.
    virtual bool set_capture_hiding(bool on) = 0;
    // Gives the keyboard back to the window that was active before one of
    // ours took it (the system's active-window record); does nothing when
    // none of ours has it or the one before is gone.
    virtual void give_back_keyboard() = 0;

#ifdef QUORVANE_TEST_BUILD
    // Test build only: runs `script` (a function body that may return a
    // promise) in a window's page; `done` gets its JSON result or the error,
    // on the main thread.
    using ScriptDone = std::function<void(std::expected<json::value, std::string>)>;
    virtual void evaluate_script(std::string_view label, std::string script, ScriptDone done) = 0;
    // Test build only: called for every emit, with the target label (empty
    // for all windows), the event name and its payload, from any thread.
    using EventObserver = std::function<void(std::string_view target, std::string_view event, const json::value& payload)>;
    virtual void set_event_observer(EventObserver observer) = 0;
#endif
};

}  // namespace qv
