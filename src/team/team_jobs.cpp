/*
 * Keeps the process-wide list of team jobs and turns jobs into the JSON that is sent to the pages.
 * Jobs enter through add_team_job and are looked up by id; team_job_snapshot is the one place that
 * lays out a job, used both by team_state and by the events. Snapshot and emit functions take no
 * lock themselves and rely on the caller holding the job's, while the lookup and team_state lock
 * the list first and then each job they visit.
 */
#include "team/team_jobs.h"

#include "util/text.h"
#include "util/time.h"

#include <cmath>

namespace qv {

namespace {

// JSON has no NaN or infinity, so such an amount is written as null.
json::value dollars(double usd) {
    if (!std::isfinite(usd)) return nullptr;
    return usd;
}

json::array texts(const std::vector<std::string>& list) {
    json::array out;
    for (const auto& item : list) out.emplace_back(item);
    return out;
}

json::object task_snapshot(const TeamTask& task) {
    json::object out;
    out["id"] = task.id;
    out["title"] = task.title;
    out["brief"] = task.brief;
    out["files"] = texts(task.files);
    out["depends_on"] = texts(task.depends_on);
    out["tier"] = team_tier_text(task.tier);
    out["check"] = task.check ? json::value(*task.check) : json::value(nullptr);
    out["status"] = team_task_status_name(task.status);
    out["company"] = task.company;
    out["model"] = task.model;
    out["paid"] = task.paid;
    out["tin"] = task.tin;
    out["tout"] = task.tout;
    out["usd"] = dollars(task.usd);
    out["started"] = task.started;
    out["ended"] = task.ended;
    out["note"] = task.note;
    out["pane"] = task.pane;
    out["branch"] = task.branch;
    out["worktree"] = task.worktree;
    out["moved"] = texts(task.moved);
    out["fix"] = task.fix;
    out["round"] = task.round;
    return out;
}

}  // namespace

std::string_view team_job_state_name(TeamJobState state) {
    switch (state) {
    case TeamJobState::Planning: return "planning";
    case TeamJobState::Plan: return "plan";
    case TeamJobState::Failed: return "failed";
    case TeamJobState::Cancelled: return "cancelled";
    case TeamJobState::Running: return "running";
    case TeamJobState::Reviewing: return "reviewing";
    case TeamJobState::Ready: return "ready";
    case TeamJobState::Stopped: return "stopped";
    case TeamJobState::Done: return "done";
    }
    // Reached only for a value outside the enumerators. With no default case above, a compiler can
    // warn when a new state lacks its word.
    return "failed";
}

std::string_view team_task_status_name(TeamTaskStatus status) {
    switch (status) {
    case TeamTaskStatus::Waiting: return "waiting";
    case TeamTaskStatus::Working: return "working";
    case TeamTaskStatus::Checking: return "checking";
    case TeamTaskStatus::Done: return "done";
    case TeamTaskStatus::Failed: return "failed";
    case TeamTaskStatus::Stopped: return "stopped";
    }
    return "failed";
}

// The pointer leads into the task vector: use it only under the job's lock and not after tasks are
// added or removed.
TeamTask* TeamJob::find_task(std::string_view task_id) {
    for (auto& task : tasks)
        if (task.id == task_id) return &task;
    return nullptr;
}

TeamJobList& team_jobs() {
    // Built on first use, which C++ makes thread-safe, so no start-up order matters.
    static TeamJobList list;
    return list;
}

void add_team_job(TeamJobRef job) {
    auto& list = team_jobs();
    std::lock_guard guard(list.lock);
    list.jobs.push_back(std::move(job));
}

// Must not lock the job: std::mutex is not recursive, and callers such as team_state already hold
// it.
json::object team_job_snapshot(const TeamJob& job) {
    json::array tasks;
    for (const auto& task : job.tasks) tasks.emplace_back(task_snapshot(task));
    json::object roles;
    for (const auto& [role, usage] : job.roles)
        roles[role] =
            json::object{{"n", usage.n}, {"tin", usage.tin}, {"tout", usage.tout}, {"usd", dollars(usage.usd)}};
    json::object out;
    out["id"] = job.id;
    out["text"] = job.text;
    // A path's native bytes need not be valid UTF-8, which JSON text must be.
    out["folder"] = lossy_utf8(job.folder.native());
    out["branch"] = job.branch;
    out["state"] = team_job_state_name(job.state);
    out["error"] = job.error;
    out["tasks"] = std::move(tasks);
    out["roles"] = std::move(roles);
    out["checks"] = job.checks;
    out["verdict"] = job.verdict;
    out["notes"] = texts(job.notes);
    out["merged"] = texts(job.merged);
    out["now"] = unix_millis_now();
    return out;
}

std::expected<TeamJobRef, std::string> find_team_job(std::string_view id) {
    auto& list = team_jobs();
    std::lock_guard guard(list.lock);
    for (const auto& job : list.jobs) {
        // Taken while the list's lock is held, in the order the header fixes. The returned shared
        // pointer keeps the job alive after both locks are gone, but the caller must lock the job
        // again to read it.
        std::lock_guard job_guard(job->lock);
        if (job->id == id) return job;
    }
    return std::unexpected(std::string(kNoTeamJobText));
}

json::array team_state() {
    auto& list = team_jobs();
    std::lock_guard guard(list.lock);
    json::array out;
    for (const auto& job : list.jobs) {
        // Each snapshot is consistent in itself, though jobs may change between one and the next.
        std::lock_guard job_guard(job->lock);
        out.emplace_back(team_job_snapshot(*job));
    }
    return out;
}

void emit_team_job(AppContext& app, const TeamJob& job) {
    app.shell().emit("team", json::object{{"job", team_job_snapshot(job)}});
}

void announce_team_job(AppContext& app, TeamJob& job) {
    // Stored before sending; the usage sink of the model turns measures its pause between
    // snapshots from this time.
    job.sent = std::chrono::steady_clock::now();
    emit_team_job(app, job);
}

void emit_team_turn_end(AppContext& app, std::string_view pane, std::string_view error) {
    app.shell().emit("team", json::object{{"end", json::object{{"pane", pane}, {"error", error}}}});
}

}  // namespace qv
