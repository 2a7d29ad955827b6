#include "team/team_runner.h"

#include "agents/claude_turns.h"
#include "team/team_models.h"
#include "team/team_plan.h"
#include "team/team_review.h"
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

bool is_active(const TeamTask& task) {
    return task.status == "working" || task.status == "checking";
}

bool is_ready(const TeamJob& job, const TeamTask& task) {
    if (task.status != "waiting") return false;
    return std::ranges::all_of(task.depends_on, [&](const std::string& need) {
        return std::ranges::any_of(job.tasks,
                                   [&](const TeamTask& other) { return other.id == need && other.status == "done"; });
    });
}

// One scheduling pass under the job's lock: the ids of the tasks it marked "working".
std::vector<std::pair<std::string, CancelToken>> start_ready_tasks(const TeamContext& team, std::uint32_t parallel) {
    std::vector<std::pair<std::string, CancelToken>> started;
    change_team_job(team, [&](TeamJob& job) {
        const auto active = static_cast<std::size_t>(std::ranges::count_if(job.tasks, is_active));
        if (job.stop_token.is_cancelled() || active >= parallel) return;
        std::size_t room = parallel - active;
        for (auto& task : job.tasks) {
            if (room == 0) break;
            if (!is_ready(job, task)) continue;
            CancelToken own;
            job.task_tokens.insert_or_assign(task.id, own);
            task.status = "working";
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
        for (const auto& task : job.tasks)
            if (task.status == "stopped" || task.status == "failed") unfinished.insert(task.id);
        for (auto& task : job.tasks) {
            if (task.status != "waiting") continue;
            task.status = cancelled ? "stopped" : "failed";
            const auto need =
                std::ranges::find_if(task.depends_on, [&](const auto& id) { return unfinished.contains(id); });
            task.note = need != task.depends_on.end() ? "It needed " + *need + ", which did not finish."
                                                      : std::string("It did not start.");
        }
    });
}

}  // namespace

std::expected<void, std::string> team_approve(AppContext& app, std::shared_ptr<App> state, std::string_view job_id) {
    auto job = find_team_job(job_id);
    if (!job) return std::unexpected(std::move(job.error()));
    {
        std::lock_guard guard((*job)->lock);
        if ((*job)->state != "plan") return std::unexpected(std::string("This plan was already answered"));
        if ((*job)->tasks.empty()) return std::unexpected(std::string("There are no tasks left to run"));
        (*job)->state = "running";
    }
    TeamContext team{.app = &app, .state = std::move(state), .job = std::move(*job)};
    change_team_job(team, [](TeamJob&) {});
    app.runtime().spawn("team job", run_team_job(std::move(team)));
    return {};
}

asio::awaitable<void> team_task_future(TeamContext team, std::string task_id, CancelToken stop) {
    change_team_job(team, [&](TeamJob& job) {
        if (TeamTask* task = job.find_task(task_id)) {
            task->status = "working";
            task->started = unix_millis_now();
        }
    });
    auto running = team.app->runtime().settle("team task", run_team_task(team, task_id, stop));
    std::expected<void, std::string> outcome = co_await std::move(running);
    change_team_job(team, [&](TeamJob& job) {
        TeamTask* task = job.find_task(task_id);
        if (!task) return;
        task->ended = unix_millis_now();
        if (outcome) {
            task->status = "done";
        } else if (stop.is_cancelled()) {
            task->status = "stopped";
        } else {
            task->status = "failed";
            task->note = std::move(outcome.error());
        }
    });
}

asio::awaitable<void> run_team_job(TeamContext team) {
    Store& store = *team.state->store;
    const std::uint32_t parallel =
        co_await team.app->runtime().run_blocking([&store] { return read_team_settings(store).parallel; });
    CancelToken stop;
    {
        std::lock_guard guard(team.job->lock);
        stop = team.job->stop_token;
    }
    change_team_job(team, [](TeamJob& job) { job.state = "running"; });

    // Each finished task job reports its id here; the runner takes them one at a time.
    auto finished = std::make_shared<AsyncQueue<std::string>>();
    std::size_t running = 0;
    for (int stage = 0; stage < kStages; ++stage) {
        for (;;) {
            for (auto& started : start_ready_tasks(team, parallel)) {
                ++running;
                std::string task_id = std::move(started.first);
                CancelToken own = started.second;
                team.app->runtime().spawn(
                    "team task", [team, task_id, own, finished]() -> asio::awaitable<void> {
                        ScopeGuard report([&] { finished->push(task_id); });
                        co_await team_task_future(team, task_id, own);
                    });
            }
            if (running == 0) break;
            auto done = co_await finished->pop();
            if (!done) break;
            --running;
        }
        close_stage(team);
        if (stage == kStages - 1 || stop.is_cancelled()) break;

        change_team_job(team, [](TeamJob& job) { job.state = "reviewing"; });
        auto reviewing = team.app->runtime().settle("team review", review_team_job(team));
        std::expected<std::vector<TeamTask>, std::string> fixes = co_await std::move(reviewing);
        if (!fixes) {
            change_team_job(team, [&](TeamJob& job) { job.verdict = "The review did not finish: " + fixes.error(); });
            break;
        }
        if (fixes->empty()) break;
        change_team_job(team, [&](TeamJob& job) {
            job.state = "running";
            for (auto& task : *fixes) {
                task.pane = team_task_pane(job.id, task.id);
                task.branch = team_task_branch(job.tag, task.id);
                job.tasks.push_back(std::move(task));
            }
        });
    }
    change_team_job(team, [&](TeamJob& job) { job.state = stop.is_cancelled() ? "stopped" : "ready"; });
}

}  // namespace qv
