/*
 * Checks how an approved plan is run: how many tasks work at once, what a failure does to the
 * tasks behind it, and what is left when the runner itself breaks. The usual path is to script the
 * answers, plan, approve and wait for ready, then judge the run from the snapshots the job sent
 * along the way. Two tests skip planning and register a TeamJob built by hand, because they need a
 * state that the usual path does not give.
 */
#include "team/team_runner.h"

#include "team_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace qv {
namespace {

using testing::parsed;
using testing::TeamFixture;

class TeamRunner : public TeamFixture {
public:
    // The most tasks working or checking in any one snapshot of the job.
    std::size_t most_at_once() {
        // Works from the snapshots already sent, so job_id must be set and the run finished before
        // the number means anything.
        std::size_t most = 0;
        for (auto& snapshot : snapshots(job_id)) {
            std::size_t active = 0;
            for (const auto& task : snapshot.at("tasks").as_array())
                active += task.at("status") == "working" || task.at("status") == "checking";
            most = std::max(most, active);
        }
        return most;
    }
    // No task depends on another, so only the parallel setting can hold one back.
    static json::array independent_tasks() {
        json::array tasks;
        for (int i = 1; i <= 4; ++i)
            tasks.push_back(json::object{{"id", "t" + std::to_string(i)},
                                         {"title", "Task " + std::to_string(i)},
                                         {"brief", "Work " + std::to_string(i)}});
        return tasks;
    }
    // The keys match the titles from independent_tasks. The wait keeps a worker busy for a while,
    // so that tasks allowed to run together are seen to overlap.
    static json::object slow_workers() {
        json::object workers;
        for (int i = 1; i <= 4; ++i) workers["Task " + std::to_string(i)] = json::object{{"wait", 300}};
        return workers;
    }
};

TEST_F(TeamRunner, one_task_at_a_time_runs_in_list_order_whatever_the_setting_becomes) {
    answers(json::object{{"planner", plan_text(independent_tasks())}, {"workers", slow_workers()}});
    // Saved before the plan is approved, so that the job starts out with one task at a time.
    ASSERT_TRUE(save_store_file_locked(*app->store, "settings", json::object{{"team", json::object{{"parallel", 1}}}}));
    job_id = plan();
    wait_state(job_id, "plan");
    ASSERT_TRUE(fixture.call("team_approve", json::object{{"job", job_id}})->value);
    wait_state(job_id, "running");
    // A start time of 0 means not started. Without this wait the setting could change before the
    // first task runs, and the test would no longer show a change in the middle of a run.
    ASSERT_TRUE(testing::eventually([&] {
        auto all = snapshots(job_id);
        return !all.empty() && task_of(all.back(), "t1").at("started") != 0;
    }));
    // Raises the limit while the job runs; the count of 1 below shows that a running job keeps the
    // number it started with.
    ASSERT_TRUE(fixture.call("team_set", json::object{{"order", json::object()}, {"parallel", 3}})->value);
    auto ready = wait_state(job_id, "ready");

    EXPECT_EQ(most_at_once(), 1u);
    // Each task must start no earlier than the one before it in the list ended, which proves both
    // the order and the lack of overlap. Starting from 0 lets the first task pass.
    std::int64_t last_end = 0;
    for (const auto& task : ready.at("tasks").as_array()) {
        EXPECT_EQ(task.at("status"), "done");
        EXPECT_EQ(task.at("note"), "No files were changed.");
        EXPECT_GE(task.at("started").as_int64(), last_end) << task.at("id");
        last_end = task.at("ended").as_int64();
    }
    EXPECT_EQ(fixture.error_of("team_approve", json::object{{"job", job_id}}), "This plan was already answered");
}

TEST_F(TeamRunner, three_tasks_work_at_once_when_parallel_is_three) {
    // There are four free tasks and three places, so a peak of 3 shows that the limit is reached
    // and also kept.
    auto ready = run_job(independent_tasks(), slow_workers(), 3);
    EXPECT_EQ(most_at_once(), 3u);
    for (const auto& task : ready.at("tasks").as_array()) EXPECT_EQ(task.at("status"), "done");

    // The job's states in the order of its events.
    std::vector<std::string> states;
    for (auto& snapshot : snapshots(job_id)) {
        std::string state(snapshot.at("state").as_string());
        // Many events repeat the same state, so only changes are kept.
        if (states.empty() || states.back() != state) states.push_back(state);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"planning", "plan", "running", "reviewing", "ready"}));
}

// The failure travels down the chain: t2 names t1 as the need that did not finish, and t3, which
// waits for t2, gets the general note. Neither starts, yet both end as failed, so the job can
// still reach ready.
TEST_F(TeamRunner, a_failed_task_fails_what_needs_it_and_the_job_still_ends_ready) {
    json::array tasks{json::object{{"id", "t1"}, {"title", "First"}, {"brief", "One."}},
                      json::object{{"id", "t2"}, {"title", "Second"}, {"brief", "Two."}, {"depends_on", json::array{"t1"}}},
                      json::object{{"id", "t3"}, {"title", "Third"}, {"brief", "Three."}, {"depends_on", json::array{"t2"}}}};
    auto ready = run_job(tasks, json::object{{"First", json::object{{"fail", "The disk is full"}}}});
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "failed");
    EXPECT_EQ(t1.at("note"), "The disk is full");
    EXPECT_NE(t1.at("ended"), 0);
    auto t2 = task_of(ready, "t2");
    EXPECT_EQ(t2.at("status"), "failed");
    EXPECT_EQ(t2.at("note"), "It needed t1, which did not finish.");
    EXPECT_EQ(t2.at("started"), 0);
    EXPECT_EQ(task_of(ready, "t3").at("note"), "It did not start.");
    EXPECT_EQ(task_of(ready, "t3").at("status"), "failed");
}

TEST_F(TeamRunner, only_a_plan_with_tasks_can_be_approved) {
    EXPECT_EQ(fixture.error_of("team_approve", json::object{{"job", "no-such-job"}}),
              "That team job is not there any more");
    // Built by hand because parse_team_plan refuses a plan without tasks.
    auto empty = std::make_shared<TeamJob>();
    empty->id = "empty-job";
    empty->state = TeamJobState::Plan;
    add_team_job(empty);
    EXPECT_EQ(fixture.error_of("team_approve", json::object{{"job", "empty-job"}}), "There are no tasks left to run");
    // The refusal must leave the job as it was, still waiting for an answer.
    std::lock_guard guard(empty->lock);
    EXPECT_EQ(empty->state, TeamJobState::Plan);
}

TEST_F(TeamRunner, a_runner_that_throws_fails_the_job_stops_its_work_and_is_logged_once) {
    auto job = std::make_shared<TeamJob>();
    job->id = "thrown-job";
    job->state = TeamJobState::Running;
    TeamTask task;
    task.id = "t1";
    task.status = TeamTaskStatus::Working;
    task.pane = "team:thrown-job:t1";
    job->tasks.push_back(task);
    // The job gets a copy of this token, and the check further down relies on both seeing the same
    // cancellation.
    CancelToken task_token;
    job->task_tokens["t1"] = task_token;
    add_team_job(job);

    // These are declared outside the block so that they outlive the runtime whose callback writes
    // to them. The lock is needed while that callback and the test can both reach the list.
    std::mutex lock;
    std::vector<std::string> logged;
    {
        Runtime runtime({.on_task_failure = [&](std::string_view name, std::string_view error) {
            std::lock_guard guard(lock);
            logged.push_back(std::string(name) + ": " + std::string(error));
        }});
        // The co_return after the throw is never reached, but it makes the lambda a coroutine.
        // Without it the exception would escape right here, at the call, instead of when
        // own_team_runner awaits it.
        auto runner = []() -> asio::awaitable<void> {
            throw std::runtime_error("the runner broke");
            co_return;
        }();
        TeamContext team{.app = &fixture.app(), .state = app, .job = job};
        runtime.spawn("team job", own_team_runner(std::move(team), std::move(runner)));
        auto failed = wait_state(job->id, "failed");
        ASSERT_FALSE(failed.empty());
        EXPECT_EQ(failed.at("error"), json::value(kTeamRunnerFailedText));
        EXPECT_TRUE(job->stop_token.is_cancelled());
        EXPECT_TRUE(task_token.is_cancelled()) << "the working task stops with its runner";
        // The failed state can be seen before the failure is logged, so the log gets a wait of its
        // own.
        ASSERT_TRUE(testing::eventually([&] {
            std::lock_guard guard(lock);
            return !logged.empty();
        }));
    }
    // Comparing the whole list shows that the error was logged once, under the name given to
    // spawn. The runtime is gone by now, so the list is read without the lock.
    EXPECT_EQ(logged, std::vector<std::string>{"team job: the runner broke"});
}

}  // namespace
}  // namespace qv
