// The cover that takes the bar and overlay off the screen around a picture.
#include "app/capture_cover.h"

#include "platform/headless/headless_shell.h"
#include "platform/screen_capture.h"
#include "screen/bar/bar_state.h"
#include "util/scope_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(10);

struct CaptureCoverTest : testing::Test {
    HeadlessShell shell;

    void SetUp() override {
        ASSERT_TRUE(shell.create_window(WindowOptions{.label = "bar", .page = "bar.html", .hidden_from_capture = true}));
        ASSERT_TRUE(shell.show_window("bar"));
        install_capture_cover(shell);
    }
    void TearDown() override {
        set_capture_cover(nullptr);
        shell.discard_posted();
    }
    bool bar_off() const { return shell.window("bar")->hidden_for_capture; }
};

// One step each side waits for, failing loudly after kWaitLimit.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    void let_through() {
        {
            std::lock_guard hold(lock);
            open = true;
        }
        changed.notify_all();
    }
    bool wait() {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, kWaitLimit, [this] { return open; });
    }
};

TEST_F(CaptureCoverTest, a_grab_that_overlaps_another_keeps_the_bar_off_until_the_last_one_ends) {
    Gate second_in, first_out;
    std::atomic<bool> first_done = false, second_done = false, second_saw_bar = true, waits_held = true;
    std::thread second;
    std::thread first([&] {
        run_covered([&] {
            second = std::thread([&] {
                run_covered([&] {
                    second_in.let_through();
                    // The first grab has ended and put back what it took off.
                    if (!first_out.wait()) waits_held = false;
                    second_saw_bar = !bar_off();
                });
                second_done = true;
            });
            if (!second_in.wait()) waits_held = false;
        });
        first_done = true;
        first_out.let_through();
    });
    ASSERT_TRUE(shell.run_until([&] { return first_done && second_done; }, kWaitLimit));
    first.join();
    second.join();
    EXPECT_TRUE(waits_held);
    EXPECT_FALSE(second_saw_bar);
    EXPECT_FALSE(bar_off());
}

TEST_F(CaptureCoverTest, a_grab_on_the_main_thread_covers_at_once_and_a_throwing_grab_still_puts_back) {
    bool saw_off = false;
    run_covered([&] { saw_off = bar_off(); });
    EXPECT_TRUE(saw_off);
    EXPECT_FALSE(bar_off());

    EXPECT_THROW(run_covered([] { throw std::runtime_error("no picture"); }), std::runtime_error);
    EXPECT_FALSE(bar_off());
    // The depth came back to nothing: the next grab takes the bar off again.
    run_covered([&] { saw_off = bar_off(); });
    EXPECT_TRUE(saw_off);
}

TEST_F(CaptureCoverTest, a_grab_whose_main_thread_task_is_dropped_goes_on_and_ends_cleanly) {
    std::atomic<bool> grabbed = false, done = false;
    std::thread off_main([&] {
        run_covered([&] { grabbed = true; });
        done = true;
    });
    // The loop drops the tasks instead of running them: each wait ends, nothing throws.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        shell.discard_posted();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    off_main.join();
    EXPECT_TRUE(grabbed);
    EXPECT_FALSE(bar_off());
}

TEST_F(CaptureCoverTest, the_windows_leave_only_once_a_bar_being_placed_is_done) {
    auto bar = std::make_shared<PersonaBar>(BarSetup{});
    set_program_bar(bar);
    ScopeGuard unset([] { set_program_bar(nullptr); });
    auto placing = hold_persona_placement();
    ASSERT_TRUE(placing.owns_lock());

    // On the main thread, where no window work can run meanwhile, the grab goes at once.
    bool saw_off = false;
    run_covered([&] { saw_off = bar_off(); });
    EXPECT_TRUE(saw_off);

    std::atomic<bool> grabbed = false, done = false;
    std::thread off_main([&] {
        run_covered([&] { grabbed = true; });
        done = true;
    });
    // Any other thread waits for the placement before it takes the windows off.
    EXPECT_FALSE(shell.run_until([&] { return grabbed.load(); }, std::chrono::milliseconds(300)));
    EXPECT_FALSE(bar_off());
    placing.unlock();
    EXPECT_TRUE(shell.run_until([&] { return done.load(); }, kWaitLimit));
    off_main.join();
    EXPECT_TRUE(grabbed);
    EXPECT_FALSE(bar_off());
}

}  // namespace
}  // namespace qv
