/*
 * Takes an approved job from its plan to its end state. Approval flips the state under the job's
 * lock and spawns the runner, wrapped in a coroutine that turns a throw into a failed job. Within
 * a stage, a scheduling pass marks ready tasks and a coroutine is spawned for each; finished tasks
 * report through a queue, and each report leads to the next pass. The task statuses on the job are
 * the shared state: passes read them and task coroutines write them, so a task has to record its
 * outcome before it reports.
 */
#include "team/team_runner.h"

#include "agents/claude_turns.h"
#include "team/team_models.h"
#include "team/team_plan.h"
#include "team/team_review.h"
#include "team/team_stop.h"
#include "team/team_task.h"
#include "util/async_queue.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/time.h"

#include <algorithm>
#include <set>

namespace qv {

namespace {

// The review runs once, after the planned tasks; its fix tasks make the last stage.
constexpr int kStages = 2;

// A task under check still holds one of the parallel slots, so a long check delays the start of
// further tasks.
bool is_active(const TeamTask& task) {
    return task.status == TeamTaskStatus::Working || task.status == TeamTaskStatus::Checking;
}

// A task without needs is ready at once, since all_of is true for an empty list. A need that
// matches no task in the job is never met, so such a task waits until the stage closes. The search
// covers the whole job, so a fix task may depend on a task of the stage before.
bool is_ready(const TeamJob& job, const TeamTask& task) {
    if (task.status != TeamTaskStatus::Waiting) return false;
    return std::ranges::all_of(task.depends_on, [&](const std::string& need) {
        return std::ranges::any_of(job.tasks, [&](const TeamTask& other) {
            return other.id == need && other.status == TeamTaskStatus::Done;
        });
    });
}

// One scheduling pass under the job's lock: the ids of the tasks it marked "working".
std::vector<std::pair<std::string, CancelToken>> start_ready_tasks(const TeamContext& team, std::uint32_t parallel) {
    std::vector<std::pair<std::string, CancelToken>> started;
    change_team_job(team, [&](TeamJob& job) {
        const auto active = static_cast<std::size_t>(std::ranges::count_if(job.tasks, is_active));
        // After a stop nothing new starts and the running tasks just drain. The second test also
        // keeps the unsigned subtraction below from wrapping around.
        if (job.stop_token.is_cancelled() || active >= parallel) return;
        // With parallel 3 and one active task, room is 2: the first two ready tasks in list order
        // start, and a third waits for a later pass.
        std::size_t room = parallel - active;
        for (auto& task : job.tasks) {
            if (room == 0) break;
            if (!is_ready(job, task)) continue;
            CancelToken own;
            // The job keeps the token so that team_stop can find it by task id; the task's
            // coroutine watches the same token.
            job.task_tokens.insert_or_assign(task.id, own);
            // Set under the same lock as the count, so the next pass sees the slot as taken and
            // cannot start the task twice, even if its coroutine has not run yet.
            task.status = TeamTaskStatus::Working;
            started.emplace_back(task.id, own);
            --room;
        }
    });
    return started;
}

// Marks the tasks that never started, with the first task they needed that did not finish.
void close_stage(const TeamContext& team) {
    change_team_job(team, [&](TeamJob& job) {
        const bool cancelled = job.stop_token.is_cancelled();
        std::set<std::string, std::less<>> unfinished;
        // Collected before the loop below changes any status. If a failed, b needs a and c needs
        // b, then b's note names a, while c gets "It did not start." because b was still waiting
        // at this point.
        for (const auto& task : job.tasks)
            if (task.status == TeamTaskStatus::Stopped || task.status == TeamTaskStatus::Failed)
                unfinished.insert(task.id);
        for (auto& task : job.tasks) {
            if (task.status != TeamTaskStatus::Waiting) continue;
            task.status = cancelled ? TeamTaskStatus::Stopped : TeamTaskStatus::Failed;
            const auto need =
                std::ranges::find_if(task.depends_on, [&](const auto& id) { return unfinished.contains(id); });
            task.note = need != task.depends_on.end() ? "It needed " + *need + ", which did not finish."
                                                      : std::string("It did not start.");
        }
    });
}

// Starts the tasks as they become ready, at most `parallel` at a time, until
// none is running, then closes the stage.
asio::awaitable<void> run_stage(const TeamContext& team, std::uint32_t parallel) {
    // Each finished task job reports its id here; the runner takes them one at a time.
    auto finished = std::make_shared<AsyncQueue<std::string>>();
    // Tasks spawned here whose report has not been taken from the queue yet.
    std::size_t running = 0;
    for (;;) {
        for (auto& started : start_ready_tasks(team, parallel)) {
            ++running;
            std::string task_id = std::move(started.first);
            CancelToken own = started.second;
            // The captures are copies, and the queue is shared, because a task can outlive this
            // frame when the runner throws.
            team.app->runtime().spawn("team task", [team, task_id, own, finished]() -> asio::awaitable<void> {
                // The guard reports even when the task throws; without that, `running` would never
                // get back to zero and the loop would wait forever. It fires after
                // team_task_future has written the outcome, so the next pass already sees which
                // dependents became ready.
                ScopeGuard report([&] { finished->push(task_id); });
                co_await team_task_future(team, task_id, own);
            });
        }
        // A pass has just run, so with nothing running no report can come that would make another
        // task ready.
        if (running == 0) break;
        auto done = co_await finished->pop();
        if (!done) break;
        --running;
    }
    close_stage(team);
}

// The review of the finished tasks; true when it asked for fix tasks, which
// then join the job as its next stage.
asio::awaitable<bool> review_stage(const TeamContext& team) {
    change_team_job(team, [](TeamJob& job) { job.state = TeamJobState::Reviewing; });
    auto reviewing = team.app->runtime().settle("team review", review_team_job(team));
    std::expected<std::vector<TeamTask>, std::string> fixes = co_await std::move(reviewing);
    // A failed review does not fail the job: the reason becomes the verdict, and false lets
    // run_team_job end the job as usual.
    if (!fixes) {
        change_team_job(team, [&](TeamJob& job) { job.verdict = "The review did not finish: " + fixes.error(); });
        co_return false;
    }
    if (fixes->empty()) co_return false;
    change_team_job(team, [&](TeamJob& job) {
        job.state = TeamJobState::Running;
        for (auto& task : *fixes) {
            // Filled in before the task joins the list, because the worktree and the worker's turn
            // are built from these two fields.
            task.pane = team_task_pane(job.id, task.id);
            task.branch = team_task_branch(job.tag, task.id);
            job.tasks.push_back(std::move(task));
        }
    });
    co_return true;
}

}  // namespace

std::expected<void, std::string> team_approve(AppContext& app, std::shared_ptr<App> state, std::string_view job_id) {
    auto job = find_team_job(job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    {
        // The check and the change share one lock, so of two approvals at the same time the second
        // finds the state changed and gets the error. The block ends before change_team_job, which
        // locks the job itself.
        std::lock_guard guard((*job)->lock);
        if ((*job)->state != TeamJobState::Plan) return std::unexpected(std::string("This plan was already answered"));
        if ((*job)->tasks.empty()) return std::unexpected(std::string("There are no tasks left to run"));
        (*job)->state = TeamJobState::Running;
    }
    TeamContext team{.app = &app, .state = std::move(state), .job = std::move(*job)};
    change_team_job(team, [](TeamJob&) {});
    // Created in its own statement: the call below moves `team` away, and the order in which its
    // arguments are evaluated is not fixed.
    auto runner = run_team_job(team);
    app.runtime().spawn("team job", own_team_runner(std::move(team), std::move(runner)));
    return {};
}

asio::awaitable<void> own_team_runner(TeamContext team, asio::awaitable<void> runner) {
    auto ran = co_await detail::capture_outcome(std::move(runner));
    if (ran) co_return;
    std::string job_id;
    {
        // The id is copied out so that the lock is free again before team_stop, which locks the
        // same job.
        std::lock_guard guard(team.job->lock);
        job_id = team.job->id;
    }
    // Its tasks and turns have lost their runner, so they stop with it.
    if (team.state) (void)team_stop(*team.state, job_id, std::nullopt);
    change_team_job(team, [](TeamJob& job) {
        job.state = TeamJobState::Failed;
        job.error = std::string(kTeamRunnerFailedText);
    });
    std::rethrow_exception(ran.error());
}

asio::awaitable<void> team_task_future(TeamContext team, std::string task_id, CancelToken stop) {
    change_team_job(team, [&](TeamJob& job) {
        if (TeamTask* task = job.find_task(task_id)) {
            task->status = TeamTaskStatus::Working;
            task->started = unix_millis_now();
        }
    });
    auto running = team.app->runtime().settle("team task", run_team_task(team, task_id, stop));
    std::expected<void, TurnError> outcome = co_await std::move(running);
    change_team_job(team, [&](TeamJob& job) {
        // Looked up anew instead of keeping the pointer from before, as the lock was not held
        // during the await.
        TeamTask* task = job.find_task(task_id);
        if (!task) return;
        task->ended = unix_millis_now();
        if (outcome) {
            // The note stays as it is, so the "No files were changed." that run_team_task may have
            // left survives.
            task->status = TeamTaskStatus::Done;
        } else if (outcome.error().kind == TurnFailure::Stopped) {
            task->status = TeamTaskStatus::Stopped;
        } else {
            task->status = TeamTaskStatus::Failed;
            task->note = std::move(outcome.error().text);
        }
    });
}

asio::awaitable<void> run_team_job(TeamContext team) {
    Store& store = *team.state->store;
    // Read once per job, so a changed setting does not affect a job that is already running.
    const std::uint32_t parallel =
        co_await team.app->runtime().run_blocking([&store] { return read_team_settings(store).parallel; });
    CancelToken stop;
    {
        std::lock_guard guard(team.job->lock);
        stop = team.job->stop_token;
    }
    change_team_job(team, [](TeamJob& job) { job.state = TeamJobState::Running; });
    // Stage 0 runs the plan and is followed by the review; stage 1 runs the fix tasks and breaks
    // out before a second review. A stop during stage 0 skips the review too.
    for (int stage = 0; stage < kStages; ++stage) {
        co_await run_stage(team, parallel);
        if (stage == kStages - 1 || stop.is_cancelled()) break;
        if (!co_await review_stage(team)) break;
    }
    change_team_job(team, [&](TeamJob& job) {
        // Failed tasks make no difference here: without a stop the job ends Ready, and the
        // failures show on the tasks themselves.
        job.state = stop.is_cancelled() ? TeamJobState::Stopped : TeamJobState::Ready;
    });
}

}  // namespace qv
