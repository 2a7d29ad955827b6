// Team jobs: a job that a planner split into tasks, each worked on a branch
// of its own. Jobs live in memory only, in one process-wide list that is
// only ever appended to. Lock order: the list's lock before a job's lock,
// never the reverse; a job's lock is held only for short read-change-send
// steps, never across git, a model turn or another task.
#pragma once

#include "core/app.h"
#include "core/app_context.h"
#include "team/team_tier.h"
#include "util/cancel.h"
#include "util/json.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// A job's course: "planning" ends in "plan" or "failed"; a plan is
// "cancelled" or approved to "running", which goes through "reviewing" to
// "ready", or to "stopped"; finishing makes either "done". A runner that
// breaks down also ends "failed".
enum class TeamJobState : std::uint8_t { Planning, Plan, Failed, Cancelled, Running, Reviewing, Ready, Stopped, Done };
// A task waits for the tasks it needs, works, is checked (and may work once
// more), and ends done, failed or stopped.
enum class TeamTaskStatus : std::uint8_t { Waiting, Working, Checking, Done, Failed, Stopped };

// The state's and the status's word in the snapshots the pages read.
[[nodiscard]] std::string_view team_job_state_name(TeamJobState state);
[[nodiscard]] std::string_view team_task_status_name(TeamTaskStatus status);

// The usage of one role's model turns within a job.
struct RoleUsage {
    std::uint64_t n = 0;  // usage reports booked
    std::uint64_t tin = 0;
    std::uint64_t tout = 0;
    double usd = 0;
};

struct TeamTask {
    std::string id;  // lower-case ASCII letters, digits and "-", at most 24 characters
    std::string title;
    std::string brief;
    std::vector<std::string> files;       // relative to the folder
    std::vector<std::string> depends_on;  // ids of tasks of the same job
    TeamTier tier = TeamTier::Code;
    std::optional<std::string> check;     // one of the folder's switched-on commands
    TeamTaskStatus status = TeamTaskStatus::Waiting;
    std::string company;
    std::string model;
    bool paid = false;
    std::uint64_t tin = 0;
    std::uint64_t tout = 0;
    double usd = 0;
    std::int64_t started = 0;  // ms since 1970, 0 before
    std::int64_t ended = 0;
    std::string note;
    std::string pane;    // "team:{job}:{task}"
    std::string branch;  // "quorvane/team-{tag}/{task}"
    std::string worktree;
    std::vector<std::string> moved;  // companies left because their plan ran out
    bool fix = false;
    std::uint32_t round = 0;  // worker turns started
};

struct TeamJob {
    // Guards every field below and every task.
    std::mutex lock;

    std::string id;
    std::string tag;
    std::string text;
    std::filesystem::path folder;
    std::string branch;
    std::string base;
    TeamJobState state = TeamJobState::Planning;
    std::string error;
    std::vector<TeamTask> tasks;
    std::string verdict;
    std::vector<std::string> notes;
    std::vector<std::string> merged;
    // When the last snapshot was sent; empty until planning has ended.
    std::optional<std::chrono::steady_clock::time_point> sent;
    std::map<std::string, RoleUsage> roles;
    std::set<std::string, std::less<>> out_of_usage;
    std::map<std::string, CancelToken, std::less<>> task_tokens;
    std::map<std::string, std::filesystem::path, std::less<>> task_copies;
    CancelToken stop_token;
    std::uint64_t checks = 0;

    // The task of that id, or null.
    [[nodiscard]] TeamTask* find_task(std::string_view task_id);
};
using TeamJobRef = std::shared_ptr<TeamJob>;

// What every step of a job reaches: the application handle for events, the
// chat state for the answer runner and the store, and the job itself.
struct TeamContext {
    AppContext* app = nullptr;
    std::shared_ptr<App> state;
    TeamJobRef job;
};

struct TeamJobList {
    std::mutex lock;
    std::vector<TeamJobRef> jobs;  // in creation order
};
[[nodiscard]] TeamJobList& team_jobs();
void add_team_job(TeamJobRef job);

// The job's snapshot for the pages; the caller holds the job's lock.
[[nodiscard]] json::object team_job_snapshot(const TeamJob& job);
// The first job of that id, byte for byte, or "That team job is not there any more".
[[nodiscard]] std::expected<TeamJobRef, std::string> find_team_job(std::string_view id);
// The snapshot of every job, oldest first.
[[nodiscard]] json::array team_state();

// Sends {job: snapshot} to every window without touching `sent`; the caller
// holds the job's lock, so a job's snapshots leave in the order of its changes.
void emit_team_job(AppContext& app, const TeamJob& job);
// The same, and stores the time of sending in `sent`.
void announce_team_job(AppContext& app, TeamJob& job);
// Locks the job, lets `change` change it, announces it and unlocks.
template <class Change>
void change_team_job(const TeamContext& team, Change&& change) {
    std::lock_guard guard(team.job->lock);
    change(*team.job);
    announce_team_job(*team.app, *team.job);
}
// {end: {pane, error}}: a team model turn of that pane ended; `error` is empty on success.
void emit_team_turn_end(AppContext& app, std::string_view pane, std::string_view error);

inline constexpr std::string_view kNoTeamJobText = "That team job is not there any more";

}  // namespace qv
