// The in-app browser: one panel per chat pane, an outside page laid over
// the main window's Browser box, shared by the user and the chat's agent.
// `Browser` is the one shared record; each pane that used the browser has a
// `PaneBrowser`. Everything here may be called from any thread: window and
// web-view work goes to the main thread.
#pragma once

#include "browser/addresses.h"
#include "core/app_context.h"
#include "tools/card_answer.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct FilesState;

inline constexpr std::string_view kMainWindow = "main";
inline constexpr int kPanelFirstWidth = 1000;
inline constexpr int kPanelFirstHeight = 700;
// A Browser box this small or smaller shows no panel.
inline constexpr double kSmallestShownSide = 20;
// Placements past this many pixels hide the panel rather than overflow.
inline constexpr double kFarthestPlace = 100'000;
inline constexpr std::size_t kOutputTailLines = 60;

// Which pane's panel the page shows, and where: x, y, width, height in the
// main window's logical pixels from the top-left of its content.
struct ShownPanel {
    std::string pane;
    std::array<double, 4> rect{};
};

struct PaneBrowser {
    std::mutex panel_lock;
    std::optional<std::string> panel;  // the panel's label
    std::atomic<std::uint64_t> loads = 0;
    std::mutex blocked_lock;
    std::optional<std::string> blocked;
    std::mutex dev_task_lock;
    std::optional<CancelToken> dev_task;
    std::mutex out_lock;
    std::string out;
    std::atomic<bool> loading = false;
};

struct Browser {
    AppContext* app = nullptr;
    std::filesystem::path folder;  // <data>/browser, the panels' web data
    std::shared_ptr<FilesState> files;
    StoreRef store;
    std::weak_ptr<Browser> me;

    std::mutex panes_lock;
    std::map<std::string, std::shared_ptr<PaneBrowser>, std::less<>> panes;
    // Site cards waiting for the user, by card id.
    std::mutex waits_lock;
    std::map<std::string, OneshotSender<bool>, std::less<>> waits;
    std::mutex shown_lock;
    std::optional<ShownPanel> shown;
    std::atomic<std::uint64_t> steps = 0;
    std::atomic<bool> hooked = false;
};

[[nodiscard]] std::shared_ptr<Browser> make_browser(AppContext& app, std::filesystem::path folder,
                                                    std::shared_ptr<FilesState> files, StoreRef store);

// The pane's record, made empty on first use.
[[nodiscard]] std::shared_ptr<PaneBrowser> pane_entry(Browser& browser, std::string_view pane);
// The pane's panel label; none without a record or a panel. Makes no record.
[[nodiscard]] std::optional<std::string> browser_webview(Browser& browser, std::string_view pane);

// Opens the address in the pane's panel, making the panel when needed; the
// panel's label, or "Quorvane's window is not open", "The browser did not
// open: {}" or the web view's own error.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> open_browser_panel(Browser& browser,
                                                                                         std::string pane,
                                                                                         Url address);
// Shows the shown pane's panel over its box and hides every other one.
void place_browser_panel(Browser& browser);
// Closes the pane's panel, stops its dev server and forgets the pane.
void close_browser_panel(Browser& browser, std::string_view pane);
// The `browser` event to the main window.
void browser_event(Browser& browser, json::object payload);

// The agents' rule: the address rule, with the chat's allowed sites opening.
[[nodiscard]] AddressRule check_address(const Url& address, Browser& browser, std::string_view pane);
// The filter of a panel's navigations: true opens. A site the chat has not
// allowed is recorded as the pane's blocked address and reported to the page.
[[nodiscard]] bool check_navigation(Browser& browser, std::string_view pane, std::string_view address);

// The answer of `decide` on a waiting site card: yes for Yes and All.
// False when no site card waits under that id.
bool answer_site_card(Browser& browser, std::string_view id, CardAnswer answer);

// What running a script in a panel came to.
struct ScriptAnswer {
    enum class End { Answered, Refused, TimedOut, Closed } end = End::Closed;
    std::string text;  // the value's JSON text (empty for none), or the web view's error
};
// Runs `script` in the panel and waits at most `limit` for its answer.
[[nodiscard]] asio::awaitable<ScriptAnswer> run_panel_script(Browser& browser, std::string label, std::string script,
                                                             ScriptWorld world, std::chrono::milliseconds limit);

// "browser-" and the pane id's ASCII letters, digits and "-", at most 60 of them.
[[nodiscard]] std::string panel_label(std::string_view pane);
// Where a box of `rect` lies in the window's device pixels; none when the
// box is too small to show or too far out.
[[nodiscard]] std::optional<PanelPlace> panel_geometry(const std::array<double, 4>& rect,
                                                       const WindowMetrics& metrics);
// The last 60 lines of a dev server's output, as the panel shows them.
[[nodiscard]] std::string output_tail(std::string_view raw);
// Keeps a page's recent errors in window.__quorvaneErrors.
[[nodiscard]] std::string_view error_hook_script();

}  // namespace qv
