/*
 * Runs the copy functions against real git in a temporary repository. The fixture makes a
 * repository with one commit on main and sets the environment so that the machine's git settings
 * play no part. The tests then follow a worktree copy from its making through a commit to its
 * removal, and check how git's failures are turned into messages. Steps within a test build on
 * each other, so their order matters.
 */
#include "team/copies.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A real repository in a temporary folder, git kept away from the machine's
// own configuration.
struct RepoFixture : ::testing::Test {
    TempDir dir;
    // The members below are built from this path, so it must be declared before them.
    fs::path base = fs::canonical(dir.path());
    fs::path repo = base / "app";
    ScopedEnv home{"HOME", base.c_str()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv git_dir{"GIT_DIR", "/nonexistent-repository"};  // must not reach git
    void SetUp() override {
        fs::create_directories(repo / "web" / "admin");
        // The branch is named outright because git's default name can differ, and later checks
        // expect "main".
        ASSERT_TRUE(copy_git_checked(repo, {"init", "-q", "-b", "main"}));
        write("web/index.html", "hello\n");
        ASSERT_EQ(commit_copy_changes(repo, "first").value_or(false), true);
    }
    void write(const std::string& name, std::string_view text) {
        fs::create_directories((repo / name).parent_path());
        std::ofstream(repo / name) << text;
    }
};

TEST_F(RepoFixture, commits_only_when_something_changed_and_names_files_that_are_not_committed) {
    // The fallback is true where false is expected, so an error fails the check as surely as a
    // needless commit would.
    EXPECT_EQ(commit_copy_changes(repo, "nothing").value_or(true), false);
    write("web/new file.txt", "x");
    write("web/index.html", "changed\n");
    auto changed = uncommitted_files(repo);
    ASSERT_TRUE(changed) << changed.error();
    // A changed file and one git does not track yet are both listed, and the name with a space
    // comes without quotes.
    EXPECT_EQ(*changed, (std::vector<std::string>{"web/index.html", "web/new file.txt"}));
    // The newest commit is still the one from SetUp. No author is configured, so the name comes
    // from commit_copy_changes itself.
    EXPECT_EQ(copy_git_checked(repo, {"log", "-1", "--format=%an"}).value(), "Quorvane");
}

TEST_F(RepoFixture, a_worktree_copy_is_made_counted_merged_and_taken_away) {
    auto root = git_root_and_prefix(repo / "web" / "admin");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->root, repo);
    EXPECT_EQ(root->prefix, "web/admin/");
    EXPECT_FALSE(git_root_and_prefix(base));
    EXPECT_EQ(current_branch_name(repo).value(), "main");

    // This is the folder "app-quorvane" beside the repository.
    const fs::path home_folder = copies_home(repo).value();
    auto copy_root = add_copy_worktree(repo, home_folder / "try", "quorvane/try", "HEAD");
    ASSERT_TRUE(copy_root) << copy_root.error();
    // The copy stands for the web folder inside the worktree, while git works on the worktree's
    // root.
    const Copy copy{(*copy_root / "web").string(), repo.string(), repo.string(), copy_root->string(), "quorvane/try"};
    EXPECT_EQ(count_commits_ahead(copy), 0u);
    EXPECT_TRUE(is_merged_into_head(copy));
    std::ofstream(*copy_root / "web" / "more.txt") << "more";
    // Uncommitted work blocks the removal. Once it is committed the removal below succeeds,
    // although the commit was never merged.
    EXPECT_EQ(remove_copy_worktree(repo, *copy_root).error(), "it has changes that are not committed");
    ASSERT_EQ(commit_copy_changes(*copy_root, "more").value_or(false), true);
    EXPECT_EQ(count_commits_ahead(copy), 1u);
    EXPECT_FALSE(is_merged_into_head(copy));

    // The folder is new but the branch exists already, so git refuses. Its "fatal" must not reach
    // the message.
    auto again = add_copy_worktree(repo, home_folder / "other", "quorvane/try", "HEAD");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().starts_with("Git: ")) << again.error();
    EXPECT_EQ(again.error().find("fatal"), std::string::npos) << again.error();

    ASSERT_TRUE(remove_copy_worktree(repo, *copy_root));
    EXPECT_FALSE(fs::exists(home_folder)) << "the copies home goes with its last copy";
    // Nothing was ever made at this path, and removing it still counts as success.
    ASSERT_TRUE(remove_copy_worktree(repo, home_folder / "gone")) << "a folder that is gone is pruned";
}

TEST_F(RepoFixture, a_failed_run_gives_git_first_telling_line) {
    EXPECT_EQ(copy_git_checked(repo, {"checkout", "-q", "no-such-branch"}).error().substr(0, 5), "Git: ");
    // Detaching leaves the commit checked out but no branch, the state in which asking for the
    // branch name has to fail.
    auto detached = copy_git_checked(repo, {"checkout", "-q", "--detach"});
    ASSERT_TRUE(detached) << detached.error();
    EXPECT_EQ(current_branch_name(repo).error(),
              "Your own folder is not on a branch right now, so there is nothing to bring the changes into. Check out "
              "a branch first.");
    // A run that git itself ends with an error still gives an outcome, with `ok` false and the
    // exit code; copy_git_checked turns the same thing into an error.
    auto outcome = run_copy_git(repo, {"rev-parse", "--verify", "nothing-here"});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->ok);
    EXPECT_EQ(outcome->code, 128);
}

}  // namespace
}  // namespace qv
