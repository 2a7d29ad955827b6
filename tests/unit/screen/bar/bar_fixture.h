// The persona bar over a window layer of records, a clock the test moves,
// the real pane screen table (with panes of the test's own) and a store in
// a temporary folder.
#pragma once

#include "core/store.h"
#include "screen/bar/bar_state.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/talk_back.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::testing {

// A window exists exactly while it has a record in `windows`, so tests can read placement, showing
// and move counts straight from the records. Tests steer it through its public fields: `refuse`
// and `refuse_show` make calls fail, `readable` breaks `scale` and `frame`, and `window_scale`
// sets the pixels per point.
class FakeWindowLayer final : public PersonaWindowLayer {
public:
    struct Record {
        bool shown = false;
        std::optional<std::pair<std::int32_t, std::int32_t>> at;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
        // Counted as well as the last place, since a second move to the same place would not show
        // in `at`.
        int moves = 0;
    };

    bool exists(PersonaWindow window) override {
        std::lock_guard guard(lock);
        return windows.contains(window);
    }
    std::expected<void, std::string> make(PersonaWindow window) override {
        std::lock_guard guard(lock);
        // Fails before a record is added, so a refused window does not exist afterwards and `made`
        // does not count it.
        if (refuse) return std::unexpected(std::string("no display"));
        // Making a window again replaces its record, so its place, size, shown flag and move count
        // start over.
        windows[window] = Record{};
        ++made;
        return {};
    }
    void destroy(PersonaWindow window) override {
        std::lock_guard guard(lock);
        windows.erase(window);
    }
    std::expected<void, std::string> show(PersonaWindow window) override {
        std::lock_guard guard(lock);
        if (refuse_show) return std::unexpected(std::string("the window manager said no"));
        // `operator[]` adds a record when there is none, here and in `move` and `resize`, so a
        // call for a window that was not made leaves it existing.
        windows[window].shown = true;
        return {};
    }
    std::expected<double, std::string> scale(PersonaWindow) override {
        // Counted before the `readable` check, so failed reads count too; `frame` does the same.
        ++scale_reads;
        if (!readable) return std::unexpected(std::string("The window is gone"));
        return window_scale;
    }
    std::expected<WindowFrame, std::string> frame(PersonaWindow window) override {
        ++frame_reads;
        if (!readable) return std::unexpected(std::string("The window is gone"));
        std::lock_guard guard(lock);
        const Record& record = windows[window];
        // A window that was never moved reports its corner at 0, 0.
        const auto at = record.at.value_or(std::pair{0, 0});
        // The size comes from the bar's constants times `window_scale`, for either window, and not
        // from what `resize` recorded.
        return WindowFrame{.x = at.first, .y = at.second,
                           .width = static_cast<std::int32_t>(window_scale * kBarWidth),
                           .height = static_cast<std::int32_t>(window_scale * kBarHeight)};
    }
    std::expected<void, std::string> move(PersonaWindow window, std::int32_t x, std::int32_t y) override {
        std::lock_guard guard(lock);
        windows[window].at = std::pair{x, y};
        ++windows[window].moves;
        return {};
    }
    std::expected<void, std::string> resize(PersonaWindow window, std::uint32_t w, std::uint32_t h) override {
        std::lock_guard guard(lock);
        windows[window].size = std::pair{w, h};
        return {};
    }
    std::optional<BarScreenRect> main_monitor() override { return monitor; }
    std::optional<BarScreenRect> main_display() override { return display; }

    Record record(PersonaWindow window) {
        std::lock_guard guard(lock);
        // Returns a copy, and `at` throws for a window that does not exist instead of adding it.
        return windows.at(window);
    }

    std::mutex lock;
    std::map<PersonaWindow, Record> windows;
    int made = 0;
    bool refuse = false;
    bool refuse_show = false;
    bool readable = true;
    // Atomic because they are raised without holding `lock`.
    std::atomic<int> scale_reads = 0, frame_reads = 0;
    double window_scale = 1;
    std::optional<BarScreenRect> monitor;
    std::optional<BarScreenRect> display;
};

struct Sent {
    // Owned strings, because `emit` gets views that need not outlive the call.
    std::string window;
    std::string event;
    json::value payload;
};

class BarTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The bar goes while the windows, store and locks it was given are still there, and before
        // its panes leave the table.
        bar.reset();
        for (const auto& p : panes) remove_pane_screen(p);
    }

    // The bar, made on first use with what the test set up before.
    PersonaBar& the_bar() {
        // Whatever a test sets in `windows`, `talk` or `test_run` has to be in place before this
        // first call, or be followed by `new_bar()`.
        if (!bar)
            bar = std::make_unique<PersonaBar>(BarSetup{
                .windows = windows,
                .emit =
                    [this](std::string_view window, std::string_view event, const json::value& payload) {
                        std::lock_guard guard(sent_lock);
                        sent.push_back({std::string(window), std::string(event), payload});
                    },
                .store = store,
                .talk = talk,
                .test_run = test_run,
                .later =
                    [this](std::chrono::milliseconds delay, std::function<void()> job) {
                        std::lock_guard guard(jobs_lock);
                        // The delay becomes a due time on the test's clock: a job asked for at 0
                        // with 6000 ms is still waiting at 5999 and runs at 6000.
                        jobs.push_back({now + delay, std::move(job)});
                    },
                .stop_listening = [this] { ++listening_stops; },
            });
        return *bar;
    }

    // A new bar over the same windows and store, as after a restart; its old jobs are dropped.
    void new_bar() {
        {
            // Queued jobs may refer to the old bar, so they must not run once it is gone. The
            // clock, the sent events and the pane table carry over.
            std::lock_guard guard(jobs_lock);
            jobs.clear();
        }
        bar.reset();
    }

    // Moves the clock and runs every job that is due, in the order they were asked for.
    void run_jobs(std::chrono::milliseconds forward = std::chrono::milliseconds(0)) {
        // The clock jumps in one step, so a job queued by a running job counts its delay from the
        // new time.
        now += forward;
        // The search starts again from the front after each job, so jobs that were added meanwhile
        // and are already due run in this call too.
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard guard(jobs_lock);
                auto due = std::find_if(jobs.begin(), jobs.end(), [this](const auto& j) { return j.first <= now; });
                if (due == jobs.end()) return;
                // Moved out and erased first, so the job can run with the lock free. It may ask
                // for another job, which takes `jobs_lock` again and would deadlock.
                job = std::move(due->second);
                jobs.erase(due);
            }
            job();
        }
    }

    std::string pane(std::string name) {
        // The pane table is shared by the tests of a process, so the test's name goes in front:
        // `pane("p")` gives "<test name>/p". `TearDown` removes the names kept here.
        name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
        panes.push_back(name);
        return name;
    }

    void set_screen(const std::string& p, bool on, ScreenMode mode) {
        (void)set_pane_screen(p, on, mode);
        // The table is changed first, so the bar finds the new switch and mode when it is told.
        the_bar().screen_changed(p);
    }

    std::vector<Sent> sent_of(std::string_view event) {
        std::lock_guard guard(sent_lock);
        std::vector<Sent> found;
        for (const auto& s : sent)
            if (s.event == event) found.push_back(s);
        return found;
    }
    json::value last(std::string_view event) {
        auto found = sent_of(event);
        // A null value stands for "never sent", so reading it as an object fails the test instead
        // of passing on an empty one.
        return found.empty() ? json::value() : found.back().payload;
    }
    json::object state() { return the_bar().state_json(); }

    // Declared before `store`, which opens in it; members go in reverse order, so the store is let
    // go before the folder.
    TempDir folder;
    StoreRef store = open_store(folder.path());
    std::shared_ptr<FakeWindowLayer> windows = std::make_shared<FakeWindowLayer>();
    // Null unless a test sets it, so by default the bar runs without talk back.
    std::shared_ptr<TalkState> talk;
    bool test_run = true;
    std::chrono::milliseconds now{0};
    std::mutex jobs_lock;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> jobs;
    std::mutex sent_lock;
    std::vector<Sent> sent;
    int listening_stops = 0;
    std::vector<std::string> panes;
    std::unique_ptr<PersonaBar> bar;
};

}  // namespace qv::testing
