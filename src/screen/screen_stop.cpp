/*
 * Spreads one Stop over all work on the screen and keeps track of whether there is such work. The
 * Escape watch and the bar both stop through stop_all_screen_work and then bring the bar up to
 * date. Runs are reached by a flag in their shared control, waiting cards by the counter's
 * listeners. Persona job marks and the panes' own state decide whether the Escape watch is wanted,
 * and a change in either is meant to be followed by screen_work_changed.
 */
#include "screen/screen_stop.h"

#include "screen/bar/bar_state.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_input.h"

#include <algorithm>
#include <atomic>

namespace qv {

namespace {

void cut_program_talk() {
    if (auto talk = program_talk_state()) cut_talk(*talk);
}

std::atomic<int> s_persona_jobs = 0;
std::mutex s_watch_lock;
// Weak, so the watch lives only as long as its owner keeps it; after that screen_work_changed
// finds nothing to wake.
std::weak_ptr<EscapeWatch> s_watch;

}  // namespace

void ScreenRuns::add(std::shared_ptr<RunControl> control) {
    std::scoped_lock guard(m_lock);
    m_runs.push_back(std::move(control));
}

void ScreenRuns::remove(const std::shared_ptr<RunControl>& control) {
    std::scoped_lock guard(m_lock);
    std::erase(m_runs, control);
}

void ScreenRuns::stop_all() {
    std::scoped_lock guard(m_lock);
    // Only sets the flag; the run takes itself off the list when it has ended.
    for (const auto& control : m_runs) control->stop = true;
}

bool ScreenRuns::pressing() {
    std::scoped_lock guard(m_lock);
    return std::ranges::any_of(m_runs, [](const auto& control) { return control->acting && !control->typing; });
}

std::size_t ScreenRuns::size() {
    std::scoped_lock guard(m_lock);
    return m_runs.size();
}

ScreenRuns& screen_runs() {
    static ScreenRuns runs;
    return runs;
}

std::uint64_t StopCount::value() {
    std::scoped_lock guard(m_lock);
    return m_value;
}

std::uint64_t StopCount::wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(m_lock);
    // A change made before the call returns at once. The value also comes back at the deadline, so
    // the caller compares it with what it had seen.
    m_changed.wait_until(guard, deadline, [&] { return m_value != seen; });
    return m_value;
}

void StopCount::raise() {
    std::vector<std::function<void()>> listeners;
    {
        std::scoped_lock guard(m_lock);
        ++m_value;
        // Callbacks are copied here and called after the lock is released, so one that calls
        // value() or forget() does not deadlock on this mutex. They already see the raised count.
        for (const auto& [id, callback] : m_listeners) listeners.push_back(callback);
    }
    m_changed.notify_all();
    for (const auto& callback : listeners) callback();
}

std::size_t StopCount::on_raise(std::function<void()> callback) {
    std::scoped_lock guard(m_lock);
    const std::size_t id = m_next_listener++;
    m_listeners.emplace(id, std::move(callback));
    return id;
}

void StopCount::forget(std::size_t id) {
    std::scoped_lock guard(m_lock);
    m_listeners.erase(id);
}

StopCount& screen_stop_count() {
    static StopCount count;
    return count;
}

void stop_all_screen_work() {
    cut_program_talk();
    screen_runs().stop_all();
    drive_panes_to_dry_run();
    screen_stop_count().raise();
}

PersonaJobMark::PersonaJobMark() {
    ++s_persona_jobs;
    // Follows the change of the count, so the woken watch sees the new number.
    screen_work_changed();
}

PersonaJobMark::~PersonaJobMark() {
    --s_persona_jobs;
    screen_work_changed();
}

void escape_twice_stop() {
    auto bar = program_bar();
    // Noted before the Stop, which takes panes out of Drive; comparing the two lists afterwards
    // shows whether there is a change to send.
    const std::vector<std::string> acting = bar ? bar->acting_panes() : std::vector<std::string>{};
    stop_all_screen_work();
    if (!bar) return;
    // As after a run: the chats hear of the panes that went back to Dry run.
    bar->recheck_switches();
    if (bar->acting_panes() != acting) bar->send_switches(acting);
}

bool screen_work_on() { return s_persona_jobs.load() > 0 || any_pane_acting(); }

std::shared_ptr<EscapeWatch> make_program_escape_watch() {
    auto platform = input_platform();
    if (screen_test_run() || !platform || platform->unavailable()) return nullptr;
    return std::make_shared<EscapeWatch>(EscapeWatchSetup{
        .wanted = [] { return screen_work_on(); },
        .escape_down = [platform]() -> std::expected<bool, std::string> {
            auto state = platform->read_keyboard_mouse();
            // A failed read is passed on as an error and not as a key that is up.
            if (!state) return std::unexpected(std::move(state.error()));
            return std::ranges::find(state->keys_down, "Escape") != state->keys_down.end();
        },
        .run_pressing = [] { return screen_runs().pressing(); },
        .on_pair = [] { escape_twice_stop(); },
    });
}

void set_program_escape_watch(const std::shared_ptr<EscapeWatch>& watch) {
    std::scoped_lock guard(s_watch_lock);
    s_watch = watch;
}

void screen_work_changed() {
    std::shared_ptr<EscapeWatch> watch;
    {
        std::scoped_lock guard(s_watch_lock);
        // Takes a strong reference under the lock and calls the watch outside it, so the watch
        // cannot end during the call and the lock is not held through it.
        watch = s_watch.lock();
    }
    if (watch) watch->changed();
}

void bar_stop() {
    stop_all_screen_work();
    if (auto bar = program_bar()) bar->stop();
}

void bar_screen_changed(std::string_view pane) {
    screen_work_changed();
    if (auto bar = program_bar()) return bar->screen_changed(pane);
    // Without the bar, talk-back still readies its voice for captions or speech.
    auto talk = program_talk_state();
    if (talk && talk_or_captions_on(*talk)) refresh_talk_voice(*talk);
}

void speak_unless_mic_busy(std::string_view pane, std::string_view text) {
    if (auto bar = program_bar()) return bar->speak_unless_mic_busy(pane, text);
    if (auto talk = program_talk_state()) speak_unless_chat_listens(talk, pane, text);
}

}  // namespace qv
