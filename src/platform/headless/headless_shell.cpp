/*
 * Stands in for a desktop shell in memory: windows and panels are map entries keyed by label, and
 * calls change them or append to logs that a test reads back as copies. Main-thread work goes
 * through a queue: post_to_main adds tasks, and run or run_until takes them off one at a time on
 * the caller's thread. One non-recursive mutex guards the maps, logs, queue and one-shot failures,
 * so window watchers, panel handlers and posted tasks are called after it is released. Hooks and
 * handlers are set without the mutex and belong in place before other threads use the shell.
 */
#include "platform/headless/headless_shell.h"

#include <cstdio>

namespace qv {

namespace {

// Returns the unexpected itself, so one line serves methods whose success type is void, bool,
// double or a rectangle.
std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("There is no window " + std::string(label));
}

}  // namespace

HeadlessShell::HeadlessShell() = default;

void HeadlessShell::set_command_handler(CommandHandler handler) { m_commands = std::move(handler); }
void HeadlessShell::set_window_event_handler(WindowEventHandler handler) { m_window_events = std::move(handler); }
void HeadlessShell::set_setup_hook(SetupHook hook) { m_setup = std::move(hook); }
void HeadlessShell::set_exit_hook(ExitHook hook) { m_exit = std::move(hook); }
// The hook is dropped, so a second launch is never reported here.
void HeadlessShell::set_single_instance(SecondLaunchHook) {}
void HeadlessShell::set_quit_request_hook(QuitRequestHook hook) { m_quit_request = std::move(hook); }
// Kept for reading back through navigation_policy(); page_navigates does not consult it and asks
// the panel's own navigation handler instead.
void HeadlessShell::set_navigation_policy(NavigationPolicy policy) { m_navigation = std::move(policy); }
void HeadlessShell::set_web_data_folder(std::filesystem::path) {}

// With a hook set, ending is left to the hook; without one the loop ends with code 0.
void HeadlessShell::request_quit() {
    if (m_quit_request) m_quit_request();
    else quit(0);
}

bool HeadlessShell::quit_called() const { return m_quit.load(); }

// Having no hook counts as success, so run goes straight on to its loop.
std::expected<void, std::string> HeadlessShell::run_setup() {
    if (!m_setup) return {};
    return m_setup();
}

// A failed setup returns 1 without entering the loop or calling the exit hook. Otherwise tasks run
// until quit has been called, and the result is the code given to quit.
int HeadlessShell::run() {
    if (auto setup = run_setup(); !setup) {
        std::fprintf(stderr, "%s\n", setup.error().c_str());
        return 1;
    }
    while (!m_quit) run_posted_for(std::chrono::milliseconds(50));
    // Tasks still queued now, or posted by the hook, are not run by this method.
    if (m_exit) m_exit();
    return m_code;
}

// Does not signal the queue: run notices the flag after its current task or at the end of its wait
// of at most 50 ms.
void HeadlessShell::quit(int code) {
    m_quit = true;
    m_code = code;
}

// Records the wish and reports success; the loop goes on until quit is called.
bool HeadlessShell::request_restart() {
    std::lock_guard guard(m_lock);
    m_restart = true;
    return true;
}

void HeadlessShell::post_to_main(std::function<void()> task) {
    {
        std::lock_guard guard(m_lock);
        m_posted.push_back(std::move(task));
    }
    // Notified after the inner scope has released the mutex, so a woken waiter does not at once
    // block on it.
    m_posted_ready.notify_all();
}

void HeadlessShell::set_activation_policy(ActivationPolicy policy) { m_policy = policy; }

std::expected<void, std::string> HeadlessShell::create_window(const WindowOptions& options) {
    std::lock_guard guard(m_lock);
    // Used once: the explicit reset is needed because a moved-from optional still holds a value
    // and would fail the next call too. The label is not looked at first, so a duplicate also uses
    // the failure up.
    if (m_fail_next_window) {
        std::string reason = std::move(*m_fail_next_window);
        m_fail_next_window.reset();
        return std::unexpected(std::move(reason));
    }
    if (m_windows.contains(options.label)) return std::unexpected("a window labelled " + options.label + " exists already");
    // A scale preset by set_window_scale applies from the start. At scale 1.5 a logical position
    // of (100, 50) becomes a frame at pixel (150, 75), and a width of 301 becomes 451, since the
    // casts drop the fraction.
    const auto preset = m_scales.find(options.label);
    const double scale = preset == m_scales.end() ? 1.0 : preset->second;
    const LogicalPoint at = options.position.value_or(LogicalPoint{});
    const bool shown = options.visible;
    // Focus at creation needs all three: shown, focusable and focus_when_shown.
    m_windows[options.label] = Window{.options = options,
                                      .visible = shown,
                                      .focused = shown && options.focusable && options.focus_when_shown,
                                      .frame = PixelRect{static_cast<std::int32_t>(at.x * scale),
                                                         static_cast<std::int32_t>(at.y * scale),
                                                         static_cast<std::int32_t>(options.width * scale),
                                                         static_cast<std::int32_t>(options.height * scale)},
                                      .scale = scale,
                                      .click_through = options.click_through};
    m_window_calls.push_back("create_window " + options.label);
    return {};
}

bool HeadlessShell::has_window(std::string_view label) const {
    std::lock_guard guard(m_lock);
    // The map compares with std::less<>, so a string_view is looked up without building a string.
    return m_windows.find(label) != m_windows.end();
}

std::vector<std::string> HeadlessShell::window_labels() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> labels;
    // The labels come out in sorted order, as std::map keeps its keys, not in order of creation.
    for (const auto& [label, window] : m_windows) labels.push_back(label);
    return labels;
}

// The shared frame of the simple window calls: lock, find the label, run the body on `w`, or
// answer no_window. The body is pasted in as one macro argument, so a comma in it must stand
// inside parentheses.
#define QV_HEADLESS_WINDOW_OP(name, body)                                            \
    std::expected<void, std::string> HeadlessShell::name(std::string_view label) {   \
        std::lock_guard guard(m_lock);                                               \
        auto found = m_windows.find(label);                                          \
        if (found == m_windows.end()) return no_window(label);                       \
        Window& w = found->second;                                                   \
        body;                                                                        \
        return {};                                                                   \
    }
// Showing keeps a focus the window already has and otherwise gives it only when both options
// allow; hiding clears it. focus_window on a window that is not focusable succeeds but leaves it
// unfocused. Focusing and minimizing write no line to the call log.
QV_HEADLESS_WINDOW_OP(show_window, w.visible = true; w.focused = w.focused || (w.options.focusable && w.options.focus_when_shown);
                      m_window_calls.push_back("show_window " + std::string(label)))
QV_HEADLESS_WINDOW_OP(hide_window, w.visible = false; w.focused = false;
                      m_window_calls.push_back("hide_window " + std::string(label)))
QV_HEADLESS_WINDOW_OP(focus_window, w.focused = w.options.focusable)
QV_HEADLESS_WINDOW_OP(unminimize_window, w.minimized = false)
QV_HEADLESS_WINDOW_OP(minimize_window, w.minimized = true)
#undef QV_HEADLESS_WINDOW_OP

std::expected<bool, std::string> HeadlessShell::is_maximized(std::string_view label) const {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    return found->second.maximized;
}

std::expected<void, std::string> HeadlessShell::set_maximized(std::string_view label, bool on) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    found->second.maximized = on;
    return {};
}

// Lets the window-event handler decide. A refusal is still a success: the window stays and no
// error is returned. The mutex is not held across the steps, because has_window and destroy_window
// take it themselves and the handler may call the shell. A handler that destroys the window and
// still answers Close makes destroy_window report a missing window.
std::expected<void, std::string> HeadlessShell::request_close(std::string_view label) {
    if (!has_window(label)) return no_window(label);
    if (send_window_event(WindowEvent{.label = std::string(label), .kind = WindowEventKind::CloseRequested}) ==
        CloseAnswer::Close)
        return destroy_window(label);
    return {};
}

// Removes the record first and reports afterwards, watchers before the window-event handler, so
// both find the window already gone when they ask. A preset scale and metrics stay stored for the
// label and apply to a later window of that name.
std::expected<void, std::string> HeadlessShell::destroy_window(std::string_view label) {
    std::vector<std::function<void(WindowChange)>> watchers;
    {
        std::lock_guard guard(m_lock);
        auto found = m_windows.find(label);
        if (found == m_windows.end()) return no_window(label);
        m_windows.erase(found);
        m_window_calls.push_back("destroy_window " + std::string(label));
        if (auto watched = m_watchers.find(label); watched != m_watchers.end()) {
            // Moved out and erased with the window, so a new window under the same label starts
            // without the old watchers.
            watchers = std::move(watched->second);
            m_watchers.erase(watched);
        }
    }
    // Called without the mutex, so a watcher may use the shell, even to create the window again.
    for (auto& watcher : watchers) watcher(WindowChange::Destroyed);
    send_window_event(WindowEvent{.label = std::string(label), .kind = WindowEventKind::Destroyed});
    return {};
}

std::expected<void, std::string> HeadlessShell::set_zoom(std::string_view label, double factor) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    found->second.zoom = factor;
    return {};
}

void HeadlessShell::emit(std::string_view event, const json::value& payload) {
    std::lock_guard guard(m_lock);
    m_emitted.push_back(Emitted{{}, std::string(event), payload});
#ifdef QUORVANE_TEST_BUILD
    // Runs while the mutex is held, so the observer must not call a method of this shell that
    // locks it.
    if (m_observer) m_observer({}, event, payload);
#endif
}

void HeadlessShell::emit_to(std::string_view label, std::string_view event, const json::value& payload) {
    std::lock_guard guard(m_lock);
    // The label is not checked: an event sent to a window that does not exist is recorded as well.
    m_emitted.push_back(Emitted{std::string(label), std::string(event), payload});
#ifdef QUORVANE_TEST_BUILD
    if (m_observer) m_observer(label, event, payload);
#endif
}

// The options are ignored. The answer is posted rather than given inside the call, so `done` runs
// once the loop is driven.
void HeadlessShell::pick_files(const FileDialogOptions&, std::function<void(std::vector<std::filesystem::path>)> done) {
    std::vector<std::filesystem::path> paths;
    {
        std::lock_guard guard(m_lock);
        // Leaves an empty list behind: the prepared paths answer one dialog, and the next gets
        // none unless new ones are set.
        paths = std::exchange(m_next_dialog, {});
    }
    post_to_main([done = std::move(done), paths = std::move(paths)] { done(paths); });
}

std::expected<void, std::string> HeadlessShell::open_in_browser(std::string_view address) {
    std::lock_guard guard(m_lock);
    // Taken before the address is recorded, so a failed call leaves no trace in opened_in_browser.
    if (auto reason = std::exchange(m_fail_next_browser, std::nullopt)) return std::unexpected(std::move(*reason));
    m_browser.emplace_back(address);
    return {};
}

static std::unexpected<std::string> no_panel(std::string_view label) {
    return std::unexpected("There is no panel " + std::string(label));
}

std::expected<void, std::string> HeadlessShell::watch_window(std::string_view label,
                                                             std::function<void(WindowChange)> watcher) {
    std::lock_guard guard(m_lock);
    if (m_windows.find(label) == m_windows.end()) return no_window(label);
    // Watchers add up under a label and are called in the order they were added.
    m_watchers[std::string(label)].push_back(std::move(watcher));
    return {};
}

std::expected<WindowMetrics, std::string> HeadlessShell::window_metrics(std::string_view label) const {
    std::lock_guard guard(m_lock);
    if (m_windows.find(label) == m_windows.end()) return no_window(label);
    auto found = m_metrics.find(label);
    // Without metrics set for the label the answer is a default WindowMetrics, not an error.
    // Metrics set before the window exists wait here until it does.
    return found == m_metrics.end() ? WindowMetrics{} : found->second;
}

std::expected<void, std::string> HeadlessShell::create_panel(PanelOptions options) {
    // Copied before `options` is moved into the map, because the navigation below still needs
    // both.
    std::string label = options.label, address = options.address;
    {
        std::lock_guard guard(m_lock);
        // The exchange empties the member and hands back the old reason. This comes before the
        // parent and duplicate checks, so a call that would fail anyway uses it up too.
        if (m_fail_next_panel) return std::unexpected(*std::exchange(m_fail_next_panel, std::nullopt));
        if (m_windows.find(options.parent) == m_windows.end()) return no_window(options.parent);
        if (m_panels.contains(label)) return std::unexpected("a panel labelled " + label + " exists already");
        m_panels[label] = Panel{.options = std::move(options)};
    }
    // Needs the mutex free, since navigation locks it again and calls the panel's handler. If the
    // handler refuses the address, creation still succeeds and the panel exists without an
    // address.
    return navigate_panel(label, address);
}

bool HeadlessShell::has_panel(std::string_view label) const {
    std::lock_guard guard(m_lock);
    return m_panels.find(label) != m_panels.end();
}

// Success means that the panel exists, not that the address was accepted: a refusal by the
// navigation handler shows in panel_address, which keeps its former value.
std::expected<void, std::string> HeadlessShell::navigate_panel(std::string_view label, std::string_view address) {
    if (!has_panel(label)) return no_panel(label);
    page_navigates(label, address);
    return {};
}

// Works in three steps: copy the handlers under the mutex, ask the navigation handler without it,
// then lock again to record the address. False means there is no such panel or the handler
// refused; a panel without that handler accepts every address.
bool HeadlessShell::page_navigates(std::string_view label, std::string_view address) {
    PanelHandlers handlers;
    {
        std::lock_guard guard(m_lock);
        auto found = m_panels.find(label);
        if (found == m_panels.end()) return false;
        handlers = found->second.options.handlers;
    }
    if (handlers.navigation && !handlers.navigation(address)) return false;
    bool loads = false;
    {
        std::lock_guard guard(m_lock);
        // Looked up afresh, because the handler ran unlocked and may have destroyed the panel,
        // which would leave the earlier iterator dangling.
        auto found = m_panels.find(label);
        if (found == m_panels.end()) return false;
        found->second.address = std::string(address);
        found->second.opened.emplace_back(address);
        loads = m_panel_loads;
    }
    // Posted, so Started and then Finished arrive after this call has returned. The tasks own
    // copies of both strings, since the views may be gone by then. If the panel is destroyed in
    // between, page_load finds no handler to call.
    if (loads)
        for (PanelLoad load : {PanelLoad::Started, PanelLoad::Finished})
            post_to_main([this, label = std::string(label), load, address = std::string(address)] {
                page_load(label, load, address);
            });
    return true;
}

std::expected<void, std::string> HeadlessShell::reload_panel(std::string_view label) {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return no_panel(label);
    // Just counted: a reload neither asks the navigation handler nor posts load events.
    ++found->second.reloads;
    return {};
}

std::expected<void, std::string> HeadlessShell::place_panel(std::string_view label, std::optional<PanelPlace> place) {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return no_panel(label);
    found->second.place = place;
    return {};
}

std::expected<bool, std::string> HeadlessShell::panel_visible(std::string_view label) const {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return no_panel(label);
    // Visibility is not stored on its own: a panel counts as visible exactly while it has a place,
    // so a new one is hidden until place_panel gives it one.
    return found->second.place.has_value();
}

std::expected<std::optional<std::string>, std::string> HeadlessShell::panel_address(std::string_view label) const {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return no_panel(label);
    // An empty optional inside a success means the panel exists but no navigation has been
    // accepted yet.
    return found->second.address;
}

std::expected<void, std::string> HeadlessShell::destroy_panel(std::string_view label) {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return no_panel(label);
    m_panels.erase(found);
    return {};
}

void HeadlessShell::run_panel_script(std::string_view label, std::string script, ScriptWorld world,
                                     PanelScriptDone done) {
    // The answer unless something better turns up: an unknown panel replaces it with no_panel, a
    // matching table entry with its own result.
    std::expected<std::string, std::string> answer =
        std::unexpected(std::string("There is no page in a panel without a display"));
    PanelScriptAnswer found_answer;
    {
        std::lock_guard guard(m_lock);
        auto found = m_panels.find(label);
        if (found == m_panels.end()) {
            answer = no_panel(label);
        } else {
            // Recorded whether or not an entry matches, so a test can see scripts it gave no
            // answer for.
            found->second.scripts.push_back(script);
            // Searched in the order added, and the first key found in the script wins. With
            // "title" added before "document.title", a script containing "document.title" gets the
            // "title" entry, so longer keys must be added first.
            for (const auto& [key, entry] : m_script_answers)
                if (script.find(key) != std::string::npos) {
                    found_answer = entry;
                    break;
                }
        }
    }
    // Called on the caller's thread without the mutex, so the entry may use the shell. It is a
    // copy, which clearing the table meanwhile cannot destroy. Only the result is posted.
    if (found_answer) answer = found_answer(script, world);
    post_to_main([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessShell::answer_panel_scripts(std::string key, PanelScriptAnswer answer) {
    std::lock_guard guard(m_lock);
    // Appended, never replaced: a key added twice goes on being answered by its first entry until
    // the table is cleared.
    m_script_answers.emplace_back(std::move(key), std::move(answer));
}

void HeadlessShell::clear_panel_script_answers() {
    std::lock_guard guard(m_lock);
    m_script_answers.clear();
}

void HeadlessShell::set_panel_loads(bool automatic) {
    std::lock_guard guard(m_lock);
    // Read at each navigation, so loads already posted still run after switching off. While off, a
    // test reports loads itself through page_load.
    m_panel_loads = automatic;
}

void HeadlessShell::set_window_metrics(std::string label, WindowMetrics metrics) {
    std::lock_guard guard(m_lock);
    m_metrics[std::move(label)] = metrics;
}

void HeadlessShell::fail_next_panel(std::string reason) {
    std::lock_guard guard(m_lock);
    m_fail_next_panel = std::move(reason);
}

// Uses the copy panel() returns, so the handler runs without the mutex and may destroy its own
// panel. An unknown label does nothing.
void HeadlessShell::page_opens_window(std::string_view label, std::string_view address) {
    PanelHandlers handlers;
    if (auto found = panel(label)) handlers = found->options.handlers;
    if (handlers.new_window) handlers.new_window(address);
}

// Leaves the panel in place; whether it goes is up to the handler.
void HeadlessShell::page_closes(std::string_view label) {
    PanelHandlers handlers;
    if (auto found = panel(label)) handlers = found->options.handlers;
    if (handlers.close_requested) handlers.close_requested();
}

// Changes nothing in the panel's record: the address goes to the handler, while panel_address
// keeps that of the last accepted navigation.
void HeadlessShell::page_load(std::string_view label, PanelLoad load, std::string_view address) {
    PanelHandlers handlers;
    if (auto found = panel(label)) handlers = found->options.handlers;
    if (handlers.load) handlers.load(load, address);
}

void HeadlessShell::window_changes(std::string_view label, WindowChange change) {
    std::vector<std::function<void(WindowChange)>> watchers;
    {
        std::lock_guard guard(m_lock);
        // Copied, not moved as in destroy_window, because these watchers stay registered. One
        // added during the round is first called at the next change.
        if (auto found = m_watchers.find(label); found != m_watchers.end()) watchers = found->second;
    }
    for (auto& watcher : watchers) watcher(change);
}

std::optional<HeadlessShell::Panel> HeadlessShell::panel(std::string_view label) const {
    std::lock_guard guard(m_lock);
    auto found = m_panels.find(label);
    if (found == m_panels.end()) return std::nullopt;
    // A copy of the record at this moment; it does not follow later changes, so ask again after
    // each step.
    return found->second;
}

std::vector<std::string> HeadlessShell::panel_labels() const {
    std::lock_guard guard(m_lock);
    std::vector<std::string> labels;
    for (const auto& [label, panel] : m_panels) labels.push_back(label);
    return labels;
}

std::expected<void, std::string> HeadlessShell::move_window(std::string_view label, std::int32_t x, std::int32_t y) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    // Stored as physical pixels without applying the scale, unlike create_window, which converts
    // from logical units. Watchers are not told; a test reports the move through window_changes.
    found->second.frame.x = x;
    found->second.frame.y = y;
    m_window_calls.push_back("move_window " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
    return {};
}

std::expected<void, std::string> HeadlessShell::resize_window(std::string_view label, std::int32_t width,
                                                              std::int32_t height) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    found->second.frame.width = width;
    found->second.frame.height = height;
    m_window_calls.push_back("resize_window " + std::string(label) + " " + std::to_string(width) + " " +
                             std::to_string(height));
    return {};
}

std::expected<PixelRect, std::string> HeadlessShell::window_frame(std::string_view label) const {
    std::lock_guard guard(m_lock);
    // Checked before the label, so a query for an unknown window uses the failure up as well. The
    // member is mutable because this method is const.
    if (m_fail_next_query) return std::unexpected(*std::exchange(m_fail_next_query, std::nullopt));
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    return found->second.frame;
}

std::expected<double, std::string> HeadlessShell::window_scale(std::string_view label) const {
    std::lock_guard guard(m_lock);
    // Shares its one reason with window_frame: whichever is called first takes it.
    if (m_fail_next_query) return std::unexpected(*std::exchange(m_fail_next_query, std::nullopt));
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    return found->second.scale;
}

std::expected<std::optional<PixelRect>, std::string> HeadlessShell::window_monitor(std::string_view label) const {
    std::lock_guard guard(m_lock);
    if (m_windows.find(label) == m_windows.end()) return no_window(label);
    // The same monitor for every window; an empty optional in a success means no monitor, which
    // differs from the error for an unknown label.
    return m_monitor;
}

std::optional<PixelRect> HeadlessShell::main_display() const {
    std::lock_guard guard(m_lock);
    return m_main_display;
}

std::expected<void, std::string> HeadlessShell::set_click_through(std::string_view label, bool on) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    found->second.click_through = on;
    m_window_calls.push_back("set_click_through " + std::string(label) + (on ? " on" : " off"));
    return {};
}

std::expected<void, std::string> HeadlessShell::set_window_shape(std::string_view label,
                                                                 std::optional<std::vector<PixelRect>> rectangles) {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return no_window(label);
    std::string line = "set_window_shape " + std::string(label);
    // No list and an empty list are told apart: the first logs "whole", the second the bare label.
    // A rectangle at (0, 5), 40 wide and 20 high, adds " 0,5,40x20".
    if (!rectangles) line += " whole";
    else
        for (const PixelRect& r : *rectangles)
            line += " " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "x" +
                    std::to_string(r.height);
    // Moved only now, since the loop above still reads the rectangles.
    found->second.shape = std::move(rectangles);
    m_window_calls.push_back(std::move(line));
    return {};
}

// True when switching on found at least one visible window that is marked hidden_from_capture;
// switching off answers false. `visible` itself is left alone, so the window's own state survives
// the picture.
bool HeadlessShell::set_capture_hiding(bool on) {
    std::lock_guard guard(m_lock);
    m_capture_hiding = on;
    bool took_off = false;
    for (auto& [label, window] : m_windows) {
        if (!window.options.hidden_from_capture) continue;
        took_off = took_off || (on && window.visible);
        window.hidden_for_capture = on;
    }
    return took_off;
}

void HeadlessShell::give_back_keyboard() {
    std::lock_guard guard(m_lock);
    ++m_keyboard_given_back;
    // No window holds the keyboard afterwards, whichever had it before.
    for (auto& [label, window] : m_windows) window.focused = false;
    m_window_calls.emplace_back("give_back_keyboard");
}

std::vector<std::string> HeadlessShell::window_calls() const {
    std::lock_guard guard(m_lock);
    return m_window_calls;
}

void HeadlessShell::set_window_scale(std::string label, double scale) {
    std::lock_guard guard(m_lock);
    // Changes the scale alone: the frame keeps its physical pixels and is not recomputed.
    if (auto found = m_windows.find(label); found != m_windows.end()) found->second.scale = scale;
    // Kept for existing windows too, so one destroyed and created again gets the same scale. The
    // label is moved here, after the lookup has used it.
    m_scales[std::move(label)] = scale;
}

void HeadlessShell::set_window_monitor(std::optional<PixelRect> monitor) {
    std::lock_guard guard(m_lock);
    m_monitor = monitor;
}

void HeadlessShell::set_main_display(std::optional<PixelRect> display) {
    std::lock_guard guard(m_lock);
    m_main_display = display;
}

void HeadlessShell::fail_next_window_query(std::string reason) {
    std::lock_guard guard(m_lock);
    m_fail_next_query = std::move(reason);
}

int HeadlessShell::keyboard_given_back() const {
    std::lock_guard guard(m_lock);
    return m_keyboard_given_back;
}

#ifdef QUORVANE_TEST_BUILD
void HeadlessShell::evaluate_script(std::string_view, std::string, ScriptDone done) {
    // Answers inside the call, unlike run_panel_script, which posts its answer.
    done(std::unexpected(std::string("There are no pages without a display")));
}
void HeadlessShell::set_event_observer(EventObserver observer) { m_observer = std::move(observer); }
#endif

// Runs at most one task and returns true if it did; false means nothing was posted within the
// limit.
bool HeadlessShell::run_posted_for(std::chrono::milliseconds limit) {
    std::function<void()> task;
    {
        std::unique_lock guard(m_lock);
        // The condition is tested before waiting and after each wake-up, so a task queued earlier
        // is taken at once and a spurious wake-up does no harm.
        if (!m_posted_ready.wait_for(guard, limit, [&] { return !m_posted.empty(); })) return false;
        task = std::move(m_posted.front());
        m_posted.pop_front();
    }
    // Run with the mutex released, so the task may post more tasks or call the shell.
    task();
    return true;
}

// Asks `done` before the first wait, so a condition that already holds runs no task, and again
// after each task or wait. Tasks left over stay queued.
bool HeadlessShell::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        auto now = std::chrono::steady_clock::now();
        // Looked at between tasks, so a long task is not interrupted and can overrun the limit.
        if (now >= deadline) return false;
        // Waits in slices of at most 20 ms, because another thread may make `done` true without
        // posting anything. With 7 ms left the slice is at most 7 ms.
        run_posted_for(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                                std::chrono::milliseconds(20)));
    }
    return true;
}

void HeadlessShell::discard_posted() {
    // Declared outside the locked scope, so the tasks are destroyed after the mutex is free; what
    // they captured may call the shell from a destructor.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(m_lock);
        dropped.swap(m_posted);
    }
}

bool HeadlessShell::call(CommandCall& call) {
    // False also when no handler is set; otherwise the handler's own answer is passed on.
    if (!m_commands) return false;
    return m_commands(call);
}

CloseAnswer HeadlessShell::send_window_event(const WindowEvent& event) {
    // Having no handler counts as consent, so request_close then destroys the window.
    if (!m_window_events) return CloseAnswer::Close;
    return m_window_events(event);
}

void HeadlessShell::fail_next_window(std::string reason) {
    std::lock_guard guard(m_lock);
    // One reason is held at a time: a second call before the next create_window replaces the
    // first.
    m_fail_next_window = std::move(reason);
}

void HeadlessShell::fail_next_browser(std::string reason) {
    std::lock_guard guard(m_lock);
    m_fail_next_browser = std::move(reason);
}

void HeadlessShell::answer_next_dialog(std::vector<std::filesystem::path> paths) {
    std::lock_guard guard(m_lock);
    // Replaces paths that no dialog has taken yet.
    m_next_dialog = std::move(paths);
}

std::vector<HeadlessShell::Emitted> HeadlessShell::emitted() const {
    std::lock_guard guard(m_lock);
    return m_emitted;
}

std::vector<std::string> HeadlessShell::opened_in_browser() const {
    std::lock_guard guard(m_lock);
    return m_browser;
}

std::optional<HeadlessShell::Window> HeadlessShell::window(std::string_view label) const {
    std::lock_guard guard(m_lock);
    auto found = m_windows.find(label);
    if (found == m_windows.end()) return std::nullopt;
    return found->second;
}

ActivationPolicy HeadlessShell::activation_policy() const { return m_policy; }

bool HeadlessShell::restart_requested() const {
    std::lock_guard guard(m_lock);
    // Stays true once a restart was asked for; no method here resets it.
    return m_restart;
}

}  // namespace qv
