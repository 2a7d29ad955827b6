/*
 * Checks how Team mode runs git and reads a folder's rules and files: the texts it returns, its
 * time limit, stopping, and whether child processes end as well. Each test works in a temporary
 * folder that is also HOME, with git's global and system config off, so the machine's own settings
 * do not matter. A slow git is an alias that writes its process id to a file and then sleeps. The
 * tests wait for that id before they stop anything, then poll /proc until the process is gone,
 * which ties them to Linux.
 */
#include "team/team_git.h"

#include "team/copies.h"
#include "util/cancel.h"

#include "support/fake_claude_home.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

struct TeamGit : ::testing::Test {
    TempDir dir;
    // Symlinks are resolved because git prints the real path as its top level, and a test compares
    // the two. It must be declared after dir and before home, since members are built in this
    // order and each uses the one above.
    fs::path base = fs::canonical(dir.path());
    ScopedEnv home{"HOME", base.c_str()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    // Declared last, so it is destroyed first, while the folder and the environment are still in
    // place.
    Runtime runtime;

    // Runs git to its end with a token nobody cancels. A run that does not end becomes the error
    // "<no end>", so callers handle one kind of result.
    std::expected<std::string, std::string> git(const fs::path& folder, std::vector<std::string> arguments) {
        return testing::run_task(runtime, run_team_git(folder, std::move(arguments), CancelToken()))
            .value_or(std::unexpected(std::string("<no end>")));
    }
    void write(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }
};

TEST_F(TeamGit, git_gives_its_trimmed_output_or_its_own_error_and_commits_as_the_program) {
    auto outside = git(base, {"rev-parse", "--show-toplevel"});
    ASSERT_FALSE(outside);
    EXPECT_TRUE(outside.error().starts_with("fatal: not a git repository")) << outside.error();

    ASSERT_TRUE(git(base, {"init", "-q", "-b", "main"}));
    EXPECT_EQ(git(base, {"status", "--porcelain"}).value_or("<failed>"), "");
    EXPECT_EQ(git(base, {"rev-parse", "--show-toplevel"}).value_or("<failed>"), base.string());
    write(base / "a.txt", "a\n");
    ASSERT_TRUE(git(base, {"add", "-A"}));
    ASSERT_TRUE(git(base, {"commit", "-q", "-m", "Team: A"}));
    // No name or email is configured here, so the author can only come from run_team_git itself.
    EXPECT_EQ(git(base, {"log", "-1", "--format=%an <%ae> %s"}).value_or(""),
              "Quorvane <" + std::string(kQuorvaneGitEmail) + "> Team: A");
}

TEST_F(TeamGit, git_that_prints_nothing_on_failure_gives_its_output_or_an_empty_error) {
    write(base / "a.txt", "a\n");
    write(base / "b.txt", "b\n");
    // With --quiet, git reports a difference through its exit code alone. This is a failure with
    // no text to pass on, and the error stays empty instead of being made up.
    auto quiet = git(base, {"diff", "--quiet", "--no-index", "a.txt", "b.txt"});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "");
}

TEST_F(TeamGit, a_missing_git_says_team_mode_cannot_run) {
    // The search path is now just the temporary folder, which holds no git.
    ScopedEnv path{"PATH", base.c_str()};
    EXPECT_EQ(git(base, {"status"}).error(), "Git is not installed, so Team mode cannot run");
}

// Gone, or a zombie nobody waits for.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The line looks like "42 (sleep) Z 1", with the state two places after the closing bracket.
    // The search goes from the end because a program's name may itself contain brackets or spaces.
    const auto close = text.rfind(')');
    // No text means there is no such process any more. A zombie counts as gone because it has
    // ended and only its entry is left.
    return text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z");
}

TEST_F(TeamGit, git_dies_with_an_abandoned_wait) {
    ASSERT_TRUE(git(base, {"init", "-q", "-b", "main"}));
    const fs::path pid_file = base / "pid";
    // $$ is the shell's own id, and exec turns that shell into sleep under the same id. The file
    // therefore names the very process that has to die.
    std::vector<std::string> slow{"-c", "alias.slow=!echo $$ > '" + pid_file.string() + "'; exec sleep 30", "slow"};
    auto stop = CancelToken();
    // Git gets a separate token that is never cancelled. Cancelling stop only ends the race, so
    // git can die only because its waiting task was dropped.
    auto run = testing::start_task(runtime, race_cancel(stop, run_team_git(base, std::move(slow), CancelToken())));
    pid_t pid = 0;
    ASSERT_TRUE(testing::eventually([&] {
        std::ifstream in(pid_file);
        return static_cast<bool>(in >> pid);
    }));
    stop.cancel();
    auto ended = testing::wait_for(run);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(*ended) << "the wait was abandoned";
    EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); })) << "git's child still runs";
}

TEST_F(TeamGit, a_hanging_git_ends_at_its_time_limit_or_its_stop_and_its_children_with_it) {
    ASSERT_TRUE(git(base, {"init", "-q", "-b", "main"}));
    struct Case {
        std::string name;
        const char* limit_ms;  // none keeps the program's own limit
        bool stop;
        std::string error;
    };
    // Both limits are far below the 60 seconds of sleep, so a run that ends early was ended by the
    // limit or by the stop. The error text tells which.
    const std::vector<Case> cases{
        {"limit", "1500", false, std::string(kGitTooLongText)},
        {"stop", nullptr, true, "Stopped"},
    };
    for (const auto& c : cases) {
        ScopedEnv limit{"QUORVANE_TEST_TEAM_GIT_MS", c.limit_ms};
        const fs::path pid_file = base / (c.name + ".pid");
        std::vector<std::string> hang{"-c", "alias.hang=!echo $$ > '" + pid_file.string() + "'; exec sleep 60", "hang"};
        CancelToken stop;
        auto run = testing::start_task(runtime, run_team_git(base, std::move(hang), stop));
        pid_t pid = 0;
        ASSERT_TRUE(testing::eventually([&] {
            std::ifstream in(pid_file);
            return static_cast<bool>(in >> pid);
        })) << c.name;
        // The id has been read by now, so the stop meets a git that is really running.
        if (c.stop) stop.cancel();
        auto ended = testing::wait_for(run);
        ASSERT_TRUE(ended) << c.name;
        ASSERT_FALSE(*ended) << c.name;
        EXPECT_EQ(ended->error(), c.error) << c.name;
        EXPECT_TRUE(testing::eventually([&] { return process_gone(pid); })) << c.name << ": git's child still runs";
    }
    CancelToken stopped;
    // Cancelled before the call. The alias would create the marker file, so its absence proves
    // that no git was started.
    stopped.cancel();
    const fs::path marker = base / "ran";
    std::vector<std::string> touch{"-c", "alias.mark=!touch '" + marker.string() + "'", "mark"};
    auto refused = testing::run_task(runtime, run_team_git(base, std::move(touch), stopped));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error(), "Stopped");
    EXPECT_FALSE(fs::exists(marker)) << "a stopped job starts no git";
}

TEST_F(TeamGit, rule_files_come_in_order_cut_to_5000_characters_and_unreadable_ones_are_left_out) {
    EXPECT_TRUE(read_folder_rules(base).empty());
    std::string long_rules;
    // 6000 characters of two bytes each. The cut counts characters, so 5000 of them and 10,000
    // bytes are left.
    for (int i = 0; i < 6000; ++i) long_rules += "é";
    write(base / "AGENTS.md", long_rules);
    // The three bytes in front are a UTF-8 byte order mark, which is removed. This file comes
    // first in the result although it was written second.
    write(base / "CLAUDE.md", "\xEF\xBB\xBFUse tabs.");
    auto rules = read_folder_rules(base);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0], "Use tabs.");
    EXPECT_EQ(rules[1].size(), 10'000u) << "5000 two-byte characters";

    // The byte FF cannot occur in UTF-8. Such a file is left out whole, as is the one below with
    // 1,000,001 bytes, which is not merely cut.
    write(base / "CLAUDE.md", "bad \xFF byte");
    write(base / "AGENTS.md", std::string(1'000'001, 'x'));
    EXPECT_TRUE(read_folder_rules(base).empty());
    write(base / "AGENTS.md", "");
    EXPECT_TRUE(read_folder_rules(base).empty());
}

TEST_F(TeamGit, a_folder_file_is_read_only_inside_the_folder) {
    fs::create_directories(base / "app");
    write(base / "secret.txt", "outside");
    write(base / "app" / "ok.txt", "inside");
    // The link's name lies inside the folder but its target does not, so looking at the name alone
    // would let it through.
    fs::create_symlink(base / "secret.txt", base / "app" / "link.txt");
    const fs::path app = base / "app";
    EXPECT_EQ(read_folder_file(app, "ok.txt").value_or(""), "inside");
    EXPECT_EQ(read_folder_file(app, "../secret.txt").error(), "That is outside the folder the user picked");
    EXPECT_EQ(read_folder_file(app, "link.txt").error(), "That is outside the folder the user picked");
    EXPECT_EQ(read_folder_file(app, "none.txt").error(), "There is no file called none.txt");
}

TEST(TeamMessage, a_team_message_is_a_chat_message_with_text_files) {
    auto message = team_message("user", "Do it", {{"a.txt", "A"}, {"b.txt", "B"}});
    EXPECT_EQ(message.role, "user");
    EXPECT_EQ(message.text, "Do it");
    ASSERT_EQ(message.files.size(), 2u);
    EXPECT_EQ(message.files[1].name, "b.txt");
    EXPECT_EQ(message.files[1].text, "B");
    EXPECT_FALSE(message.files[1].image);
    EXPECT_TRUE(message.made.empty());
}

}  // namespace
}  // namespace qv
