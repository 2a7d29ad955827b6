#include "platform/proc.h"

#include "support/run_task.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "util/text.h"

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <sys/stat.h>
#include <thread>

namespace qv {
namespace {

using testing::alive;
using testing::run_task;
using testing::ScopedEnv;
using testing::TempDir;

struct Ended {
    std::mutex lock;
    std::vector<std::string> lines;
    std::promise<std::string> end;
};

// Starts `sh -c script` as a line child and collects what it gives.
std::pair<ChildRef, std::shared_ptr<Ended>> start_sh(Runtime& runtime, const std::string& script) {
    auto ended = std::make_shared<Ended>();
    auto child = start_line_child(runtime, LineChildOptions{
        .program = "/bin/sh",
        .arguments = {"-c", script},
        .on_line = [ended](json::value v) {
            std::lock_guard guard(ended->lock);
            ended->lines.push_back(write_json(v));
        },
        .on_end = [ended](std::string text) { ended->end.set_value(std::move(text)); },
    });
    EXPECT_TRUE(child) << (child ? "" : child.error());
    return {child ? *child : nullptr, ended};
}

std::string end_text(Ended& ended) {
    auto future = ended.end.get_future();
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "<no end>";
    return future.get();
}

TEST(LineChild, the_end_text_is_the_last_error_line_or_the_exit_code) {
    Runtime runtime;
    struct Case {
        const char* script;
        const char* end;
    };
    std::string long_error = "i=0; while [ $i -lt 400 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done; "
                             "echo 'the real reason' >&2; exit 1";
    const Case cases[] = {
        {"exit 3", "The tool closed (code 3)"},
        {"kill -9 $$", "The tool closed (code -1)"},
        {"echo 'first' >&2; echo 'it broke' >&2; printf '\\n\\n  \\n' >&2; exit 1", "it broke"},
        {long_error.c_str(), "the real reason"},
    };
    for (const auto& c : cases) {
        auto [child, ended] = start_sh(runtime, c.script);
        EXPECT_EQ(end_text(*ended), c.end) << c.script;
        EXPECT_TRUE(child->gone());
    }
}

TEST(LineChild, lines_go_both_ways_and_only_json_comes_back) {
    Runtime runtime;
    auto [child, ended] = start_sh(runtime, "echo 'not json'; echo '{\"a\":1}'; cat");
    ASSERT_TRUE(child->send_line(R"({"b":[1,2]})"));
    ASSERT_TRUE(child->send_line("plain words"));
    ASSERT_TRUE(child->send_line(R"("last")"));
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard guard(ended->lock);
            if (ended->lines.size() == 3) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard guard(ended->lock);
        EXPECT_EQ(ended->lines, (std::vector<std::string>{R"({"a":1})", R"({"b":[1,2]})", R"("last")"}));
    }
    kill_child_group(*child);
    EXPECT_FALSE(child->send_line("{}"));
    EXPECT_NE(end_text(*ended), "<no end>");
}

// Lines come out the same whether they arrive whole, several in one read or
// cut anywhere across reads; a last line without its line feed counts too.
TEST(LineChild, lines_cut_across_reads_come_out_whole) {
    Runtime runtime;
    auto [child, ended] = start_sh(runtime,
                                   "printf '{\"a\":'; sleep 0.05; printf '1}\\n{\"b\":2}\\n{\"c\"'; sleep 0.05; "
                                   "printf ':[3]}\\n\\n{\"d\":\"'; sleep 0.05; printf 'x\\\\n\"}\\n{\"e\":5}'");
    EXPECT_NE(end_text(*ended), "<no end>");
    std::lock_guard guard(ended->lock);
    EXPECT_EQ(ended->lines,
              (std::vector<std::string>{R"({"a":1})", R"({"b":2})", R"({"c":[3]})", R"({"d":"x\n"})", R"({"e":5})"}));
}

TEST(LineChild, letting_go_kills_the_whole_group) {
    Runtime runtime;
    TempDir dir;
    std::string pid_file = (dir / "grandchild").string();
    auto [child, ended] = start_sh(runtime, "sleep 60 & echo $! > " + pid_file + "; wait");
    pid_t grandchild = 0;
    for (int i = 0; i < 200 && grandchild == 0; ++i) {
        std::ifstream(pid_file) >> grandchild;
        if (grandchild == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(grandchild, 0);
    ASSERT_TRUE(alive(grandchild));
    child.reset();
    EXPECT_NE(end_text(*ended), "<no end>");
    for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(grandchild));
}

// A tool call the child makes runs on a lane or a worker and may wait there
// for what the child printed before it; the reader must get to it without
// any of those threads.
TEST(LineChild, the_reader_needs_no_thread_that_waits_on_its_lines) {
    Runtime runtime({.threads = 2, .lanes = 2, .reader_lanes = 1});
    auto seen = std::make_shared<std::promise<void>>();
    std::shared_future<void> line_seen = seen->get_future().share();
    std::atomic<int> waiting = 0;
    std::vector<std::future<bool>> waits;
    auto wait_for_line = [&]() -> asio::awaitable<bool> {
        ++waiting;
        co_return line_seen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    };
    for (int i = 0; i < 2; ++i) {
        waits.push_back(asio::co_spawn(runtime.next_lane(), wait_for_line(), asio::use_future));
        waits.push_back(asio::co_spawn(runtime.make_strand(), wait_for_line(), asio::use_future));
    }
    for (int i = 0; i < 500 && waiting < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(waiting, 4);
    auto child = start_line_child(runtime, LineChildOptions{
        .program = "/bin/sh",
        .arguments = {"-c", "echo '{\"call\":1}'; exec sleep 60"},
        .on_line = [seen](json::value) { seen->set_value(); },
    });
    ASSERT_TRUE(child) << child.error();
    for (auto& wait : waits) {
        ASSERT_EQ(wait.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(wait.get());
    }
}

TEST(LineChild, a_program_that_cannot_start_says_why) {
    Runtime runtime;
    auto missing = start_line_child(runtime, LineChildOptions{.program = "/no/such/program"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "The tool did not start: No such file or directory (os error 2)");
    auto bad_folder = start_line_child(runtime, LineChildOptions{.program = "/bin/true", .folder = "/no/such/folder"});
    ASSERT_FALSE(bad_folder);
    EXPECT_EQ(bad_folder.error(), "The tool did not start: No such file or directory (os error 2)");
}

std::optional<std::expected<ShellResult, std::string>> run(Runtime& runtime, ShellCommandOptions options) {
    return run_task(runtime, run_shell_command(std::move(options)));
}

// Commands run in the user's login shell, which reads the home folder's
// profile: the tests give it a home of their own.
TEST(ShellCommand, runs_to_its_end_and_gives_every_line) {
    Runtime runtime;
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    std::vector<std::string> lines;
    auto result = run(runtime, {.command = "pwd; echo; echo 'err' >&2; printf 'tail  \\t\\n'; exit 4",
                                .folder = dir.path(),
                                .on_line = [&](std::string line) { lines.push_back(std::move(line)); }});
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->outcome, ShellOutcome::Exited);
    EXPECT_EQ((*result)->exit_code, 4);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"", std::filesystem::canonical(dir.path()).string(), "err", "tail"}));
}

TEST(ShellCommand, background_programs_die_with_the_command_and_limits_hold) {
    Runtime runtime;
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    std::string pid_file = (dir / "bg").string();
    auto done = run(runtime, {.command = "sleep 60 >/dev/null 2>&1 & echo $! > " + pid_file, .folder = dir.path()});
    ASSERT_TRUE(done && *done);
    pid_t background = 0;
    std::ifstream(pid_file) >> background;
    ASSERT_GT(background, 0);
    for (int i = 0; i < 100 && alive(background); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(alive(background));

    auto timed_out = run(runtime, {.command = "sleep 30", .time_limit = std::chrono::milliseconds(200)});
    ASSERT_TRUE(timed_out && *timed_out);
    EXPECT_EQ((*timed_out)->outcome, ShellOutcome::TimedOut);

    CancelToken stop;
    std::thread stopper([stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.cancel();
    });
    auto stopped = run(runtime, {.command = "sleep 30", .stop = stop});
    stopper.join();
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ((*stopped)->outcome, ShellOutcome::Stopped);

    auto missing = run(runtime, {.command = "true", .folder = "/no/such/folder"});
    ASSERT_TRUE(missing);
    ASSERT_FALSE(*missing);
    EXPECT_EQ(missing->error(), "The command did not start: No such file or directory (os error 2)");
}

TEST(CapturedRun, the_input_is_written_whole_and_the_limit_ends_the_whole_group) {
    Runtime runtime;
    TempDir dir;
    const std::string big(1024 * 1024, 'x');
    // Long enough for a program that hangs to have started; never reached by one that ends.
    constexpr auto kShort = std::chrono::seconds(1);
    constexpr auto kLong = std::chrono::seconds(15);
    struct Case {
        const char* what;
        std::string script;
        std::string input;
        bool timed_out;
        std::string out;
    };
    const Case cases[] = {
        {"the input comes back whole, then its end", "cat; echo end", big, false, big + "end\n"},
        {"an empty input is an ended one", "cat; echo end", "", false, "end\n"},
        {"an end before reading does not fail the run", "echo early", big, false, "early\n"},
        {"a program that never reads cannot hold the write", "echo $$ > " + (dir / "pid").string() + "; exec sleep 30",
         big, true, ""},
        {"what the program left running goes with it",
         "cat >/dev/null; sleep 30 & echo $! > " + (dir / "pid").string() + "; wait", "in", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir / "pid");
        auto run = run_task(runtime, run_captured(CaptureOptions{.program = "/bin/sh",
                                                                 .arguments = {"-c", c.script},
                                                                 .input = c.input,
                                                                 .time_limit = c.timed_out ? kShort : kLong}));
        ASSERT_TRUE(run && *run);
        EXPECT_EQ((*run)->timed_out, c.timed_out);
        EXPECT_TRUE((*run)->out == c.out) << (*run)->out.size() << " bytes";
        if (c.timed_out) {
            pid_t left = 0;
            std::ifstream(dir / "pid") >> left;
            ASSERT_GT(left, 0);
            EXPECT_TRUE(testing::ends_within(left));
        }
    }
}

TEST(CapturedRun, a_stop_ends_the_whole_group_and_an_early_one_starts_nothing) {
    Runtime runtime;
    TempDir dir;
    using Limit = std::optional<std::chrono::steady_clock::duration>;
    for (const Limit limit : {Limit(), Limit(std::chrono::seconds(15))}) {
        SCOPED_TRACE(limit ? "with a time limit" : "without a time limit");
        std::filesystem::remove(dir / "pid");
        CancelToken stop;
        auto run = run_task(runtime, run_captured(CaptureOptions{
                                         .program = "/bin/sh",
                                         .arguments = {"-c", "sleep 30 & echo $! > " + (dir / "pid").string() +
                                                                 "; echo ready; wait"},
                                         .time_limit = limit,
                                         .stop = stop,
                                         .on_output = [stop](std::string_view) {
                                             stop.cancel();
                                             return true;
                                         }}));
        ASSERT_TRUE(run && *run);
        EXPECT_TRUE((*run)->stopped);
        EXPECT_FALSE((*run)->timed_out);
        pid_t left = 0;
        std::ifstream(dir / "pid") >> left;
        ASSERT_GT(left, 0);
        EXPECT_TRUE(testing::ends_within(left));
    }

    CancelToken early;
    early.cancel();
    auto run = run_task(runtime, run_captured(CaptureOptions{
                                     .program = "/bin/sh",
                                     .arguments = {"-c", "touch " + (dir / "started").string()},
                                     .stop = early}));
    ASSERT_TRUE(run && *run);
    EXPECT_TRUE((*run)->stopped);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(dir / "started"));
}

TEST(ChildEnvironment, keys_and_the_programs_own_settings_stay_behind) {
    ScopedEnv a("openai_api_key", "k1");
    ScopedEnv b("Claude_Config", "k2");
    ScopedEnv c("MY_OPENAI_KEY", "kept");
    ScopedEnv d("QUORVANE_HOME", "/x");
    ScopedEnv e("ANTHROPIC_API_KEY", "k3");
    EnvVars env = child_env();
    auto has = [&](std::string_view name) {
        return std::any_of(env.begin(), env.end(), [&](const auto& p) { return p.first == name; });
    };
    EXPECT_FALSE(has("openai_api_key"));
    EXPECT_FALSE(has("Claude_Config"));
    EXPECT_FALSE(has("QUORVANE_HOME"));
    EXPECT_FALSE(has("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(has("MY_OPENAI_KEY"));
    EXPECT_TRUE(has("PATH"));
    const auto hidden = hidden_env_names();
    for (const char* name : {"openai_api_key", "Claude_Config", "QUORVANE_HOME", "ANTHROPIC_API_KEY"})
        EXPECT_NE(std::find(hidden.begin(), hidden.end(), name), hidden.end()) << name;
    EXPECT_EQ(std::find(hidden.begin(), hidden.end(), "PATH"), hidden.end());
}

// A launcher ends once it has handed its work on: what it started lives on,
// its output goes nowhere, and one that hangs is ended with its group.
TEST(Launcher, what_it_started_lives_on_and_a_hanging_one_ends_at_its_limit) {
    TempDir folder;
    ScopedEnv key("OPENAI_API_KEY", "sk-not-for-children");
    const auto launcher = folder / "launcher";
    std::ofstream(launcher) << "#!/bin/sh\necho noise\n(sleep 0.3; echo \"key:${OPENAI_API_KEY-}\" > '"
                            << (folder / "started").string() << "') &\nexit 4\n";
    std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
    auto ran = run_launcher(launcher, {}, std::chrono::seconds(20));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->outcome, ShellOutcome::Exited);
    EXPECT_EQ(ran->exit_code, 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string seen;
    while (seen != "key:\n" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream in(folder / "started");
        seen.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(seen, "key:\n") << "what the launcher started did not live on, or saw a key";

    const auto hanging = folder / "hanging";
    std::ofstream(hanging) << "#!/bin/sh\nsleep 30\n";
    std::filesystem::permissions(hanging, std::filesystem::perms::owner_all);
    auto stuck = run_launcher(hanging, {}, std::chrono::milliseconds(200));
    ASSERT_TRUE(stuck) << stuck.error();
    EXPECT_EQ(stuck->outcome, ShellOutcome::TimedOut);
    EXPECT_FALSE(run_launcher(folder / "missing", {}, std::chrono::seconds(1)));
}

TEST(ChildEnvironment, agent_programs_are_found_in_order) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    std::filesystem::create_directories(home / ".local/bin");
    std::filesystem::create_directories(home / "bin2/agy");  // a folder named like the program is skipped
    std::filesystem::create_directories(home / "bin3");
    std::ofstream(home / "bin3/agy") << "#!/bin/sh\n";
    std::ofstream(home / ".local/bin/codex") << "#!/bin/sh\n";
    ScopedEnv p("PATH", ((home / "bin2").string() + ":" + (home / "bin3").string()).c_str());
    EXPECT_EQ(find_agent_cli("codex"), home / ".local/bin/codex");
    EXPECT_EQ(find_agent_cli("gemini"), home / "bin3/agy");
    EXPECT_FALSE(find_agent_cli("claude"));
    EXPECT_FALSE(find_agent_cli("local"));
    EXPECT_EQ(agent_missing_text("gemini"), "The Google tool (agy) is not installed on this computer");
}

TEST(OutputTail, the_tail_keeps_the_last_thirty_thousand_bytes_once_past_sixty) {
    std::string tail;
    std::string line(999, 'x');  // 1,000 bytes with its line break
    for (int i = 0; i < 59; ++i) push_output_tail_plain(tail, line);
    EXPECT_EQ(tail.size(), 59'000u);
    push_output_tail_plain(tail, line);
    EXPECT_EQ(tail.size(), 30'000u);
    std::string accents;
    for (int i = 0; i < 15'000; ++i) accents += "é";
    std::string cut;
    push_output_tail_plain(cut, accents);
    push_output_tail_plain(cut, accents);
    EXPECT_LE(cut.size(), 30'000u);
    EXPECT_TRUE(is_valid_utf8(cut));
    EXPECT_EQ(last_lines("a\nb\nc\n", 2), "b\nc");
    EXPECT_EQ(last_lines("a\nb\n", 14), "a\nb");
}

TEST(OutputTail, progress_reports_the_last_fourteen_lines_when_due) {
    std::vector<std::string> news;
    OutputProgress progress{.sink = [&](json::value v) { news.push_back(write_json(v)); }, .step_id = "cmd1"};
    std::string tail;
    progress.last_report = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int i = 1; i <= 20; ++i) push_output_tail(tail, progress, "line " + std::to_string(i));
    EXPECT_TRUE(news.empty());
    progress.last_report = {};
    push_output_tail(tail, progress, "line 21");
    std::string expected = "line 8";
    for (int i = 9; i <= 21; ++i) expected += "\\nline " + std::to_string(i);
    ASSERT_EQ(news.size(), 1u);
    EXPECT_EQ(news[0], R"({"step":{"id":"cmd1","out":")" + expected + R"("}})");
    EXPECT_GT(progress.last_report, std::chrono::steady_clock::time_point{});
}

}  // namespace
}  // namespace qv
