// The one Stop of all screen work (Esc twice, the bar's Stop, a run that
// ended as stopped), the runs it stops and the counter that tells waiting
// screen cards that it happened. Both live from first use to the end.
//
// Lock order: the Stop holds at most one lock at a time: the runs list,
// then the pane screen table, then the counter's own.
#pragma once

#include "screen/action_runner.h"
#include "screen/input_watch.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace qv {

// The controls of the screen runs in Drive that are going on now.
class ScreenRuns {
public:
    void add(std::shared_ptr<RunControl> control);
    void remove(const std::shared_ptr<RunControl>& control);
    // Sets every listed run's `stop`.
    void stop_all();
    // A listed run presses keys of its own now (typing aside, which Esc twice may cut short).
    [[nodiscard]] bool pressing();
    [[nodiscard]] std::size_t size();

private:
    std::mutex m_lock;
    std::vector<std::shared_ptr<RunControl>> m_runs;
};

[[nodiscard]] ScreenRuns& screen_runs();

// A counter others can wait on; only the Stop raises it.
class StopCount {
public:
    [[nodiscard]] std::uint64_t value();
    // The value once it differs from `seen`, or the value at `deadline`.
    [[nodiscard]] std::uint64_t wait_change(std::uint64_t seen, std::chrono::steady_clock::time_point deadline);
    void raise();
    // Runs `callback` on the raising thread after each later raise, outside
    // the lock, until `forget` of the id it gives. A callback may still be
    // running when `forget` returns: keep it to cheap, self-contained work.
    std::size_t on_raise(std::function<void()> callback);
    void forget(std::size_t id);

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_value = 0;
    std::size_t m_next_listener = 1;
    std::map<std::size_t, std::function<void()>> m_listeners;
};

[[nodiscard]] StopCount& screen_stop_count();

// Cuts talk-back, stops every registered run, puts every pane in Drive back
// to Dry run and raises the counter. Safe from any thread; never blocks on
// the user.
void stop_all_screen_work();

// Marks a persona job as running for as long as the mark lives.
class PersonaJobMark {
public:
    PersonaJobMark();
    ~PersonaJobMark();
    PersonaJobMark(const PersonaJobMark&) = delete;
    PersonaJobMark& operator=(const PersonaJobMark&) = delete;
};

// Esc twice stops screen work whenever some chat is in Guide or Drive or a
// persona job runs, between steps and while a card waits too.
[[nodiscard]] bool screen_work_on();
// The program watch's Stop: the global Stop, then the chats are told of the
// panes it put back to Dry run.
void escape_twice_stop();

// The program's Escape watch over the real keyboard, which start-up makes
// and the end of the program shuts down; none in a test run or without a
// keyboard to read. `screen_work_changed` wakes it to look again.
[[nodiscard]] std::shared_ptr<EscapeWatch> make_program_escape_watch();
void set_program_escape_watch(const std::shared_ptr<EscapeWatch>& watch);
void screen_work_changed();

// The bar's Stop: the global Stop, then the bar's own panes back to Dry run.
void bar_stop();

// Tells the bar that a pane's switches changed.
void bar_screen_changed(std::string_view pane);

// Says `text` aloud for the pane unless the microphone is listening.
void speak_unless_mic_busy(std::string_view pane, std::string_view text);

}  // namespace qv
