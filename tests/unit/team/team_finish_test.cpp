/*
 * Runs the team_finish command on real git repositories and checks what merging or leaving does to
 * the job's state, its branches, its worktree copies and the user's own folder. A test first calls
 * made() or three(), which build a ready job with committed task branches, put it in the
 * process-wide list and set job_id. The other helpers look the job up by job_id, so they need that
 * call first. Results are read from two sides, the job's snapshot and git itself. Job fields are
 * read and changed under the job's lock, because the backend works on the same object.
 */
#include "team/team_finish.h"

#include "team_fixture.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TeamFixture;

class TeamFinish : public TeamFixture {
public:
    // A "ready" job made by hand, without agents: each task's branch holds one
    // commit of its file, made in the task's own worktree copy.
    json::object made(std::vector<std::tuple<std::string, std::string, std::vector<std::string>, std::string>> tasks,
                      std::string text = "Build the thing") {
        // The counter goes up once, in the id, and the tag then uses the same number. The first
        // job is finish-job-1 with tag x1, and its task t1 gets the branch quorvane/team-x1/t1.
        auto job = std::make_shared<TeamJob>();
        job->id = "finish-job-" + std::to_string(++count);
        job->tag = "x" + std::to_string(count);
        job->text = std::move(text);
        job->folder = repo;
        job->branch = "main";
        // Every task branch starts at this commit, even when the task depends on another. The
        // branch of t2 therefore holds b.txt but not the a.txt of t1, and the files only come
        // together through the merges.
        job->base = git(repo, {"rev-parse", "HEAD"});
        job->state = TeamJobState::Ready;
        for (auto& [id, title, needs, file] : tasks) {
            TeamTask task;
            task.id = id;
            task.title = title;
            task.depends_on = needs;
            task.status = TeamTaskStatus::Done;
            task.branch = "quorvane/team-" + job->tag + "/" + id;
            // Copies lie next to the repository and not inside it, so they never show up as
            // untracked files when a test reads the status of repo.
            const fs::path copy = repo.parent_path() / "app-quorvane" / ("team-" + job->tag + "-" + id);
            EXPECT_TRUE(add_copy_worktree(repo, copy, task.branch, job->base));
            // The stream is a temporary that closes at the end of the statement, so the text is on
            // disk before the commit below. With README.md as the file this overwrites the
            // committed one, which gives a change instead of a new file.
            std::ofstream(copy / file) << id << "\n";
            // An error and a plain false both fail here, so a task branch without its commit is
            // noticed at once.
            EXPECT_EQ(commit_copy_changes(copy, "Team: " + title).value_or(false), true);
            task.worktree = copy.string();
            job->task_copies[id] = copy;
            {
                // The shared set of copy folders has its own lock, apart from the job's. The path
                // is entered by hand so that the merge test can see finishing take it out again.
                auto& folders = team_copy_folders();
                std::lock_guard guard(folders.lock);
                folders.folders.insert(copy.string());
            }
            // This stores a copy of the task, so each field has to be set before it.
            job->tasks.push_back(task);
        }
        job_id = job->id;
        add_team_job(job);
        // The snapshot is taken with the job's lock held. Tests keep the result because it still
        // has the branch names after finishing has deleted the branches.
        std::lock_guard guard(job->lock);
        return team_job_snapshot(*job);
    }
    // Three tasks writing a.txt, b.txt and c.txt; t2 and t3 need t1.
    json::object three(std::vector<std::string> needs2 = {"t1"}, std::vector<std::string> needs3 = {"t1"}) {
        return made({{"t1", "One", {}, "a.txt"}, {"t2", "Two", needs2, "b.txt"}, {"t3", "Three", needs3, "c.txt"}});
    }
    // The job list lives as long as the process, so ids stay unique across the tests of one run.
    inline static int count = 0;
    // An empty id means the job made last. The answer is plain text: "null" when the command
    // succeeded, otherwise its error. The value of how goes through unchecked, so a test can send
    // words the command has no special case for.
    std::string finish(std::string how, std::string id = "") {
        return fixture.answer_text("team_finish", json::object{{"job", id.empty() ? job_id : id}, {"how", std::move(how)}});
    }
    // value() throws when the id is not in the list, which fails the test instead of letting it go
    // on with an empty job.
    TeamJobRef job() { return find_team_job(job_id).value(); }
    // Runs f on the live job with its lock held. f must not call last() or copies(), which take
    // the same lock.
    template <class F>
    void change(F&& f) {
        auto found = job();
        std::lock_guard guard(found->lock);
        f(*found);
    }
    json::object last() {
        auto found = job();
        std::lock_guard guard(found->lock);
        return team_job_snapshot(*found);
    }
    // Returns a copy made while the lock is held, so callers can loop over it and touch the disk
    // without holding the lock.
    std::map<std::string, fs::path, std::less<>> copies() {
        auto found = job();
        std::lock_guard guard(found->lock);
        return found->task_copies;
    }
    bool has_branch(const json::object& snapshot, std::string_view id) {
        const std::string branch(task_of(snapshot, id).at("branch").as_string());
        // The full ref name lets only a branch match, not a tag or a commit. It avoids git(),
        // which would record a test failure for a branch that is rightly gone.
        return copy_git_checked(repo, {"rev-parse", "-q", "--verify", "refs/heads/" + branch}).has_value();
    }
    std::vector<std::string> merges() {
        std::vector<std::string> subjects;
        // Only commits with more than one parent are listed, oldest first, so the result is the
        // merge order. A fast-forward would not appear, so these tests also require a real merge
        // commit for each task.
        for (auto& line : git_file_list(git(repo, {"log", "--merges", "--reverse", "--format=%s"})))
            subjects.push_back(line);
        return subjects;
    }
};

TEST(TeamMergeMessage, the_job_text_is_cut_after_60_characters) {
    const std::string sixty(60, 'j');
    EXPECT_EQ(team_merge_message("T", sixty), "Team: T (" + sixty + ")");
    EXPECT_EQ(team_merge_message("T", sixty + "k"), "Team: T (" + sixty + ")");
    // The last case has 61 characters in 63 bytes. Keeping 60 characters gives 61 bytes, while a
    // cut after 60 bytes would split the first é in half.
    EXPECT_EQ(team_merge_message("T", std::string(59, 'j') + "éé"), "Team: T (" + std::string(59, 'j') + "é)");
}

TEST_F(TeamFinish, only_a_ready_or_stopped_job_can_be_finished) {
    auto ready = three();
    for (TeamJobState state : {TeamJobState::Running, TeamJobState::Reviewing, TeamJobState::Plan,
                               TeamJobState::Planning, TeamJobState::Failed, TeamJobState::Cancelled,
                               TeamJobState::Done}) {
        // The same job is forced through each state in turn. Setting the field directly skips the
        // backend, so the count taken next includes just what came before the refusal.
        change([&](TeamJob& j) { j.state = state; });
        const auto before = snapshots(job_id).size();
        EXPECT_EQ(finish("merge"), "The team is not finished yet") << team_job_state_name(state);
        EXPECT_EQ(snapshots(job_id).size(), before + 1) << "the refusal still announces the job";
    }
    // An unknown id has its own error, different from that of a job in the wrong state.
    EXPECT_EQ(finish("merge", "nope"), "That team job is not there any more");
    EXPECT_EQ(copies().size(), 3u);
    for (auto& [id, folder] : copies()) EXPECT_TRUE(fs::exists(folder)) << id;
}

TEST_F(TeamFinish, merge_brings_each_branch_in_dependency_order_and_cleans_up) {
    // t1 comes last in the list but first in the order.
    auto ready = made({{"t2", "Two", {"t1"}, "b.txt"}, {"t3", "Three", {"t1"}, "c.txt"}, {"t1", "One", {}, "a.txt"}});
    // Read before the merge, so the paths can be checked afterwards whatever the job still
    // remembers.
    const auto kept = copies();
    EXPECT_EQ(finish("merge"), "null");
    auto done = last();
    EXPECT_EQ(done.at("state"), "done");
    // t1 has to come first because both others need it. t2 and t3 are then free together and keep
    // their order in the list.
    EXPECT_EQ(done.at("merged"), (json::array{"t1", "t2", "t3"}));
    EXPECT_EQ(merges(), (std::vector<std::string>{"Team: One (Build the thing)", "Team: Two (Build the thing)",
                                                  "Team: Three (Build the thing)"}));
    EXPECT_EQ(git(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
    for (std::string_view id : {"t1", "t2", "t3"}) EXPECT_FALSE(has_branch(ready, id)) << id;
    for (auto& [id, folder] : kept) EXPECT_FALSE(fs::exists(folder)) << id;
    // Removing the folders alone would leave git's own records of them behind, so git's list is
    // checked too.
    EXPECT_EQ(git(repo, {"worktree", "list", "--porcelain"}).find("team-"), std::string::npos);
    {
        auto& folders = team_copy_folders();
        std::lock_guard guard(folders.lock);
        for (auto& [id, folder] : kept) EXPECT_FALSE(folders.folders.contains(folder.string())) << id;
    }
    EXPECT_EQ(finish("merge"), "The team is not finished yet") << "done is final";
}

TEST_F(TeamFinish, leave_keeps_every_branch_and_takes_the_copies_away) {
    auto ready = three();
    // The new branch below starts at the same commit, so an equal hash afterwards proves that
    // nothing was added.
    const auto head = git(repo, {"rev-parse", "HEAD"});
    git(repo, {"checkout", "-q", "-b", "elsewhere"});
    EXPECT_EQ(finish("keep them"), "null") << "any answer but merge leaves, on any branch";
    auto done = last();
    EXPECT_EQ(done.at("state"), "done");
    EXPECT_EQ(done.at("merged"), json::array());
    EXPECT_EQ(git(repo, {"rev-parse", "HEAD"}), head);
    for (std::string_view id : {"t1", "t2", "t3"}) EXPECT_TRUE(has_branch(ready, id)) << id;
    for (auto& [id, folder] : copies()) EXPECT_FALSE(fs::exists(folder)) << id;
}

TEST_F(TeamFinish, on_another_branch_nothing_is_merged_until_the_user_switches_back) {
    auto ready = three();
    git(repo, {"checkout", "-q", "-b", "other"});
    EXPECT_EQ(finish("merge"), "You switched to other. Switch back to main, then merge.");
    // The refusal leaves the job ready, which is why the same command works after switching back.
    EXPECT_EQ(last().at("state"), "ready");
    EXPECT_TRUE(merges().empty());
    git(repo, {"checkout", "-q", "main"});
    EXPECT_EQ(finish("merge"), "null");
    EXPECT_EQ(merges().size(), 3u);
}

TEST_F(TeamFinish, a_conflict_on_the_second_merge_stops_with_nothing_half_merged) {
    auto ready = three({}, {});
    // The user commits a b.txt to main after the task branches were made, and the branch of t2
    // adds its own b.txt. The second merge therefore conflicts, while t1 with a.txt goes in
    // without trouble before it.
    std::ofstream(repo / "b.txt") << "the user's b\n";
    ASSERT_EQ(commit_copy_changes(repo, "mine").value_or(false), true);
    const std::string two_branch(task_of(ready, "t2").at("branch").as_string());
    const std::string failed = finish("merge");
    EXPECT_TRUE(failed.starts_with("Two could not be merged: ")) << failed;
    EXPECT_TRUE(failed.ends_with(". Nothing is left half merged. The branch " + two_branch + " is still there."))
        << failed;
    auto after = last();
    EXPECT_EQ(after.at("state"), "ready");
    // The merge of t1 is kept and recorded, although the command as a whole failed.
    EXPECT_EQ(after.at("merged"), (json::array{"t1"}));
    EXPECT_EQ(merges(), (std::vector<std::string>{"Team: One (Build the thing)"}));
    // MERGE_HEAD exists only while a merge is unfinished, so its absence shows that the failed
    // merge was undone.
    EXPECT_FALSE(copy_git_checked(repo, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}));
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
    // Even t1, already merged, keeps its branch and copy: cleaning up waits until every merge has
    // succeeded.
    for (std::string_view id : {"t1", "t2", "t3"}) EXPECT_TRUE(has_branch(ready, id)) << id;
    for (auto& [id, folder] : copies()) EXPECT_TRUE(fs::exists(folder)) << id;
}

TEST_F(TeamFinish, a_merge_of_the_users_own_or_uncommitted_changes_in_its_files_stop_it_untouched) {
    auto ready = made({{"t1", "One", {}, "README.md"}});
    // The task changes the same tracked file, so merging would have to overwrite this uncommitted
    // edit.
    std::ofstream(repo / "README.md") << "my own edit\n";
    EXPECT_EQ(finish("merge"), "One could not be merged: these files have changes in your folder that are not committed: "
                               "README.md. Nothing is left half merged. The branch " +
                                   std::string(task_of(ready, "t1").at("branch").as_string()) + " is still there.");
    std::ifstream kept(repo / "README.md");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "my own edit\n");

    // Drops the edit, so that the second half can only be stopped by the unfinished merge.
    git(repo, {"checkout", "--", "README.md"});
    git(repo, {"checkout", "-q", "-b", "side"});
    std::ofstream(repo / "side.txt") << "side\n";
    ASSERT_EQ(commit_copy_changes(repo, "side").value_or(false), true);
    git(repo, {"checkout", "-q", "main"});
    // A merge of the user's own, not yet committed.
    git(repo, {"-c", "user.name=Me", "-c", "user.email=me@example.com", "merge", "-q", "--no-ff", "--no-commit", "side"});
    const std::string own = git(repo, {"rev-parse", "MERGE_HEAD"});
    EXPECT_TRUE(finish("merge").starts_with("One could not be merged: your folder has a merge of your own that is not "
                                            "finished. Finish or undo that one first. "));
    EXPECT_EQ(git(repo, {"rev-parse", "MERGE_HEAD"}), own) << "the user's merge is left alone";
}

TEST_F(TeamFinish, a_stopped_job_merges_only_its_done_tasks_and_a_broken_order_changes_nothing) {
    auto ready = three({}, {});
    // t1 and t3 stay done while t2 does not. The need "gone" names no task, so no valid order
    // exists.
    change([](TeamJob& j) {
        j.state = TeamJobState::Stopped;
        j.find_task("t2")->status = TeamTaskStatus::Stopped;
        j.find_task("t3")->depends_on = {"gone"};
    });
    const std::string broken = finish("merge");
    EXPECT_NE(broken, "null");
    EXPECT_EQ(last().at("state"), "stopped");
    // t1 could have been merged by itself, so the empty list shows that the order is worked out
    // before the first merge.
    EXPECT_TRUE(merges().empty());

    change([](TeamJob& j) { j.find_task("t3")->depends_on.clear(); });
    EXPECT_EQ(finish("merge"), "null");
    EXPECT_EQ(last().at("merged"), (json::array{"t1", "t3"}));
    // The work of t2 was not merged, so its branch is kept.
    EXPECT_TRUE(has_branch(ready, "t2"));
    EXPECT_FALSE(has_branch(ready, "t1"));
}

TEST_F(TeamFinish, a_copy_with_changes_stays_with_a_note_and_one_deleted_by_hand_counts_as_gone) {
    auto ready = three();
    const auto kept = copies();
    // A single untracked file is enough for the copy to count as changed.
    std::ofstream(kept.at("t1") / "scratch.txt") << "not committed\n";
    fs::remove_all(kept.at("t2"));
    EXPECT_EQ(finish("merge"), "null");
    auto done = last();
    EXPECT_EQ(done.at("state"), "done");
    EXPECT_EQ(done.at("notes"), (json::array{"The copy for One is still there, because it has changes that are not "
                                             "committed: " +
                                             kept.at("t1").string()}));
    EXPECT_TRUE(fs::exists(kept.at("t1") / "scratch.txt"));
    EXPECT_FALSE(fs::exists(kept.at("t3")));
    // Git refuses to delete a branch that is checked out in a worktree, so this branch stays as
    // long as its copy does. The job still ends as done.
    EXPECT_TRUE(has_branch(ready, "t1")) << "a branch its copy still uses is not deleted";
    EXPECT_FALSE(has_branch(ready, "t2"));
}

TEST_F(TeamFinish, of_two_finishes_at_once_one_is_refused) {
    three();
    auto first = testing::start_task(fixture.app().runtime(), team_finish(fixture.app(), job_id, FinishHow::Merge));
    // Both are started before either is waited for, so they compete for the same ready job. Which
    // one wins is left open.
    auto second = testing::start_task(fixture.app().runtime(), team_finish(fixture.app(), job_id, FinishHow::Merge));
    auto a = testing::wait_for(first);
    auto b = testing::wait_for(second);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->has_value(), b->has_value());
    EXPECT_EQ(a->has_value() ? b->error() : a->error(), "The team is not finished yet");
    // Three merges and not six: the refused call did not repeat any.
    EXPECT_EQ(merges().size(), 3u);
}

}  // namespace
}  // namespace qv
