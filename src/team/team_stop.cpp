/*
 * Lets a caller interrupt, drop or change a job from outside its runner. Each entry point finds
 * the job by id and works under its lock, which is also what keeps an edit from overlapping an
 * approval. Stopping works in two steps: tokens and panes are collected under the lock, then
 * cancelled and stopped after it is released, and the runner's own coroutines record the result.
 */
#include "team/team_stop.h"

#include "agents/engine_state.h"
#include "answer/engine_dispatch.h"
#include "util/json_member.h"

#include <algorithm>

namespace qv {

namespace {

void apply_edit(TeamJob& job, const json::value& value) {
    const json::object* edit = value.if_object();
    if (!edit) return;
    const std::string id(json_text_or_empty(value, "id"));
    const json::value* remove = edit->if_contains("remove");
    // Only a real boolean true removes, and it wins over a tier in the same edit. With remove
    // false or of another type, the edit is read as a tier change.
    if (remove && remove->is_bool() && remove->get_bool()) {
        std::erase_if(job.tasks, [&](const TeamTask& task) { return task.id == id; });
        // A need left behind would name a task that no longer exists, and the scheduler would
        // never find it done.
        for (auto& task : job.tasks) std::erase(task.depends_on, id);
        return;
    }
    const auto tier = team_tier_of(json_text_or_empty(value, "tier"));
    if (!tier) return;
    if (TeamTask* task = job.find_task(id)) task->tier = *tier;
}

}  // namespace

void stop_team_task(App& app, std::string_view pane) {
    if (app.engine_state) stop_chat(*app.engine_state, pane);
    std::optional<CancelToken> answer;
    {
        // The token is copied out so that its callbacks run without answers_lock held.
        std::lock_guard guard(app.answers_lock);
        if (auto found = app.answers.find(std::string(pane)); found != app.answers.end()) answer = found->second;
    }
    if (answer) answer->cancel();
}

std::expected<void, std::string> team_stop(App& app, std::string_view job_id, const std::optional<std::string>& task) {
    auto found = find_team_job(job_id);
    if (!found) return std::unexpected(std::move(found.error()));
    TeamJob& job = **found;
    std::vector<CancelToken> tokens;
    std::vector<std::string> panes;
    std::string id;
    {
        std::lock_guard guard(job.lock);
        id = job.id;
        // With a single task given, the job's own token stays untouched, so the other tasks go on
        // and new ones can still start.
        if (!task) tokens.push_back(job.stop_token);
        for (const auto& each : job.tasks) {
            if (each.status != TeamTaskStatus::Working && each.status != TeamTaskStatus::Checking) continue;
            if (task && each.id != *task) continue;
            panes.push_back(each.pane);
            if (auto own = job.task_tokens.find(each.id); own != job.task_tokens.end()) tokens.push_back(own->second);
        }
    }
    // Outside the job's lock: cancelling runs callbacks, and stopping takes
    // the engines' and the tool server's locks.
    for (const auto& token : tokens) token.cancel();
    // The tokens are cancelled first, so a worker between two turns finds its token set before it
    // begins another; a turn already under way is ended here.
    for (const auto& pane : panes) stop_team_task(app, pane);
    stop_team_task(app, "team:" + id + ":plan");
    stop_team_task(app, "team:" + id + ":review");
    return {};
}

std::expected<void, std::string> team_cancel(AppContext& app, std::string_view job_id) {
    auto found = find_team_job(job_id);
    if (!found) return std::unexpected(std::move(found.error()));
    TeamJob& job = **found;
    std::lock_guard guard(job.lock);
    // A job in another state counts as success, unchanged, so cancelling twice does no harm.
    if (job.state != TeamJobState::Plan && job.state != TeamJobState::Failed) return {};
    job.state = TeamJobState::Cancelled;
    announce_team_job(app, job);
    return {};
}

std::expected<void, std::string> team_edit(AppContext& app, std::string_view job_id,
                                           const std::vector<json::value>& edits) {
    auto found = find_team_job(job_id);
    if (!found) return std::unexpected(std::move(found.error()));
    TeamJob& job = **found;
    std::lock_guard guard(job.lock);
    if (job.state != TeamJobState::Plan) return std::unexpected(std::string(kPlanApprovedText));
    // Later edits see the effect of earlier ones: after a removal of "a", a tier for "a" finds no
    // task and is skipped.
    for (const auto& edit : edits) apply_edit(job, edit);
    emit_team_job(app, job);
    return {};
}

}  // namespace qv
