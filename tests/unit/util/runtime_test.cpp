/*
 * Checks the runtime that runs coroutines on strands and lanes, and the scope guard that cleans up
 * in them. Most tests start a task with start() and wait for it with finish(); others spawn tasks
 * and poll with eventually(). State that tasks touch from several threads is atomic or held under
 * a mutex. The shutdown tests first wait until the tasks are suspended, then destroy the runtime
 * and count the guards that ran.
 */
#include "util/runtime.h"

#include "util/cancel.h"
#include "util/scope_guard.h"

#include "support/strand_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using namespace asio::experimental::awaitable_operators;

// A wait that must lose every race it is in.
constexpr auto k_never = std::chrono::hours(1);

using testing::eventually;
using testing::finish;
using testing::k_deadline;
using testing::start;

using Strand = asio::strand<asio::io_context::executor_type>;

TEST(Runtime, run_blocking_hands_back_the_result_or_the_error_on_the_callers_strand) {
    Runtime runtime;
    finish(start(runtime, [&runtime]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // target gives null when the executor is of another type, so this also checks that start()
        // runs the task on a strand.
        const auto* strand = executor.target<Strand>();
        EXPECT_NE(strand, nullptr);
        auto on_the_pool = [&] { return runtime.blocking_pool().get_executor().running_in_this_thread(); };

        // The returned text tells where the callable ran, and the check after it tells where the
        // coroutine resumed.
        EXPECT_EQ(co_await runtime.run_blocking([&] { return on_the_pool() ? std::string("pooled") : std::string(); }), "pooled");
        EXPECT_TRUE(strand->running_in_this_thread());

        // The callable returns nothing here, so it reports through a captured local. The local
        // stays alive because the coroutine waits for the call.
        bool ran = false;
        co_await runtime.run_blocking([&] { ran = on_the_pool(); });
        EXPECT_TRUE(ran);
        EXPECT_TRUE(strand->running_in_this_thread());

        std::string error;
        try {
            // The exception is thrown on a pool thread and must come out of the co_await, where
            // the coroutine can catch it with its type kept.
            co_await runtime.run_blocking([]() -> int { throw std::runtime_error("the disk is gone"); });
        } catch (const std::runtime_error& thrown) {
            error = thrown.what();
        }
        EXPECT_EQ(error, "the disk is gone");
        EXPECT_TRUE(strand->running_in_this_thread());
    }));
}

TEST(Runtime, blocking_work_never_holds_a_worker_thread) {
    // Four blocking threads leave room for the three jobs, so only a held worker could keep the
    // release from running.
    Runtime runtime({.threads = 2, .blocking_threads = 4});
    // Three blocking jobs outnumber the two workers; the job that releases
    // them can only run if none of them holds a worker.
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::vector<std::future<bool>> jobs;
    for (int i = 0; i < 3; ++i) {
        jobs.push_back(start(runtime, [&runtime, released] {
            // The wait has a limit, so if the release never runs the job returns false and the
            // test fails instead of hanging.
            return runtime.run_blocking([released] { return released.wait_for(k_deadline) == std::future_status::ready; });
        }));
    }
    finish(start(runtime, [&release]() -> asio::awaitable<void> {
        release.set_value();
        co_return;
    }));
    for (auto& job : jobs) EXPECT_TRUE(finish(std::move(job)));
}

// The message is taken by value, so the coroutine frame owns it and it outlives the caller's
// string across the wait.
asio::awaitable<void> fail_with(std::string message) {
    co_await sleep_for({});
    throw std::runtime_error(message);
}

TEST(Runtime, spawn_reports_an_escaped_exception_under_the_tasks_name_and_goes_on) {
    // The lock and the map are declared before the runtime and so are destroyed after it; the
    // failure handler may use them as long as the runtime lives.
    std::mutex lock;
    std::map<std::string, std::string> failures;
    Runtime runtime({.on_task_failure = [&](std::string_view task, std::string_view error) {
        std::lock_guard guard(lock);
        failures.emplace(task, error);
    }});
    runtime.spawn("load chats", fail_with("the folder is gone"));
    // spawn also takes a callable that returns the coroutine, not just the coroutine itself. The
    // next task ends normally and must leave no entry.
    runtime.spawn("refresh models", [message = std::string("no network")] { return fail_with(message); });
    runtime.spawn("quiet", []() -> asio::awaitable<void> { co_return; });
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return failures.size() == 2;
    }));
    // The runtime must still run new work after two tasks have failed.
    finish(start(runtime, []() -> asio::awaitable<void> { co_await sleep_for({}); }));
    std::lock_guard guard(lock);
    EXPECT_EQ(failures, (std::map<std::string, std::string>{{"load chats", "the folder is gone"}, {"refresh models", "no network"}}));
}

asio::awaitable<std::expected<int, std::string>> count_files(bool fail) {
    co_await sleep_for({});
    if (fail) throw std::runtime_error("the disk is gone");
    co_return 3;
}

TEST(Runtime, settle_gives_a_thrown_error_as_the_sentence_and_reports_it_once) {
    using Count = std::expected<int, std::string>;
    using Done = std::expected<void, std::string>;
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> failures;
    Runtime runtime({.on_task_failure = [&](std::string_view task, std::string_view error) {
        std::lock_guard guard(lock);
        failures.emplace_back(task, error);
    }});
    // An exception that got past settle would come out of finish().
    finish(start(runtime, [&runtime]() -> asio::awaitable<void> {
        // The coroutine is moved into the co_await because an awaitable cannot be copied.
        auto thrown = runtime.settle("count files", count_files(true));
        // The caller gets only the fixed sentence; the words of the exception go to the failure
        // handler, as the list at the end shows.
        EXPECT_EQ(co_await std::move(thrown), Count(std::unexpected(std::string(kFailedInsideText))));
        auto counted = runtime.settle("count files", count_files(false));
        EXPECT_EQ(co_await std::move(counted), Count(3));

        auto buggy = []() -> Done { throw std::logic_error("a bug"); };
        // The third argument replaces the fixed sentence for this call.
        auto blocked = runtime.settle_blocking("read picture", buggy, "The file tool stopped");
        EXPECT_EQ(co_await std::move(blocked), Done(std::unexpected(std::string("The file tool stopped"))));
        auto refusing = []() -> Done { return std::unexpected(std::string("No such file")); };
        auto refused = runtime.settle_blocking("read picture", refusing);
        EXPECT_EQ(co_await std::move(refused), Done(std::unexpected(std::string("No such file"))))
            << "an error value passes unchanged";

        // A wait cancelled by a lost race is no failure.
        auto waiting = runtime.settle("slow work", sleep_for(k_never));
        // The first wait to finish wins and the other is cancelled. Index 1 means the zero-length
        // sleep won.
        auto raced = co_await (std::move(waiting) || sleep_for({}));
        EXPECT_EQ(raced.index(), 1u);
    }));
    std::lock_guard guard(lock);
    // A list rather than a map, so a failure reported twice would show. The refused value and the
    // cancelled wait must add nothing.
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, std::string>>{{"count files", "the disk is gone"},
                                                                          {"read picture", "a bug"}}));
}

TEST(Runtime, the_branches_of_a_task_never_run_on_two_threads_at_once) {
    constexpr int k_tasks = 4;
    // As many threads as tasks, so that branches could really overlap if the runtime let them.
    Runtime runtime({.threads = k_tasks});
    // Tasks may run side by side, so each has its own flag.
    std::array<std::atomic<bool>, k_tasks> inside{};
    std::atomic<int> overlaps = 0;
    auto branch = [&overlaps](std::atomic<bool>& flag) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        for (int step = 0; step < 200; ++step) {
            // exchange returns the old value: true means the other branch is between setting and
            // clearing the flag on another thread. The yield makes that window longer.
            if (flag.exchange(true)) ++overlaps;
            std::this_thread::yield();
            flag = false;
            // Posting to its own executor gives the other branch a turn between steps.
            co_await asio::post(executor, asio::use_awaitable);
        }
    };
    std::vector<std::future<void>> tasks;
    // The two branches of a task share one flag. Each lambda refers to an element of `inside`,
    // which outlives the tasks.
    for (auto& flag : inside)
        tasks.push_back(start(runtime, [&]() -> asio::awaitable<void> { co_await (branch(flag) || branch(flag)); }));
    for (auto& task : tasks) finish(std::move(task));
    EXPECT_EQ(overlaps, 0);
}

TEST(Runtime, a_lane_keeps_its_task_on_one_thread_through_blocking_work) {
    Runtime runtime({.threads = 2, .lanes = 2});
    const auto lane = runtime.next_lane();
    // Spawned straight on the lane. The second lane and the two workers are threads on which it
    // could wrongly resume.
    auto task = asio::co_spawn(
        lane,
        [&runtime]() -> asio::awaitable<bool> {
            const auto id = std::this_thread::get_id();
            co_await runtime.run_blocking([] {});
            co_await sleep_for(std::chrono::milliseconds(1));
            co_return std::this_thread::get_id() == id;
        },
        asio::use_future);
    // Checked before get(), which would block without limit if the task never ended.
    ASSERT_EQ(task.wait_for(k_deadline), std::future_status::ready);
    EXPECT_TRUE(task.get());
}

TEST(Runtime, tasks_left_on_lanes_and_strands_waiting_on_each_other_end_with_the_runtime) {
    // Held by pointer so that the test can destroy it while tasks are still waiting.
    auto runtime = std::make_unique<Runtime>(RuntimeOptions{.threads = 2, .lanes = 2, .reader_lanes = 1});
    const CancelToken never;
    std::atomic<int> runs = 0;
    std::atomic<int> waiting = 0;
    // The lambdas that make these coroutines must stay alive until the runtime is gone, because
    // the coroutine bodies reach their captures through them. The guard adds to `runs` when the
    // frame ends or is destroyed.
    auto guarded = [&runs](CancelToken token) -> asio::awaitable<void> {
        ScopeGuard guard([&runs] { ++runs; });
        co_await token.wait();
    };
    // Each side waits on a task of the other kind, so each holds work of the
    // other's context when the runtime goes.
    auto across = [&](asio::any_io_executor there) -> asio::awaitable<void> {
        ScopeGuard guard([&runs] { ++runs; });
        ++waiting;
        co_await asio::co_spawn(there, guarded(never), asio::use_awaitable);
    };
    // Blocking work still running when the lanes stop comes back to a lane
    // that no thread runs any more.
    auto back_late = [&]() -> asio::awaitable<void> {
        ScopeGuard guard([&runs] { ++runs; });
        ++waiting;
        co_await runtime->run_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    };
    // The pairs are a strand waiting on a lane, a lane on a strand and a reader lane on a strand;
    // the fourth task waits on blocking work.
    runtime->spawn("waits on a lane", across(runtime->next_lane()));
    asio::co_spawn(runtime->next_lane(), across(runtime->make_strand()), asio::detached);
    asio::co_spawn(runtime->next_lane(), back_late(), asio::detached);
    runtime->spawn(runtime->next_reader_lane(), "waits on a reader lane", across(runtime->make_strand()));
    // All four outer tasks have started and the three inner ones are registered with the token, so
    // the reset meets each of them at its wait.
    ASSERT_TRUE(eventually([&] { return waiting == 4 && never.registration_count() == 3; }));
    runtime.reset();
    // Three pairs with two guards each, and one guard in back_late, make 7.
    EXPECT_EQ(runs, 7);
    EXPECT_EQ(never.registration_count(), 0u);
}

TEST(ScopeGuard, runs_on_every_way_out_of_a_scope_unless_dismissed) {
    enum class Exit { Return, EarlyReturn, Exception, Dismissed };
    struct Case {
        Exit exit;
        int runs;
    };
    const Case cases[] = {{Exit::Return, 1}, {Exit::EarlyReturn, 1}, {Exit::Exception, 1}, {Exit::Dismissed, 0}};
    for (const auto& c : cases) {
        int runs = 0;
        // The guard is set first, so each way out passes its destructor. The exception is caught
        // outside the lambda, and the count is read after that.
        auto leave = [&] {
            ScopeGuard guard([&] { ++runs; });
            if (c.exit == Exit::Dismissed) guard.dismiss();
            if (c.exit == Exit::EarlyReturn) return;
            if (c.exit == Exit::Exception) throw std::runtime_error("leaving");
        };
        try {
            leave();
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(runs, c.runs) << static_cast<int>(c.exit);
    }
}

TEST(ScopeGuard, a_failing_cleanup_is_contained_and_a_moved_guard_runs_once) {
    // An exception leaving a destructor would normally end the program, so the guard has to
    // swallow it.
    EXPECT_NO_THROW({ ScopeGuard guard([] { throw std::runtime_error("cleanup failed"); }); });
    int runs = 0;
    {
        ScopeGuard first([&] { ++runs; });
        // Both guards leave the scope here; the one moved from must do nothing, or the count would
        // be 2.
        ScopeGuard second(std::move(first));
    }
    EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, runs_in_a_coroutine_abandoned_at_a_wait_that_lost_a_race_or_outlived_the_runtime) {
    auto runtime = std::make_unique<Runtime>();
    const CancelToken never;
    std::atomic<int> runs = 0;
    auto guarded = [&runs](CancelToken token) -> asio::awaitable<void> {
        ScopeGuard guard([&runs] { ++runs; });
        co_await token.wait();
    };

    finish(start(*runtime, [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // The posted step finishes at once and wins, so the guarded wait is cancelled. Its guard
        // must have run by the time the co_await returns.
        auto winner = co_await (guarded(never) || asio::post(executor, asio::use_awaitable));
        EXPECT_EQ(winner.index(), 1u);
        EXPECT_EQ(runs, 1);
    }));

    runtime->spawn("waits for ever", guarded(never));
    // A count of 1 shows that the new wait is registered and that the one which lost the race has
    // left the token.
    ASSERT_TRUE(eventually([&] { return never.registration_count() == 1; }));
    runtime.reset();
    // One run from the lost race and one from the coroutine destroyed with the runtime.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(never.registration_count(), 0u);
}

}  // namespace
}  // namespace qv
