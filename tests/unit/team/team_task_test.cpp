/*
 * Checks how one team task is carried out: what its worker is told, which branch and copy its work
 * lands in, and how the work of the tasks it needs is brought in. Jobs go through run_job() with a
 * script for the workers, keyed by task title, against a git repository on disk. The tests then
 * read the finished snapshot and ask git about branches and copies. The base, the tag and the
 * copies come from the job itself, so they are copied under its lock, and git runs after the lock
 * is released.
 */
#include "team/team_task.h"

#include "team_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TeamFixture;

class TeamTaskRun : public TeamFixture {
public:
    // Puts files into the main folder and commits them before a job starts. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    void commit_files(const std::vector<std::pair<std::string, std::string>>& files) {
        // Each stream is a temporary that closes at the end of its statement, so the bytes are on
        // disk before git add reads them. Binary mode keeps the lengths exact.
        for (const auto& [name, text] : files) std::ofstream(repo / name, std::ios::binary) << text;
        ASSERT_TRUE(copy_git_checked(repo, {"add", "-A"}));
        ASSERT_EQ(commit_copy_changes(repo, "files").value_or(false), true);
    }
    // Looks for the heading line that the worker prompt builds. The line end after the title
    // matters: without it "Write" would also match "Write A". If no turn fits, the test is marked
    // as failed and gets an empty text.
    std::string worker_turn(std::string_view title) {
        for (auto& text : claude.turn_texts())
            if (text.find("\n\nTask: " + std::string(title) + "\n") != std::string::npos) return text;
        ADD_FAILURE() << "no worker turn for " << title;
        return {};
    }
    std::string base() {
        auto job = find_team_job(job_id).value();
        std::lock_guard guard(job->lock);
        return job->base;
    }
    // Builds the script of a worker that writes one file, such as
    // {"write":[{"path":"a.txt","text":"one\n"}]}.
    static json::object writes(std::string path, std::string text) {
        return json::object{{"write", json::array{json::object{{"path", std::move(path)}, {"text", std::move(text)}}}}};
    }
};

TEST(TeamWorkerPrompt, the_instruction_names_every_file_or_any) {
    // The wording is fixed to the letter because other tests find worker turns by parts of it: the
    // opening "You are one helper" and the "Task:" line.
    EXPECT_EQ(team_worker_prompt("Login form", "Make it.", {"a.txt", "b.txt"}),
              "You are one helper on a small team, working on one task in your own copy of the project. Do only this "
              "task and keep to the files named. Other helpers do the other tasks.\n\nTask: Login form\nMake it.\n\n"
              "Files you may change: a.txt, b.txt\nWhen you are done, say in one or two lines what you changed.");
    EXPECT_NE(team_worker_prompt("T", "B", {}).find("\n\nFiles you may change: any that the task needs\n"),
              std::string::npos);
}

TEST_F(TeamTaskRun, a_worker_sees_at_most_six_readable_files_of_at_most_60000_bytes) {
    fs::create_directories(claude.home / "elsewhere");
    std::ofstream(claude.home / "elsewhere" / "outside.txt") << "OUTSIDE";
    // The link lies inside the repository but leads out of it. If it were followed, OUTSIDE would
    // turn up in the prompt.
    fs::create_symlink(claude.home / "elsewhere" / "outside.txt", repo / "link.txt");
    // 60'000 bytes is the largest size still shown and 60'001 the first one left out.
    commit_files({{"big.txt", std::string(60'000, 'b')},
                  {"bigger.txt", std::string(60'001, 'c')},
                  {"small.txt", "SMALL"},
                  {"seventh.txt", "SEVENTH"},
                  {"eighth.txt", "EIGHTH"}});
    // The limit of six counts names, not files shown. The first six are big, bigger, missing,
    // link, .git and small, and of these only big.txt and small.txt are shown. seventh.txt and
    // eighth.txt could be read, but they come too late in the list.
    const json::array files{"big.txt", "bigger.txt", "missing.txt", "link.txt", ".git", "small.txt", "seventh.txt",
                            "eighth.txt"};
    auto ready = run_job(json::array{json::object{{"id", "t1"}, {"title", "Read"}, {"brief", "Look."}, {"files", files}}},
                         json::object());
    EXPECT_EQ(task_of(ready, "t1").at("status"), "done");

    const std::string turn = worker_turn("Read");
    // The list of files the worker may change still holds the full eight names, also those whose
    // text is not shown.
    EXPECT_NE(turn.find("Files you may change: big.txt, bigger.txt, missing.txt, link.txt, .git, small.txt, "
                        "seventh.txt, eighth.txt\n"),
              std::string::npos);
    for (std::string_view name : {"big.txt", "small.txt"})
        EXPECT_NE(turn.find("--- File: " + std::string(name) + " ---"), std::string::npos) << name;
    for (std::string_view name : {"bigger.txt", "missing.txt", "link.txt", ".git", "seventh.txt", "eighth.txt"})
        EXPECT_EQ(turn.find("--- File: " + std::string(name) + " ---"), std::string::npos) << name;
    EXPECT_EQ(turn.find("OUTSIDE"), std::string::npos);
}

TEST_F(TeamTaskRun, each_task_commits_on_its_own_branch_and_one_that_changes_nothing_says_so) {
    // The script has an entry for "Write A" only, so the worker of "Nothing" leaves its copy as it
    // was.
    auto ready = run_job(json::array{json::object{{"id", "t1"}, {"title", "Write A"}, {"brief", "Write a.txt."}},
                                     json::object{{"id", "t2"}, {"title", "Nothing"}, {"brief", "Look only."}}},
                         json::object{{"Write A", writes("a.txt", "made by t1\n")}});
    auto t1 = task_of(ready, "t1");
    ASSERT_EQ(t1.at("status"), "done") << t1.at("note");
    EXPECT_EQ(t1.at("note"), "");
    EXPECT_EQ(t1.at("round"), 1);
    EXPECT_EQ(t1.at("company"), "claude");
    const std::string branch(t1.at("branch").as_string());
    // base..branch lists the commits the branch has on top of the base. One line of output means
    // one commit, named after the task.
    EXPECT_EQ(git(repo, {"log", "--format=%s", base() + ".." + branch}), "Team: Write A");
    // The file ends in a line end, but git() hands the output back without it.
    EXPECT_EQ(git(repo, {"show", branch + ":a.txt"}), "made by t1");

    const fs::path copy(std::string(t1.at("worktree").as_string()));
    std::string tag;
    {
        auto job = find_team_job(job_id).value();
        std::lock_guard guard(job->lock);
        tag = job->tag;
    }
    // The copy lies beside the repository, not in it, in a folder named from the job's tag and the
    // task's id.
    EXPECT_EQ(copy, repo.parent_path() / "app-quorvane" / ("team-" + tag + "-t1"));
    EXPECT_EQ(check_picked_folder(*app->store, copy.string()).value(), copy.string())
        << "a task's copy counts as picked";
    EXPECT_EQ(git(repo, {"status", "--porcelain"}), "") << "the main folder is untouched";

    auto t2 = task_of(ready, "t2");
    EXPECT_EQ(t2.at("status"), "done");
    EXPECT_EQ(t2.at("note"), "No files were changed.");
    // A task that changed nothing still has a branch, with no commit of its own on it.
    EXPECT_EQ(git(repo, {"rev-list", "--count", base() + ".." + std::string(t2.at("branch").as_string())}), "0");
}

TEST_F(TeamTaskRun, a_task_is_built_on_what_it_needs_in_order_and_a_conflict_stops_it) {
    // t1 and t2 write different text to the same new file, so their branches cannot be merged
    // without a conflict. t3 needs both and runs into it; t4 needs only t1 and is not affected.
    auto ready = run_job(
        json::array{json::object{{"id", "t1"}, {"title", "One"}, {"brief", "Write a."}},
                    json::object{{"id", "t2"}, {"title", "Two"}, {"brief", "Write a too."}},
                    json::object{{"id", "t3"}, {"title", "Both"}, {"brief", "Use both."}, {"depends_on", json::array{"t1", "t2"}}},
                    json::object{{"id", "t4"}, {"title", "After"}, {"brief", "Use one."}, {"depends_on", json::array{"t1"}}}},
        json::object{{"One", writes("a.txt", "one\n")}, {"Two", writes("a.txt", "two\n")}, {"After", writes("b.txt", "b\n")}});
    auto t3 = task_of(ready, "t3");
    ASSERT_EQ(t3.at("status"), "failed");
    const std::string t2_branch(task_of(ready, "t2").at("branch").as_string());
    EXPECT_TRUE(std::string(t3.at("note").as_string()).starts_with("This task could not be built on " + t2_branch + ": "))
        << t3.at("note");
    const fs::path copy3(std::string(t3.at("worktree").as_string()));
    EXPECT_TRUE(copy3.empty()) << "a task that could not be built has no worktree yet";
    auto job = find_team_job(job_id).value();
    fs::path made;
    {
        std::lock_guard guard(job->lock);
        // The snapshot names no worktree for t3, but the folder was made, and the job keeps its
        // path in task_copies.
        made = job->task_copies.at("t3");
    }
    // The newest commit in the copy is t1's own, so t1 went in and nothing of t2 stayed.
    EXPECT_EQ(git(made, {"log", "-1", "--format=%s"}), "Team: One") << "t1 was merged first";
    // Git keeps MERGE_HEAD only while a merge is unfinished, so failing to resolve it is the
    // wanted result.
    EXPECT_FALSE(copy_git_checked(made, {"rev-parse", "-q", "--verify", "MERGE_HEAD"})) << "the failed merge was aborted";
    EXPECT_EQ(git(made, {"status", "--porcelain"}), "");

    auto t4 = task_of(ready, "t4");
    ASSERT_EQ(t4.at("status"), "done") << t4.at("note");
    const std::string t4_branch(t4.at("branch").as_string());
    // t4 did not write a.txt itself; the file is on its branch because the branch was built on t1.
    EXPECT_EQ(git(repo, {"show", t4_branch + ":a.txt"}), "one");
    EXPECT_EQ(git(repo, {"log", "-1", "--format=%s", t4_branch}), "Team: After");
}

}  // namespace
}  // namespace qv
