/*
 * Runs a user's saved check command in a copy of the repository and checks when it may run, what
 * it returns and what a team job does with the result. The fixture writes one script to the
 * repository and to the copy, saves and allows the command, and then either runs the check alone
 * or runs a whole job with a scripted worker. Permission rests on a fingerprint made in the main
 * folder, so the script must be written before the command is saved. The job tests then read the
 * task's status, the count of checks and the worker's turns.
 */
#include "team/team_check.h"

#include "apps/command_fingerprint.h"
#include "apps/folder_commands.h"
#include "team_fixture.h"

#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TeamFixture;

class TeamCheck : public TeamFixture {
public:
    // Saves the command for the repository, allowed as it stands when `allowed`.
    void save_command(const std::string& name, const std::string& run, bool on = true, bool allowed = true) {
        const std::string folder = pick(repo);
        auto saved = commands_set_list(*app->files_state, folder, {PageCommand{name, run, on}});
        ASSERT_TRUE(saved) << saved.error();
        if (allowed) {
            // The fingerprint is taken from the folder and the command as they are now. Editing
            // check.sh afterwards makes the permission lapse, so a test with a new script saves
            // again unless it wants the refusal.
            ASSERT_TRUE(allow_command(app->files_state->commands_file, folder, name, command_fingerprint(folder, run)));
        }
    }
    void write(const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << bytes;
    }
    // The script in the repository, committed, and the same in the copy.
    void script(const std::string& text) {
        write(repo / "check.sh", text);
        ASSERT_EQ(commit_copy_changes(repo, "check").value_or(false), true);
        write(copy / "check.sh", text);
    }
    // Folds three outcomes into one result: a task that gave nothing, a check that was refused or
    // failed, and a run with its code and output. Only the failure's text survives, so a test that
    // needs its kind has to call run_allowed_check itself.
    std::expected<CheckRun, std::string> check(const std::string& name = "test", CancelToken stop = {}) {
        AllowedCheck allowed{.files = app->files_state, .main = repo, .copy = copy, .name = name, .stop = stop};
        auto ran = testing::run_task(fixture.app().runtime(), run_allowed_check(std::move(allowed)));
        if (!ran) return std::unexpected(std::string("did not end"));
        if (!*ran) return std::unexpected(std::move(ran->error().text));
        return std::move(**ran);
    }
    json::object job_with_check(const std::string& script_text, json::object workers = {}) {
        script(script_text);
        save_command("test", "sh check.sh");
        return run_job(json::array{json::object{{"id", "t1"}, {"title", "Fix"}, {"brief", "Fix it."}, {"check", "test"}}},
                       std::move(workers));
    }
    std::uint64_t checks() {
        auto job = find_team_job(job_id).value();
        std::lock_guard guard(job->lock);
        return job->checks;
    }
    // The worker's turns in order, each with the pid of the child that read it:
    // a second turn goes on in the first one's conversation.
    std::vector<std::pair<std::int64_t, std::string>> worker_turns() {
        std::vector<std::pair<std::int64_t, std::string>> turns;
        for (auto& line : claude.records()) {
            const auto* input = line.as_object().if_contains("input");
            if (!input || input->as_object().at("type") != "user") continue;
            std::string text;
            for (const auto& block : input->at_pointer("/message/content").as_array())
                if (block.at("type") == "text") text += block.at("text").as_string();
            if (text.find("\n\nTask: Fix\n") != std::string::npos || text.starts_with("The check test failed"))
                turns.emplace_back(line.at("pid").to_number<std::int64_t>(), std::move(text));
        }
        return turns;
    }

    fs::path copy = claude.home / "copy";
    testing::ScopedEnv tail{"QUORVANE_TEST_CHECK_TAIL_MS", "1500"};
};

// With n = 2, abcdef keeps its last three characters. The cut comes before the trimming: abc,
// newline, space with n = 3 keeps bc, newline, space, and only then loses the white space.
TEST(TeamCheckText, last_chars_keeps_n_plus_one_characters_trimmed) {
    EXPECT_EQ(last_chars("abcdef", 2), "def");
    EXPECT_EQ(last_chars("  ab  ", 10), "ab");
    EXPECT_EQ(last_chars("xé€😀", 2), "é€😀") << "characters, not bytes";
    EXPECT_EQ(last_chars("abc\n ", 3), "bc") << "trimmed after the cut";
    EXPECT_EQ(last_chars("abc\n  ", 2), "");
    EXPECT_EQ(last_chars(std::string(10'000, 'x'), 3000).size(), 3001u);
}

TEST_F(TeamCheck, a_run_gives_the_exit_code_and_output_in_order_and_a_signal_counts_as_minus_one) {
    script("echo one\necho two >&2\necho three\nexit 7\n");
    save_command("test", "sh check.sh");
    auto ran = check();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 7);
    // The two pipes are read side by side: only each one's own order is fixed.
    EXPECT_LT(ran->output.find("one\n"), ran->output.find("three\n"));
    EXPECT_NE(ran->output.find("two\n"), std::string::npos);
    // 4 + 4 + 6 bytes: nothing is lost from either pipe and nothing is added.
    EXPECT_EQ(ran->output.size(), 14u);

    script("kill -9 $$\n");
    save_command("test", "sh check.sh");
    ran = check();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, -1);
}

TEST_F(TeamCheck, background_processes_neither_outlive_the_check_nor_keep_it_running) {
    const fs::path pid_file = claude.home / "sleeper.pid";
    // The sleeper inherits the output pipes, so waiting for them to close would take 300 seconds.
    // Its pid goes to a file outside the copy for the look below.
    script("sleep 300 &\necho $! > '" + pid_file.string() + "'\nexit 0\n");
    save_command("test", "sh check.sh");
    const auto start = std::chrono::steady_clock::now();
    auto ran = check();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0);
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists("/proc/" + pid) || ::kill(std::stoi(pid), 0) != 0; }))
        << "the sleeper was killed with the group";

    // A printer that never goes quiet is cut off once the shell has been gone a while.
    script("(while :; do echo tick; sleep 0.1; done) &\nexit 0\n");
    save_command("test", "sh check.sh");
    ran = check();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 0);
    EXPECT_TRUE(ran->output.starts_with("tick\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(TeamCheck, only_line_endings_of_the_copys_script_may_differ_from_the_allowed_one) {
    script("echo ok\nexit 0\n");
    save_command("test", "sh check.sh");
    struct Case {
        std::string copy_text;
        bool runs;
    };
    // A carriage return before a newline is part of a line ending; one alone is content, and for
    // the shell it does not even end the line.
    const std::vector<Case> cases{
        {"echo ok\r\nexit 0\r\n", true},
        {"echo changed\nexit 0\n", false},
        {"echo ok\rexit 0\n", false},
    };
    for (const auto& c : cases) {
        write(copy / "check.sh", c.copy_text);
        auto ran = check();
        if (c.runs) {
            ASSERT_TRUE(ran) << c.copy_text << ": " << ran.error();
            // Run with its carriage returns, the script would print one after ok, so the exact
            // text shows that they do not reach the shell.
            EXPECT_EQ(ran->output, "ok\n");
        } else {
            ASSERT_FALSE(ran) << c.copy_text;
            EXPECT_EQ(ran.error(), kScriptChangedText);
        }
    }
    fs::remove(copy / "check.sh");
    auto missing = check();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), kScriptChangedText) << "a script gone from the copy counts as changed";
}

TEST_F(TeamCheck, a_command_switched_off_never_allowed_or_changed_since_is_refused) {
    script("exit 0\n");
    save_command("test", "sh check.sh", false);
    auto ran = check();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "There is no command with that name. Only the user can add one.");

    save_command("fresh", "sh check.sh", true, false);
    ran = check("fresh");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), kNotAllowedYetText);

    save_command("test", "sh check.sh");
    // The script changes in the main folder and in the copy alike. The two still match, so it is
    // the fingerprint that no longer fits, not the comparison with the copy.
    script("echo edited\nexit 0\n");
    ran = check();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), kNotAllowedYetText) << "the main folder's script changed after the yes";
}

TEST_F(TeamCheck, an_endless_check_runs_until_it_is_stopped) {
    script("while :; do sleep 1; done\n");
    save_command("test", "sh check.sh");
    CancelToken stop;
    // Built by hand, as check() would wait for the end. The token in it and the local one share
    // their state, so the cancel below reaches the run.
    AllowedCheck allowed{.files = app->files_state, .main = repo, .copy = copy, .name = "test", .stop = stop};
    auto running = testing::start_task(fixture.app().runtime(), run_allowed_check(std::move(allowed)));
    EXPECT_EQ(running.wait_for(std::chrono::milliseconds(700)), std::future_status::timeout);
    stop.cancel();
    auto ran = testing::wait_for(running);
    ASSERT_TRUE(ran);
    ASSERT_FALSE(*ran);
    EXPECT_EQ(ran->error().kind, CheckFailure::Stopped);
    EXPECT_EQ(ran->error().text, "Stopped");
}

TEST_F(TeamCheck, a_passing_check_ends_the_task_done_after_one_turn) {
    auto ready = job_with_check("exit 0\n");
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "done") << t1.at("note");
    EXPECT_EQ(t1.at("round"), 1);
    EXPECT_EQ(checks(), 1u);
    // The checking status has passed by the time the job is ready, so it is looked for in the
    // snapshots taken on the way.
    bool checking = false;
    for (auto& snapshot : snapshots(job_id))
        if (snapshot.at("state") == "running") checking = checking || task_of(snapshot, "t1").at("status") == "checking";
    EXPECT_TRUE(checking);
}

TEST_F(TeamCheck, a_failed_check_gives_the_worker_a_second_turn_with_its_output) {
    // The marker lets one unchanged script fail first and pass later: the first run creates it and
    // exits with 3, the second finds it and exits with 0.
    const fs::path mark = claude.home / "failed-once";
    auto ready = job_with_check("if [ -e '" + mark.string() + "' ]; then exit 0; fi\ntouch '" + mark.string() +
                                "'\nhead -c 10000 /dev/zero | tr '\\0' x\necho\necho the end\nexit 3\n");
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "done") << t1.at("note");
    EXPECT_EQ(t1.at("note"), "The check test failed, so the helper tries once more.");
    EXPECT_EQ(t1.at("round"), 2);
    EXPECT_EQ(checks(), 2u);
    auto turns = worker_turns();
    ASSERT_EQ(turns.size(), 2u);
    // The output ends in newline, "the end", newline: 1 + 7 + 1 = 9 characters. Of the 3,001 kept,
    // 2,992 are therefore x, and trimming then drops the last newline.
    const std::string tail = std::string(2992, 'x') + "\nthe end";
    EXPECT_EQ(turns[1].second, "The check test failed (exit code 3). Its output:\n" + tail +
                                   "\n\nFix it, then say in one line what you changed.")
        << "3,001 characters of the output are kept";
}

// The script exits with 1 every time, so the second turn can't help. There is no third: two
// checks, two turns, then the task fails.
TEST_F(TeamCheck, a_check_that_fails_twice_fails_the_task) {
    auto ready = job_with_check("echo broken\nexit 1\n", json::object{{"Fix", json::object{{"answer", "I fixed it."}}}});
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "failed");
    EXPECT_EQ(t1.at("note"), "The check test failed twice");
    EXPECT_EQ(checks(), 2u);
    auto turns = worker_turns();
    ASSERT_EQ(turns.size(), 2u);
    EXPECT_NE(turns[0].second.find("\n\nTask: Fix\nFix it.\n"), std::string::npos);
    EXPECT_EQ(turns[1].first, turns[0].first) << "the second turn goes on in the first one's conversation";
    EXPECT_EQ(turns[1].second,
              "The check test failed (exit code 1). Its output:\nbroken\n\nFix it, then say in one line what you changed.");
}

// The worker also rewrites check.sh, yet the note names the missing permission, so that reason
// goes first. A check that can't be run leaves the task done, not failed.
TEST_F(TeamCheck, a_check_not_allowed_or_with_a_changed_script_is_skipped_with_a_note) {
    script("exit 1\n");
    save_command("test", "sh check.sh", true, false);
    auto ready = run_job(json::array{json::object{{"id", "t1"}, {"title", "Fix"}, {"brief", "Fix it."}, {"check", "test"}}},
                         json::object{{"Fix", json::object{{"write", json::array{json::object{{"path", "check.sh"}, {"text", "exit 0\n"}}}}}}});
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "done");
    EXPECT_EQ(t1.at("note"), "The check test was not run: you have not allowed it in this folder yet.");
}

// Here the command is allowed, so only the edit in the worker's copy stands in the way. Running
// the new script would let a worker pass by writing exit 0 over its own check.
TEST_F(TeamCheck, a_worker_that_edits_the_checks_script_gets_no_check) {
    auto ready = job_with_check("exit 1\n", json::object{{"Fix", json::object{{"write", json::array{json::object{
                                                                           {"path", "check.sh"}, {"text", "exit 0\n"}}}}}}});
    auto t1 = task_of(ready, "t1");
    EXPECT_EQ(t1.at("status"), "done");
    EXPECT_EQ(t1.at("note"),
              "The check test was not run: this helper changed the script it uses, and you allowed the old one.");
}

}  // namespace
}  // namespace qv
