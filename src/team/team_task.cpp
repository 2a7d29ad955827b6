/*
 * Carries one task from an empty worktree to a committed and checked result. The copy is made
 * first and the branches of the needed tasks are merged into it; then worker turns run in it, each
 * followed by a commit and, if the task has one, a check. A check may hand back a message, which
 * joins the conversation and leads to another turn. The job is read and written in short locked
 * steps between the awaits, so the code works on snapshots of the task.
 */
#include "team/team_task.h"

#include "agents/claude_turns.h"
#include "team/copies.h"
#include "team/team_check.h"
#include "team/team_git.h"
#include "team/team_models.h"
#include "util/runtime.h"
#include "util/text.h"

#include <algorithm>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Commits everything the worker changed on the task's branch; whether a
// commit was made.
asio::awaitable<std::expected<bool, std::string>> commit_task_work(fs::path copy, std::string title,
                                                                   CancelToken stop) {
    // Stages new, changed and deleted files alike, so the worker does not have to run git itself.
    std::vector<std::string> add{"add", "-A"};
    if (auto added = co_await run_team_git(copy, std::move(add), stop); !added)
        co_return std::unexpected(added.error());
    std::vector<std::string> status{"status", "--porcelain"};
    auto changed = co_await run_team_git(copy, std::move(status), stop);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    // Porcelain output is empty when nothing changed. Returning here matters because git commit
    // exits with an error when there is nothing to commit.
    if (changed->empty()) co_return false;
    std::vector<std::string> commit{"commit", "-q", "-m", "Team: " + title};
    if (auto committed = co_await run_team_git(copy, std::move(commit), stop); !committed)
        co_return std::unexpected(committed.error());
    co_return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_task_files(const fs::path& folder,
                                                                 const std::vector<std::string>& files) {
    std::vector<std::pair<std::string, std::string>> attached;
    // The limit counts entries looked at, not files attached: of 8 names the first 6 are tried,
    // and if one of those cannot be read, 5 are attached and the seventh is still not tried.
    for (std::size_t i = 0; i < std::min(files.size(), kTaskFileLimit); ++i) {
        auto text = read_folder_file(folder, files[i]);
        // A file of exactly kAttachedFileBytes is still attached; a longer one is left out whole
        // rather than cut.
        if (!text || text->size() > kAttachedFileBytes) continue;
        attached.emplace_back(files[i], std::move(*text));
    }
    return attached;
}

// The file list only instructs the worker; nothing here enforces it. An empty list turns into "any
// that the task needs".
std::string team_worker_prompt(std::string_view title, std::string_view brief, const std::vector<std::string>& files) {
    return "You are one helper on a small team, working on one task in your own copy of the project. Do only this task "
           "and keep to the files named. Other helpers do the other tasks.\n\nTask: " +
           std::string(title) + "\n" + std::string(brief) + "\n\nFiles you may change: " +
           (files.empty() ? std::string("any that the task needs") : join_texts(files, ", ")) +
           "\nWhen you are done, say in one or two lines what you changed.";
}

asio::awaitable<std::expected<fs::path, std::string>> prepare_task_copy(TeamContext team, std::string task_id,
                                                                        CancelToken stop) {
    TeamTask task;
    fs::path folder;
    std::string tag, base;
    std::vector<std::string> needed;
    // Everything needed later is copied in one locked step, since the lock cannot be held across
    // the awaits below. `needed` keeps the order of depends_on, which is the order of the merges.
    change_team_job(team, [&](TeamJob& job) {
        if (TeamTask* found = job.find_task(task_id)) task = *found;
        folder = job.folder;
        tag = job.tag;
        base = job.base;
        for (const auto& need : task.depends_on)
            if (TeamTask* other = job.find_task(need)) needed.push_back(other->branch);
    });

    auto home = copies_home(folder);
    if (!home) co_return std::unexpected(std::move(home.error()));
    // Tag and task id keep the copies of different tasks apart: tag "ab" and task "t1" give
    // "team-ab-t1".
    const fs::path copy_folder = *home / ("team-" + tag + "-" + task.id);
    // Captures locals by reference, which holds because this coroutine awaits the call before it
    // goes on.
    auto add = [&] { return add_copy_worktree(folder, copy_folder, task.branch, base); };
    auto adding = team.app->runtime().settle_blocking("team task copy", add);
    std::expected<fs::path, std::string> made = co_await std::move(adding);
    if (!made) co_return std::unexpected("The copy of the folder could not be made: " + made.error());
    const fs::path copy = std::move(*made);

    // Recorded before the merges, so the job knows of the copy even when one of them fails.
    change_team_job(team, [&](TeamJob& job) { job.task_copies.insert_or_assign(task_id, copy); });
    {
        auto& copies = team_copy_folders();
        std::lock_guard guard(copies.lock);
        copies.folders.insert(copy.string());
    }

    // The scheduler starts a task after its needs are Done, so these branches already hold their
    // commits. A branch without commits of its own merges as already up to date.
    for (const auto& branch : needed) {
        std::vector<std::string> merge{"merge", "-q", "--no-edit", branch};
        auto merged = co_await run_team_git(copy, std::move(merge), stop);
        if (merged) continue;
        // The abort runs also after a stop, so the copy is not left mid-merge.
        const CancelToken no_stop;
        std::vector<std::string> abort{"merge", "--abort"};
        auto aborted = co_await run_team_git(copy, std::move(abort), no_stop);
        (void)aborted;  // the task fails with the merge's own reason either way
        // A stop makes the merge fail as well, so it is told apart here; otherwise the note would
        // blame the branch.
        if (stop.is_cancelled()) co_return std::unexpected(std::string(kStoppedText));
        co_return std::unexpected("This task could not be built on " + branch + ": " + merged.error());
    }

    // Set last, so a task with a worktree has one in which every needed branch is merged.
    change_team_job(team, [&](TeamJob& job) {
        if (TeamTask* found = job.find_task(task_id)) found->worktree = copy.string();
    });
    co_return copy;
}

asio::awaitable<std::expected<void, TurnError>> run_team_task(TeamContext team, std::string task_id,
                                                              CancelToken stop) {
    auto copy = co_await prepare_task_copy(team, task_id, stop);
    if (!copy) co_return std::unexpected(std::move(copy.error()));
    std::optional<TeamTask> task;
    {
        // Read again after the copy was made; from here on the turns and the check use this
        // snapshot.
        std::lock_guard guard(team.job->lock);
        if (TeamTask* found = team.job->find_task(task_id)) task = *found;
    }
    if (!task) co_return std::unexpected(std::string("The task is gone"));

    const fs::path folder = *copy;
    auto attachments =
        co_await team.app->runtime().run_blocking([&] { return read_task_files(folder, task->files); });
    // Grows with each round: the instruction, the worker's answer, then the check's message if
    // there is one, so a repeated turn sees what went before.
    std::vector<Message> conversation{
        team_message("user", team_worker_prompt(task->title, task->brief, task->files), attachments)};

    // Not a count: 0 is the first turn, and 1 stands for each later one.
    int attempt = 0;
    std::optional<TeamChoice> first_choice;
    for (;;) {
        // A stop that came before the turn was registered would miss it.
        if (stop.is_cancelled()) co_return std::unexpected(turn_stopped());
        TeamTurnRequest request{.folder = folder.string(),
                                .team = team,
                                .tier = task->tier,
                                .pane = task->pane,
                                .messages = conversation,
                                .role = "worker",
                                .preferred = attempt == 0 ? std::nullopt : first_choice,
                                .task = task_id};
        auto turn = co_await pick_team_model(std::move(request));
        if (!turn) co_return std::unexpected(std::move(turn.error()));
        // Later turns pass this as `preferred`, so a repair asks for the model choice that did the
        // first turn.
        if (attempt == 0) first_choice = turn->choice;
        conversation.push_back(team_message("assistant", turn->text, {}));

        // Committed before the check, so the work is on the branch even if the check fails or the
        // task is stopped afterwards.
        auto committed = co_await commit_task_work(folder, task->title, stop);
        if (!committed) co_return std::unexpected(std::move(committed.error()));
        if (!task->check) {
            // The note is left only for a task without a check; with one, the check runs even when
            // nothing was committed.
            if (!*committed)
                change_team_job(team, [&](TeamJob& job) {
                    if (TeamTask* found = job.find_task(task_id)) found->note = std::string(kNoFilesChangedText);
                });
            co_return std::expected<void, TurnError>();
        }

        TaskCheck check{.team = team,
                        .task = task_id,
                        .check = *task->check,
                        .copy = folder,
                        .stop = stop,
                        .conversation = conversation,
                        .attempt = attempt};
        auto checked = co_await check_team_task(std::move(check));
        if (!checked) co_return std::unexpected(std::move(checked.error()));
        // No message from the check means that no further turn is wanted, and the task ends as a
        // success.
        if (!*checked) co_return std::expected<void, TurnError>();
        conversation.push_back(std::move(**checked));
        attempt = 1;
    }
}

}  // namespace qv
