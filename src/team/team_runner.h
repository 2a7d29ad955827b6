// Running an approved team job: tasks start as the tasks they need are
// done, at most `parallel` at a time; the tasks that could not start are
// closed; the reviewer judges the result once and its fix tasks run once;
// the job ends "ready", or "stopped" when it was stopped, or "failed" when
// its runner broke down.
#pragma once

#include "team/team_jobs.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>

namespace qv {

namespace asio = boost::asio;

// Moves a job in "plan" with tasks to "running" and starts its runner;
// "This plan was already answered" or "There are no tasks left to run"
// otherwise, changing nothing.
[[nodiscard]] std::expected<void, std::string> team_approve(AppContext& app, std::shared_ptr<App> state,
                                                            std::string_view job_id);

// The runner of one job, from its approval to its end.
[[nodiscard]] asio::awaitable<void> run_team_job(TeamContext team);

// Awaits the job's `runner`. When it throws, the job's work is stopped, the
// job ends "failed" with kTeamRunnerFailedText, and the error goes on to
// the spawned task's end, which logs it once.
[[nodiscard]] asio::awaitable<void> own_team_runner(TeamContext team, asio::awaitable<void> runner);

// One started task: its start and end times and its outcome on the job.
[[nodiscard]] asio::awaitable<void> team_task_future(TeamContext team, std::string task_id, CancelToken stop);

inline constexpr std::string_view kTeamRunnerFailedText = "Team mode ran into an error of its own and stopped this job";

}  // namespace qv
