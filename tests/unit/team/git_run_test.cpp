/*
 * Runs git through the helpers for copies, for team mode and for plain calls, and checks which
 * environment variables reach it and the hooks it starts. The fixture puts made-up keys into the
 * process environment and installs hooks that append what they see to one log. Two tests make
 * commits and worktrees so that the hooks fire, then have the log read line by line. The last one
 * leaves the log alone and asks git itself which repository it works in, while variables name
 * another one.
 */
#include "team/git_run.h"

#include "team/copies.h"
#include "team/team_git.h"

#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// What the program's own environment may hold while it runs git: keys of
// every company, the agents' and the program's own settings.
constexpr std::pair<const char*, const char*> kSecrets[] = {
    {"ANTHROPIC_API_KEY", "secret-anthropic"}, {"OPENAI_API_KEY", "secret-openai"},
    {"GEMINI_API_KEY", "secret-gemini"},       {"GOOGLE_API_KEY", "secret-google"},
    {"CLAUDE_CODE_OAUTH_TOKEN", "secret-claude"}, {"QUORVANE_SYNC_TOKEN", "secret-quorvane"},
    {"openai_api_key", "secret-lower-case"},
};
// Matched against the start of an upper-cased name, so openai_api_key is caught by OPENAI while
// MY_OPENAI_KEY passes.
constexpr std::string_view kHiddenPrefixes[] = {"ANTHROPIC", "CLAUDE", "OPENAI", "GEMINI", "GOOGLE_API", "QUORVANE"};
constexpr std::string_view kHooks[] = {"pre-commit", "commit-msg", "post-checkout", "reference-transaction"};

// A repository whose hooks write the environment they see to a log, one
// block per hook run, with git kept away from the machine's configuration.
struct GitHooks : ::testing::Test {
    TempDir dir;
    // Git prints resolved paths, so the base is resolved too; with a symbolic link in the
    // temporary path the string comparisons with rev-parse would fail.
    fs::path base = fs::canonical(dir.path());
    fs::path repo = base / "app";
    fs::path log = base / "hooks.log";
    ScopedEnv home{"HOME", base.c_str()};
    ScopedEnv global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    ScopedEnv system{"GIT_CONFIG_NOSYSTEM", "1"};
    ScopedEnv kept{"MY_OPENAI_KEY", "kept"};  // a name that only contains a company's
    std::vector<std::unique_ptr<ScopedEnv>> secrets;
    Runtime runtime;

    void SetUp() override {
        // Set before the first git call, so that every git a test starts has had the keys around
        // it.
        for (const auto& [name, value] : kSecrets) secrets.push_back(std::make_unique<ScopedEnv>(name, value));
        fs::create_directories(repo);
        ASSERT_TRUE(copy_git_checked(repo, {"init", "-q", "-b", "main"}));
        // Reading standard input to its end lets git finish writing to hooks such as
        // reference-transaction that are fed through it, and exit 0 lets the commit or checkout go
        // on.
        const std::string hook = "#!/bin/sh\ncat >/dev/null\n{ echo \"== $(basename \"$0\")\"; env; } >> '" +
                                 log.string() + "'\nexit 0\n";
        for (auto name : kHooks) testing::write_program(repo / ".git" / "hooks" / std::string(name), hook);
    }

    std::string read_log() {
        std::ifstream in(log, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Every hook named ran, and none of them saw a key or a setting of the program.
    void expect_hooks_saw_no_secret(const std::vector<std::string_view>& hooks) {
        const std::string text = read_log();
        for (auto name : hooks) EXPECT_NE(text.find("== " + std::string(name) + "\n"), std::string::npos) << name;
        EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
        std::size_t blocks = 0, asked_never = 0, kept_seen = 0;
        std::string_view rest = text;
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            // A last line without a newline empties the rest; npos + 1 would wrap to 0 and the
            // loop would never end.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.starts_with("== ")) ++blocks;
            if (line == "GIT_TERMINAL_PROMPT=0") ++asked_never;
            if (line == "MY_OPENAI_KEY=kept") ++kept_seen;
            // A header such as "== pre-commit" has its first = at 0, which gives an empty name
            // that no prefix matches.
            std::string upper(line.substr(0, line.find('=')));
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            for (auto prefix : kHiddenPrefixes) EXPECT_FALSE(upper.starts_with(prefix)) << line;
        }
        // Without this, an empty log would pass the two comparisons below as 0 == 0.
        EXPECT_GT(blocks, 0u);
        EXPECT_EQ(asked_never, blocks) << "every hook runs in a git that never asks on a terminal";
        EXPECT_EQ(kept_seen, blocks) << "the rest of the environment reaches the hooks";
    }
};

TEST_F(GitHooks, the_hooks_of_a_copys_git_see_no_key) {
    std::ofstream(repo / "a.txt") << "a\n";
    ASSERT_EQ(commit_copy_changes(repo, "first").value_or(false), true);
    auto copy = add_copy_worktree(repo, base / "app-quorvane" / "try", "quorvane/try", "HEAD");
    ASSERT_TRUE(copy) << copy.error();
    expect_hooks_saw_no_secret({"pre-commit", "commit-msg", "post-checkout", "reference-transaction"});
}

TEST_F(GitHooks, the_hooks_of_team_modes_git_see_no_key) {
    // A task that gives no result becomes an error too, so the callers below deal with one kind of
    // failure.
    auto git = [&](std::vector<std::string> arguments) {
        return testing::run_task(runtime, run_team_git(repo, std::move(arguments), CancelToken()))
            .value_or(std::unexpected(std::string("<no end>")));
    };
    std::ofstream(repo / "a.txt") << "a\n";
    ASSERT_TRUE(git({"add", "-A"}));
    auto committed = git({"commit", "-q", "-m", "Team: A"});
    ASSERT_TRUE(committed) << committed.error();
    auto added = git({"worktree", "add", "-q", "-b", "quorvane/team-x/t1", (base / "task").string(), "HEAD"});
    ASSERT_TRUE(added) << added.error();
    expect_hooks_saw_no_secret({"pre-commit", "commit-msg", "post-checkout", "reference-transaction"});
}

TEST_F(GitHooks, variables_that_point_git_elsewhere_never_reach_it) {
    const fs::path other = base / "other";
    fs::create_directories(other);
    ASSERT_TRUE(copy_git_checked(other, {"init", "-q", "-b", "main"}));
    // Set only after the other repository exists: it is a real one, so a variable that got through
    // would show as its path in the answer and not as a git error.
    ScopedEnv git_dir{"GIT_DIR", (other / ".git").c_str()};
    ScopedEnv work_tree{"GIT_WORK_TREE", other.c_str()};
    ScopedEnv index{"GIT_INDEX_FILE", (other / ".git" / "index").c_str()};
    auto top = testing::run_task(runtime, run_git(repo, {"rev-parse", "--show-toplevel", "--absolute-git-dir"}));
    ASSERT_TRUE(top && *top) << (top && !*top ? top->error() : "");
    EXPECT_EQ((*top)->out, repo.string() + "\n" + (repo / ".git").string());
    EXPECT_EQ(run_git_blocking(repo, {"rev-parse", "--show-toplevel"}).value().out, repo.string());
}

}  // namespace
}  // namespace qv
