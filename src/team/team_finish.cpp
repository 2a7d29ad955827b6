#include "team/team_finish.h"

#include "team/copies.h"
#include "team/team_git.h"
#include "team/team_plan.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <algorithm>
#include <set>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOwnMergeText =
    "your folder has a merge of your own that is not finished. Finish or undo that one first";

// The jobs a finish is working on: two finishes of one job could abort each
// other's merge.
struct Finishing {
    std::mutex lock;
    std::set<std::string, std::less<>> jobs;
};

Finishing& finishing() {
    static Finishing list;
    return list;
}

// Takes the job for this finish; false when another finish has it.
bool claim_job(const std::string& id) {
    auto& list = finishing();
    std::lock_guard guard(list.lock);
    return list.jobs.insert(id).second;
}

void release_job(const std::string& id) {
    auto& list = finishing();
    std::lock_guard guard(list.lock);
    list.jobs.erase(id);
}

using Args = std::vector<std::string>;

// A finish is the user's last word on a job at rest, whose own token may be
// cancelled already: only git's time limit ends the finish's git.
asio::awaitable<std::expected<std::string, std::string>> finish_git(const fs::path& folder, Args arguments) {
    const CancelToken no_stop;
    co_return co_await run_team_git(folder, std::move(arguments), no_stop);
}

// The branch's files that have uncommitted changes in the folder, joined by ", ".
asio::awaitable<std::expected<std::string, std::string>> files_in_the_way(AppContext& app, const fs::path& folder,
                                                                         const std::string& branch) {
    Args names{"diff", "--name-only", "HEAD..." + branch};
    auto named = co_await finish_git(folder, std::move(names));
    if (!named) co_return std::unexpected(std::move(named.error()));
    const std::vector<std::string> touched = git_file_list(*named);
    auto read_changes = [&folder] { return uncommitted_files(folder); };
    auto changed = co_await app.runtime().run_blocking(read_changes);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    std::vector<std::string> both;
    for (const auto& file : touched)
        if (std::ranges::find(*changed, file) != changed->end()) both.push_back(file);
    co_return join_texts(both, ", ");
}

// Merges one task's branch; the cause when it was not merged, after which
// no merge of this finish is left half done in the folder.
asio::awaitable<std::optional<std::string>> merge_task(AppContext& app, const fs::path& folder, const TeamTask& task,
                                                      const std::string& job_start) {
    // Each argument list is named first: g++ 12 frees braced temporaries
    // inside a co_await twice.
    Args merge_head{"rev-parse", "-q", "--verify", "MERGE_HEAD"};
    if (auto own = co_await finish_git(folder, merge_head); own) co_return std::string(kOwnMergeText);
    Args verify{"rev-parse", task.branch + "^{commit}"};
    auto commit = co_await finish_git(folder, std::move(verify));
    if (!commit) co_return std::move(commit.error());
    // merge --abort cannot always bring uncommitted changes back, so such a
    // merge is never started.
    auto in_the_way = co_await files_in_the_way(app, folder, task.branch);
    if (!in_the_way) co_return std::move(in_the_way.error());
    if (!in_the_way->empty())
        co_return "these files have changes in your folder that are not committed: " + *in_the_way;
    Args merge{"merge", "-q", "--no-ff", "-m", team_merge_message(task.title, job_start), task.branch};
    auto merged = co_await finish_git(folder, std::move(merge));
    if (merged) co_return std::nullopt;
    auto head = co_await finish_git(folder, merge_head);
    if (head && *head == *commit) {
        Args abort{"merge", "--abort"};
        auto aborted = co_await finish_git(folder, std::move(abort));
        (void)aborted;  // the merge's own reason is the answer either way
    }
    co_return std::move(merged.error());
}

// What a finish reads of the job at its start.
struct FinishStart {
    std::string id;
    fs::path folder;
    std::string branch;
    TeamJobState state = TeamJobState::Planning;
    std::vector<TeamTask> tasks;
    std::string job_start;
};

FinishStart read_finish_start(const TeamContext& team) {
    FinishStart start;
    change_team_job(team, [&](TeamJob& job) {
        start.id = job.id;
        start.folder = job.folder;
        start.branch = job.branch;
        start.state = job.state;
        start.tasks = job.tasks;
        start.job_start = std::string(first_chars(job.text, kMergeJobChars));
    });
    return start;
}

// The done tasks to merge, in dependency order. Nothing is merged out of
// order: with a broken plan a merge changes nothing.
std::expected<std::vector<const TeamTask*>, std::string> tasks_to_merge(const std::vector<TeamTask>& tasks,
                                                                        FinishHow how) {
    std::vector<const TeamTask*> to_merge;
    if (how != FinishHow::Merge) return to_merge;
    auto order = check_plan_order(tasks);
    if (!order) return std::unexpected(std::move(order.error()));
    for (const auto& task_id : *order) {
        const auto task = std::ranges::find(tasks, task_id, &TeamTask::id);
        if (task != tasks.end() && task->status == TeamTaskStatus::Done) to_merge.push_back(&*task);
    }
    return to_merge;
}

// Merges the tasks one after another on the job's own branch; the ids
// merged, or why the next one was not, after which the job shows the ids
// merged so far.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> merge_tasks(
    AppContext& app, const TeamContext& team, const FinishStart& start, const std::vector<const TeamTask*>& to_merge) {
    Args current_branch{"rev-parse", "--abbrev-ref", "HEAD"};
    auto current = co_await finish_git(start.folder, std::move(current_branch));
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (*current != start.branch)
        co_return std::unexpected("You switched to " + *current + ". Switch back to " + start.branch + ", then merge.");
    std::vector<std::string> merged;
    for (const TeamTask* task : to_merge) {
        auto cause = co_await merge_task(app, start.folder, *task, start.job_start);
        if (!cause) {
            merged.push_back(task->id);
            continue;
        }
        change_team_job(team, [&](TeamJob& job) { job.merged = merged; });
        co_return std::unexpected(task->title + " could not be merged: " + *cause +
                                  ". Nothing is left half merged. The branch " + task->branch + " is still there.");
    }
    co_return merged;
}

// Removes one task's copy; a copy that cannot go stays, with a note on the job.
asio::awaitable<void> remove_task_copy(AppContext& app, const TeamContext& team, const fs::path& folder,
                                       const TeamTask& task, const fs::path& copy_folder) {
    auto remove = [&folder, &copy_folder] { return remove_copy_worktree(folder, copy_folder); };
    auto removing = app.runtime().settle_blocking("team copy removal", remove);
    std::expected<void, std::string> removed = co_await std::move(removing);
    {
        auto& team_copies = team_copy_folders();
        std::lock_guard guard(team_copies.lock);
        team_copies.folders.erase(copy_folder.string());
    }
    if (!removed)
        change_team_job(team, [&](TeamJob& job) {
            job.notes.push_back("The copy for " + task.title + " is still there, because " + removed.error() + ": " +
                                lossy_utf8(copy_folder.native()));
        });
}

// Takes every task's copy away and deletes the branches that were merged.
asio::awaitable<void> clean_up_tasks(AppContext& app, const TeamContext& team, const FinishStart& start,
                                     const std::vector<std::string>& merged) {
    std::map<std::string, fs::path, std::less<>> copies;
    {
        std::lock_guard guard(team.job->lock);
        copies = team.job->task_copies;
    }
    for (const auto& task : start.tasks) {
        if (const auto copy = copies.find(task.id); copy != copies.end())
            co_await remove_task_copy(app, team, start.folder, task, copy->second);
        if (std::ranges::find(merged, task.id) != merged.end()) {
            Args delete_branch{"branch", "-d", task.branch};
            auto deleted = co_await finish_git(start.folder, std::move(delete_branch));
            (void)deleted;  // a merged branch left behind holds nothing that is not in the folder
        }
    }
}

}  // namespace

FinishHow finish_how_of(std::string_view how) {
    return how == "merge" ? FinishHow::Merge : FinishHow::Leave;
}

std::string team_merge_message(std::string_view title, std::string_view job_text) {
    return "Team: " + std::string(title) + " (" + std::string(first_chars(job_text, kMergeJobChars)) + ")";
}

asio::awaitable<std::expected<void, std::string>> team_finish(AppContext& app, std::string job_id, FinishHow how) {
    auto found = find_team_job(job_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const TeamContext team{.app = &app, .state = nullptr, .job = std::move(*found)};
    const FinishStart start = read_finish_start(team);
    if (start.state != TeamJobState::Ready && start.state != TeamJobState::Stopped)
        co_return std::unexpected(std::string(kNotFinishedText));
    if (!claim_job(start.id)) co_return std::unexpected(std::string(kNotFinishedText));
    ScopeGuard release([&start] { release_job(start.id); });

    auto to_merge = tasks_to_merge(start.tasks, how);
    if (!to_merge) co_return std::unexpected(std::move(to_merge.error()));
    std::vector<std::string> merged;
    if (how == FinishHow::Merge) {
        auto made = co_await merge_tasks(app, team, start, *to_merge);
        if (!made) co_return std::unexpected(std::move(made.error()));
        merged = std::move(*made);
    }
    co_await clean_up_tasks(app, team, start, merged);

    change_team_job(team, [&](TeamJob& job) {
        job.merged = merged;
        job.state = TeamJobState::Done;
    });
    co_return std::expected<void, std::string>();
}

}  // namespace qv
