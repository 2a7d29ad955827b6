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

// The branch's files that have uncommitted changes in the folder, joined by ", ".
asio::awaitable<std::expected<std::string, std::string>> files_in_the_way(AppContext& app, const fs::path& folder,
                                                                         const std::string& branch) {
    Args names{"diff", "--name-only", "HEAD..." + branch};
    auto named = co_await run_team_git(folder, std::move(names));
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
    if (auto own = co_await run_team_git(folder, merge_head); own) co_return std::string(kOwnMergeText);
    Args verify{"rev-parse", task.branch + "^{commit}"};
    auto commit = co_await run_team_git(folder, std::move(verify));
    if (!commit) co_return std::move(commit.error());
    // merge --abort cannot always bring uncommitted changes back, so such a
    // merge is never started.
    auto in_the_way = co_await files_in_the_way(app, folder, task.branch);
    if (!in_the_way) co_return std::move(in_the_way.error());
    if (!in_the_way->empty())
        co_return "these files have changes in your folder that are not committed: " + *in_the_way;
    Args merge{"merge", "-q", "--no-ff", "-m", team_merge_message(task.title, job_start), task.branch};
    auto merged = co_await run_team_git(folder, std::move(merge));
    if (merged) co_return std::nullopt;
    auto head = co_await run_team_git(folder, merge_head);
    if (head && *head == *commit) {
        Args abort{"merge", "--abort"};
        auto aborted = co_await run_team_git(folder, std::move(abort));
        (void)aborted;
    }
    co_return std::move(merged.error());
}

}  // namespace

std::string team_merge_message(std::string_view title, std::string_view job_text) {
    return "Team: " + std::string(title) + " (" + std::string(first_chars(job_text, kMergeJobChars)) + ")";
}

asio::awaitable<std::expected<void, std::string>> team_finish(AppContext& app, std::string job_id, std::string how) {
    auto found = find_team_job(job_id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    const TeamContext team{.app = &app, .state = nullptr, .job = std::move(*found)};

    fs::path folder;
    std::string branch, state, job_start, id;
    std::vector<TeamTask> tasks;
    change_team_job(team, [&](TeamJob& job) {
        id = job.id;
        folder = job.folder;
        branch = job.branch;
        state = job.state;
        tasks = job.tasks;
        job_start = std::string(first_chars(job.text, kMergeJobChars));
    });
    if (state != "ready" && state != "stopped") co_return std::unexpected(std::string(kNotFinishedText));
    if (!claim_job(id)) co_return std::unexpected(std::string(kNotFinishedText));
    ScopeGuard release([&id] { release_job(id); });

    const bool merge = how == "merge";
    std::vector<const TeamTask*> to_merge;
    auto order = check_plan_order(tasks);
    // Nothing is merged out of order: with a broken plan the finish changes nothing.
    if (!order && merge) co_return std::unexpected(std::move(order.error()));
    if (order)
        for (const auto& task_id : *order) {
            const auto task = std::ranges::find(tasks, task_id, &TeamTask::id);
            if (task != tasks.end() && task->status == "done") to_merge.push_back(&*task);
        }

    std::vector<std::string> merged;
    if (merge) {
        Args current_branch{"rev-parse", "--abbrev-ref", "HEAD"};
        auto current = co_await run_team_git(folder, std::move(current_branch));
        if (!current) co_return std::unexpected(std::move(current.error()));
        if (*current != branch)
            co_return std::unexpected("You switched to " + *current + ". Switch back to " + branch + ", then merge.");
        for (const TeamTask* task : to_merge) {
            auto cause = co_await merge_task(app, folder, *task, job_start);
            if (!cause) {
                merged.push_back(task->id);
                continue;
            }
            change_team_job(team, [&](TeamJob& job) { job.merged = merged; });
            co_return std::unexpected(task->title + " could not be merged: " + *cause +
                                      ". Nothing is left half merged. The branch " + task->branch +
                                      " is still there.");
        }
    }

    std::map<std::string, fs::path, std::less<>> copies;
    {
        std::lock_guard guard(team.job->lock);
        copies = team.job->task_copies;
    }
    for (const auto& task : tasks) {
        if (const auto copy = copies.find(task.id); copy != copies.end()) {
            const fs::path& copy_folder = copy->second;
            auto remove = [&folder, &copy_folder] { return remove_copy_worktree(folder, copy_folder); };
            auto removing = app.runtime().settle_blocking("team copy removal", remove);
            std::expected<void, std::string> removed = co_await std::move(removing);
            {
                auto& team_copies = team_copy_folders();
                std::lock_guard guard(team_copies.lock);
                team_copies.folders.erase(copy->second.string());
            }
            if (!removed)
                change_team_job(team, [&](TeamJob& job) {
                    job.notes.push_back("The copy for " + task.title + " is still there, because " + removed.error() +
                                        ": " + lossy_utf8(copy->second.native()));
                });
        }
        if (std::ranges::find(merged, task.id) != merged.end()) {
            Args delete_branch{"branch", "-d", task.branch};
            auto deleted = co_await run_team_git(folder, std::move(delete_branch));
            (void)deleted;
        }
    }

    change_team_job(team, [&](TeamJob& job) {
        job.merged = merged;
        job.state = "done";
    });
    co_return std::expected<void, std::string>();
}

}  // namespace qv
