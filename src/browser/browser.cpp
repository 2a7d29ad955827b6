/*
 * Runs the browser panels of the chat panes: opens, places, navigates and closes them, and runs
 * scripts in them. Callers on any thread change the shared Browser record under its locks, then
 * hand the window work to the main thread as a posted task or an awaited call. open_browser_panel
 * makes or reuses a pane's panel, place_browser_panel lays it over the box in the page, and
 * close_browser_panel forgets the record before the panel is destroyed. The panel's handlers
 * report back through weak pointers, and their navigations pass check_navigation, which tells the
 * main window about sites that still need permission.
 */
#include "browser/browser.h"

#include "core/main_thread.h"
#include "util/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "util/text.h"

#include <cmath>
#include <cstdlib>
#include <vector>

namespace qv {

namespace {

constexpr std::size_t kLabelChars = 60;

// Runs at the start of a page and does nothing when its list already exists. The list holds the
// newest 20 entries, each cut to 300 characters. The page's own console.error is still called with
// its arguments, and the try blocks keep a failure in the recording from reaching the page. The
// error listener is registered for the capture phase because failed loads of images, scripts and
// styles do not bubble up to the window; such events have no message, so the text is made from the
// element's src or href.
constexpr std::string_view kErrorHook = R"JS((function () {
  if (window.__quorvaneErrors) return;
  window.__quorvaneErrors = [];
  var keep = function (text) {
    try {
      var list = window.__quorvaneErrors;
      if (!Array.isArray(list)) return;
      list.push(String(text).slice(0, 300));
      if (list.length > 20) list.shift();
    } catch (e) {}
  };
  var own = console.error;
  console.error = function () {
    try {
      keep(Array.prototype.map.call(arguments, function (a) { return a && a.stack ? a.stack : String(a); }).join(' '));
    } catch (e) {}
    return own.apply(console, arguments);
  };
  window.addEventListener('error', function (e) {
    var text = e.message;
    if (!text) {
      var t = e.target || {};
      text = 'A file did not load: ' + (t.src || t.href || '');
    }
    if (e.filename) text += ' at ' + e.filename + ':' + e.lineno;
    keep(text);
  }, true);
  window.addEventListener('unhandledrejection', function (e) {
    var r = e.reason;
    keep('Unhandled: ' + (r && r.message ? r.message : r));
  });
})();)JS";


// Halves away from zero, as the placement rounds.
std::int64_t round_half_out(double value) { return static_cast<std::int64_t>(std::round(value)); }

// Every change but the window's end places the panels anew, since their position is computed from
// the window's.
void browser_window_event(const std::weak_ptr<Browser>& weak, WindowChange change) {
    auto browser = weak.lock();
    if (!browser) return;
    if (change != WindowChange::Destroyed) return place_browser_panel(*browser);
    // The ids are copied out first: close_browser_panel takes panes_lock itself and erases from
    // the map, so calling it from inside the loop above would deadlock.
    std::vector<std::string> panes;
    {
        std::lock_guard guard(browser->panes_lock);
        for (const auto& [pane, record] : browser->panes) panes.push_back(pane);
    }
    for (const auto& pane : panes) close_browser_panel(*browser, pane);
}

void page_load_handler(const std::weak_ptr<Browser>& weak, const std::string& pane, PanelLoad load,
                       std::string_view address) {
    auto browser = weak.lock();
    if (!browser) return;
    // A load that comes after the pane was closed has nothing to tell.
    std::shared_ptr<PaneBrowser> record;
    {
        std::lock_guard guard(browser->panes_lock);
        auto found = browser->panes.find(pane);
        if (found == browser->panes.end()) return;
        record = found->second;
    }
    const bool loading = load == PanelLoad::Started;
    if (loading) {
        record->loading = true;
    } else {
        // Lowered before the count goes up, so a reader that sees the new count also finds loading
        // false, unless another load has begun since.
        record->loading = false;
        ++record->loads;
    }
    browser_event(*browser, json::object{{"pane", pane}, {"url", address}, {"loading", loading}});
}

// The handlers hold the browser weakly and the pane id by value, so a panel does not keep the
// Browser alive and each call has to lock it again.
PanelHandlers panel_handlers(const std::weak_ptr<Browser>& weak, const std::string& pane) {
    PanelHandlers handlers;
    handlers.navigation = [weak, pane](std::string_view address) {
        auto browser = weak.lock();
        // With the browser gone, every navigation is refused.
        return browser && check_navigation(*browser, pane, address);
    };
    handlers.new_window = [weak, pane](std::string_view address) {
        auto browser = weak.lock();
        if (!browser) return;
        // The panel is looked up before the check, because check_navigation can make a record and
        // report a blocked site, which is pointless for a pane without a panel.
        auto label = browser_webview(*browser, pane);
        if (!label || !check_navigation(*browser, pane, address)) return;
        (void)browser->app->shell().navigate_panel(*label, address);  // the page it came from stays shown
    };
    handlers.load = [weak, pane](PanelLoad load, std::string_view address) {
        page_load_handler(weak, pane, load, address);
    };
    // The panel stays; the page hears that its browser was asked to close.
    handlers.close_requested = [weak, pane] {
        if (auto browser = weak.lock()) browser_event(*browser, json::object{{"pane", pane}, {"closed", true}});
    };
    return handlers;
}

// Compares the record itself and not just the pane id: a pane closed and used again during a wait
// has a new record under the same id.
bool still_the_record(Browser& browser, std::string_view pane, const std::shared_ptr<PaneBrowser>& record) {
    std::lock_guard guard(browser.panes_lock);
    auto found = browser.panes.find(pane);
    return found != browser.panes.end() && found->second == record;
}

}  // namespace

std::shared_ptr<Browser> make_browser(AppContext& app, std::filesystem::path folder, std::shared_ptr<FilesState> files,
                                      StoreRef store) {
    auto browser = std::make_shared<Browser>();
    // Kept as a plain pointer, so the AppContext has to outlive the Browser.
    browser->app = &app;
    browser->folder = std::move(folder);
    browser->files = std::move(files);
    browser->store = std::move(store);
    // The weak self-reference is what the window watch and the panel handlers capture; without it
    // their lock() would fail and they would do nothing.
    browser->me = browser;
    return browser;
}

std::shared_ptr<PaneBrowser> pane_entry(Browser& browser, std::string_view pane) {
    // Search and insertion share one lock, so two first callers get the same record. The returned
    // pointer stays valid after the pane is closed, but the map may no longer hold that record.
    std::lock_guard guard(browser.panes_lock);
    auto found = browser.panes.find(pane);
    if (found != browser.panes.end()) return found->second;
    auto record = std::make_shared<PaneBrowser>();
    browser.panes.emplace(std::string(pane), record);
    return record;
}

std::optional<std::string> browser_webview(Browser& browser, std::string_view pane) {
    std::shared_ptr<PaneBrowser> record;
    {
        std::lock_guard guard(browser.panes_lock);
        auto found = browser.panes.find(pane);
        if (found == browser.panes.end()) return std::nullopt;
        record = found->second;
    }
    // Taken after panes_lock is released; the shared pointer keeps the record alive in between.
    std::lock_guard guard(record->panel_lock);
    return record->panel;
}

// A pane "chat 7/a" gives "browser-chat7a". The shell knows a panel by this label alone, so pane
// ids have to differ within the characters kept here.
std::string panel_label(std::string_view pane) {
    std::string label = "browser-";
    std::size_t kept = 0;
    for (char c : pane) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) continue;
        // Compares the count before raising it, so 60 characters are kept and the 61st allowed one
        // ends the loop; skipped characters do not count.
        if (kept++ == kLabelChars) break;
        label.push_back(c);
    }
    return label;
}

namespace {

// Follows the main window's moves for the panels' places, once per browser.
asio::awaitable<void> watch_main_window_once(Browser& browser, Shell& shell) {
    // The exchange lets exactly one caller set up the watch. Others go on at once without waiting
    // for the outcome.
    if (browser.hooked.exchange(true)) co_return;
    auto watch = [&shell, weak = browser.me] {
        return shell.watch_window(kMainWindow, [weak](WindowChange change) { browser_window_event(weak, change); });
    };
    auto watching = co_await run_on_main(shell, watch);
    // A failed watch frees the flag, so that the next new panel tries again.
    if (!watching) browser.hooked = false;
}

// Makes the pane's panel `label` over the main window; a panel that another
// call made meanwhile is sent to the address instead.
asio::awaitable<std::expected<void, std::string>> make_browser_panel(Browser& browser, Shell& shell,
                                                                     const std::string& pane, const std::string& label,
                                                                     const std::string& href) {
    // In a test run the panel cannot take the focus, and place_browser_panel keeps it hidden.
    const bool test_run = browser.app->test_run();
    PanelOptions options{
        .label = label,
        .parent = std::string(kMainWindow),
        .address = href,
        .width = kPanelFirstWidth,
        .height = kPanelFirstHeight,
        .data_folder = browser.folder,
        .start_script = std::string(kErrorHook),
        .focusable = !test_run,
        .handlers = panel_handlers(browser.me, pane),
    };
    // The checks and the creation share one main-thread task, since the window or the panel may
    // have changed after the caller looked at the record.
    auto make = [&shell, &options, &href]() -> std::expected<void, std::string> {
        if (!shell.has_window(kMainWindow)) return std::unexpected(std::string("Quorvane's window is not open"));
        if (shell.has_panel(options.label)) return shell.navigate_panel(options.label, href);
        auto made = shell.create_panel(options);
        if (!made) return std::unexpected("The browser did not open: " + made.error());
        return {};
    };
    co_return co_await run_on_main(shell, make);
}

}  // namespace

// Reuses the pane's panel if the record has one, otherwise makes it, and gives back its label. The
// address rules are not applied in this function. The record can be removed during any of the
// waits, which is why it is held by shared pointer and looked up again after a panel is made.
asio::awaitable<std::expected<std::string, std::string>> open_browser_panel(Browser& browser, std::string pane,
                                                                            Url address) {
    Shell& shell = browser.app->shell();
    auto record = pane_entry(browser, pane);
    const std::string href = address.href();
    // Loading from the request on: a new panel's renderer can take longer
    // to start than a page to settle, and nothing may be read before it.
    record->loading = true;
    std::optional<std::string> existing;
    {
        // The label is copied so that the lock is not held across a co_await, where the coroutine
        // is suspended and may resume on another thread.
        std::lock_guard guard(record->panel_lock);
        existing = record->panel;
    }
    if (existing) {
        auto navigate = [&shell, &existing, &href] { return shell.navigate_panel(*existing, href); };
        auto navigated = co_await run_on_main(shell, navigate);
        if (!navigated) {
            // Without this the record would go on claiming a load that never began, as only a load
            // event lowers the flag otherwise.
            record->loading = false;
            co_return std::unexpected(std::move(navigated.error()));
        }
        co_return *existing;
    }

    co_await watch_main_window_once(browser, shell);
    const std::string label = panel_label(pane);
    auto making = make_browser_panel(browser, shell, pane, label, href);
    auto made = co_await std::move(making);
    if (!made) {
        record->loading = false;
        co_return std::unexpected(std::move(made.error()));
    }
    {
        // The label is stored before the record is checked below. A close that came earlier found
        // no label to destroy, and the check catches it; a close that comes later finds the label
        // and destroys the panel itself.
        std::lock_guard guard(record->panel_lock);
        record->panel = label;
    }
    // Closed while the panel was being made: nothing may keep it.
    if (!still_the_record(browser, pane, record)) {
        {
            std::lock_guard guard(record->panel_lock);
            record->panel.reset();
        }
        // A panel that is gone already needs no closing.
        shell.post_to_main([&shell, label] { (void)shell.destroy_panel(label); });
        co_return std::unexpected(std::string("The browser did not open: the chat's browser was closed"));
    }
    // The panel was made with a fixed first size; this moves it over its box, or hides it when
    // another pane is shown.
    place_browser_panel(browser);
    co_return label;
}

// Scales the box and adds the window's position. With the window at 100, 50 and a scale of 1.5, a
// box of 10, 20, 300, 200 lands at 115, 80 with a size of 450 by 300.
std::optional<PanelPlace> panel_geometry(const std::array<double, 4>& rect, const WindowMetrics& metrics) {
    const auto [x, y, width, height] = rect;
    // Rules out NaN and infinity and bounds the values before they are rounded to integers. A
    // value of exactly 100,000 still passes.
    for (double v : rect)
        if (!std::isfinite(v) || std::abs(v) > kFarthestPlace) return std::nullopt;
    // A side of exactly 20 already hides the panel. The limit is in logical pixels, before
    // scaling.
    if (!(width > kSmallestShownSide) || !(height > kSmallestShownSide)) return std::nullopt;
    const double s = metrics.scale;
    return PanelPlace{.x = round_half_out(metrics.x + x * s),
                      .y = round_half_out(metrics.y + y * s),
                      .width = round_half_out(width * s),
                      .height = round_half_out(height * s)};
}

// Copies what it needs under one lock at a time and posts a task that works on the copies alone,
// so the task never touches the Browser, which may be gone by then.
void place_browser_panel(Browser& browser) {
    std::optional<ShownPanel> shown;
    {
        std::lock_guard guard(browser.shown_lock);
        shown = browser.shown;
    }
    std::vector<std::pair<std::string, std::shared_ptr<PaneBrowser>>> records;
    {
        std::lock_guard guard(browser.panes_lock);
        for (const auto& [pane, record] : browser.panes) records.emplace_back(pane, record);
    }
    std::vector<std::pair<std::string, std::string>> panels;  // pane, label
    // Only panes with a finished panel take part; one still being made is placed at the end of
    // open_browser_panel.
    for (const auto& [pane, record] : records) {
        std::lock_guard guard(record->panel_lock);
        if (record->panel) panels.emplace_back(pane, *record->panel);
    }
    Shell& shell = browser.app->shell();
    const bool test_run = browser.app->test_run();
    shell.post_to_main([&shell, shown = std::move(shown), panels = std::move(panels), test_run] {
        const bool has_main = shell.has_window(kMainWindow);
        for (const auto& [pane, label] : panels) {
            // Left empty for every pane but the shown one, and an empty place hides the panel.
            std::optional<PanelPlace> place;
            if (shown && has_main && pane == shown->pane) {
                // Read when the task runs and not when it was posted, so the position is that of
                // the window at that moment.
                auto metrics = shell.window_metrics(kMainWindow);
                // Without the window's metrics the panel stays as it is.
                if (!metrics) continue;
                place = panel_geometry(shown->rect, *metrics);
            }
            // A test run never shows a panel.
            if (test_run) place.reset();
            (void)shell.place_panel(label, place);  // a panel closed meanwhile has no place to take
        }
    });
}

void close_browser_panel(Browser& browser, std::string_view pane) {
    std::shared_ptr<PaneBrowser> record;
    {
        // The record leaves the map before anything is stopped. An open still under way then finds
        // that its record is gone, and a later use of the pane starts with a fresh one.
        std::lock_guard guard(browser.panes_lock);
        auto found = browser.panes.find(pane);
        if (found == browser.panes.end()) return;
        record = std::move(found->second);
        browser.panes.erase(found);
    }
    std::optional<CancelToken> dev;
    std::optional<std::string> panel;
    {
        // Both locks are held together here, dev_task_lock first. Code that needs both has to keep
        // this order, or two threads could block each other.
        std::lock_guard dev_guard(record->dev_task_lock);
        dev = std::exchange(record->dev_task, std::nullopt);
        std::lock_guard panel_guard(record->panel_lock);
        panel = std::exchange(record->panel, std::nullopt);
    }
    // Cancelled after the locks are released, so nothing it sets off meets them held.
    if (dev) dev->cancel();
    if (!panel) return;
    Shell& shell = browser.app->shell();
    // A panel that is gone already needs no closing.
    shell.post_to_main([&shell, label = std::move(*panel)] { (void)shell.destroy_panel(label); });
}

// Each payload made in this file names its pane, and the other keys tell the kind: "url" with
// "loading", "closed", or "blocked" with "host".
void browser_event(Browser& browser, json::object payload) {
    browser.app->shell().emit_to(kMainWindow, "browser", payload);
}

AddressRule check_address(const Url& address, Browser& browser, std::string_view pane) {
    AddressRule rule = address_rule(address);
    // The stored list is read only when the rule asks for a site. A refusal is returned as it is,
    // so listing a host cannot lift it.
    if (auto* ask = std::get_if<AddressNeedsSite>(&rule); ask && site_allowed(*browser.store, pane, ask->host))
        return AddressOpen{};
    return rule;
}

bool check_navigation(Browser& browser, std::string_view pane, std::string_view address) {
    auto parsed = parse_url(address);
    if (!parsed) return false;
    AddressRule rule = check_address(*parsed, browser, pane);
    if (std::holds_alternative<AddressOpen>(rule)) return true;
    auto* ask = std::get_if<AddressNeedsSite>(&rule);
    if (!ask) return false;
    const std::string full(address);
    auto record = pane_entry(browser, pane);
    {
        std::lock_guard guard(record->blocked_lock);
        // Holds the latest blocked address only; a new one replaces it.
        record->blocked = full;
    }
    browser_event(browser, json::object{{"pane", pane}, {"blocked", full}, {"host", ask->host}});
    return false;
}

bool answer_site_card(Browser& browser, std::string_view id, CardAnswer answer) {
    std::optional<OneshotSender<bool>> sender;
    {
        std::lock_guard guard(browser.waits_lock);
        auto found = browser.waits.find(id);
        if (found == browser.waits.end()) return false;
        // Taken out of the map under the lock, so a card is answered once and a second answer
        // under the same id returns false.
        sender.emplace(std::move(found->second));
        browser.waits.erase(found);
    }
    // Sent after the lock is released, so the waiting side can take it at once. Any answer other
    // than Yes or All counts as no.
    sender->send(answer == CardAnswer::Yes || answer == CardAnswer::All);
    return true;
}

std::string output_tail(std::string_view raw) {
    // Only the last lines are read: a line feed never lies inside a UTF-8
    // character, so they decode as they would within the whole.
    std::size_t content_end = raw.size();
    // The final line feed ends the last line and does not start another; counted, it would cost
    // one line of the tail.
    if (content_end > 0 && raw[content_end - 1] == '\n') --content_end;
    // Walks back until the 60th line feed and stops just after it. With a limit of 2, "a\nb\nc\n"
    // would start at "b". Output with fewer lines is taken from its beginning.
    std::size_t start = content_end;
    for (std::size_t lines = 0; start > 0; --start)
        if (raw[start - 1] == '\n' && ++lines == kOutputTailLines) break;
    const std::string text = lossy_utf8(raw.substr(start));
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto newline = rest.find('\n');
        std::string_view line = rest.substr(0, newline);
        // Lines ending in CR LF lose the CR as well, so both line endings look the same in the
        // panel.
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    const std::size_t first = lines.size() > kOutputTailLines ? lines.size() - kOutputTailLines : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        // Line feeds go between lines only, so the result does not end in the one dropped above.
        if (i > first) out += '\n';
        out += lines[i];
    }
    return out;
}

std::string_view error_hook_script() { return kErrorHook; }

namespace {

// The web view's completion: only the first answer counts.
struct AnswerSlot {
    std::mutex lock;
    std::optional<OneshotSender<ScriptAnswer>> sender;
};

void deliver_script_answer(AnswerSlot& slot, ScriptAnswer answer) {
    std::optional<OneshotSender<ScriptAnswer>> sender;
    {
        std::lock_guard guard(slot.lock);
        // The sender is moved out under the lock and used after it, so a second call finds nothing
        // to send with.
        sender = std::exchange(slot.sender, std::nullopt);
    }
    if (sender) sender->send(std::move(answer));
}

}  // namespace

// Posts the script to the main thread and races its answer against a timer. Every outcome comes
// back as a ScriptAnswer, with the web view's own error as Refused.
asio::awaitable<ScriptAnswer> run_panel_script(Browser& browser, std::string label, std::string script,
                                               ScriptWorld world, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto [sender, receiver] = make_oneshot<ScriptAnswer>();
    // Held by shared pointer because the callback may come after this coroutine has returned.
    auto slot = std::make_shared<AnswerSlot>();
    slot->sender.emplace(std::move(sender));
    Shell& shell = browser.app->shell();
    shell.post_to_main([&shell, slot, label = std::move(label), script = std::move(script), world] {
        shell.run_panel_script(label, script, world, [slot](std::expected<std::string, std::string> result) {
            if (result) deliver_script_answer(*slot, ScriptAnswer{ScriptAnswer::End::Answered, std::move(*result)});
            else deliver_script_answer(*slot, ScriptAnswer{ScriptAnswer::End::Refused, std::move(result.error())});
        });
    });
    // Whichever side finishes first cancels the other: index 0 is the answer, index 1 the timer.
    // The time spent waiting for the main thread counts towards the limit.
    auto waited = co_await (receiver.receive() || sleep_for(limit));
    if (waited.index() == 1) {
        // A late answer goes nowhere.
        std::lock_guard guard(slot->lock);
        slot->sender.reset();
        co_return ScriptAnswer{ScriptAnswer::End::TimedOut, {}};
    }
    auto& answer = std::get<0>(waited);
    // The receiver ended without a value, which is reported apart from a timeout.
    if (!answer) co_return ScriptAnswer{ScriptAnswer::End::Closed, {}};
    co_return std::move(*answer);
}

}  // namespace qv
