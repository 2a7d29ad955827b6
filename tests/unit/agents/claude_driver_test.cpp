// The Claude Code driver against the stand-in program in tests/fakes.
#include "agents/claude_events.h"
#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"

#include "support/fake_claude_home.h"
#include "support/news_collector.h"
#include "support/processes.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::alive;
using testing::run_task;
using testing::ScopedEnv;
using testing::TempDir;

using Collected = testing::CollectedNews;
using testing::eventually;

class ClaudeDriver : public ::testing::Test {
protected:

    ClaudeRef spawn(std::optional<ClaudeKey> key = std::nullopt, std::optional<std::string> door = std::nullopt) {
        auto process = spawn_claude_cli(runtime, ClaudeSpawn{.pick = {.kind = "claude", .model = "claude-sonnet-4-6"},
                                                             .tools_on = true,
                                                             .system_prompt = "Be brief.",
                                                             .door_url = std::move(door),
                                                             .key = std::move(key)});
        EXPECT_TRUE(process) << (process ? "" : process.error());
        return process ? *process : nullptr;
    }

    std::optional<RunOutcome> turn(ClaudeProcess& process, std::string text, Collected& news) {
        return run_task(runtime, claude_send_turn(runtime, process, ClaudeTurn{std::move(text), {}}, news.sink()));
    }

    json::value first_record() {
        std::ifstream file(home / "record.jsonl");
        std::string line;
        std::getline(file, line);
        return parse_json(line).value_or(json::value());
    }

    testing::FakeClaudeHome fake;
    TempDir& home = fake.home;
    Runtime runtime;
};

std::string error_of(const std::optional<RunOutcome>& result) {
    if (!result) return "<none>";
    return result->has_value() ? "<ok>" : result->error().text;
}

TEST_F(ClaudeDriver, a_turn_streams_its_text_and_the_child_gets_its_setup) {
    auto process = spawn(std::nullopt, "http://127.0.0.1:9/secret-door");
    ASSERT_TRUE(process);
    auto init = run_task(runtime, claude_control_ask(*process));
    ASSERT_TRUE(init && *init) << (init && !*init ? init->error() : "");
    EXPECT_TRUE((*init)->as_object().contains("commands"));
    auto again = run_task(runtime, claude_control_ask(*process));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error(), "Claude was already asked");

    Collected news;
    EXPECT_EQ(error_of(turn(*process, "hello", news)), "<ok>");
    EXPECT_EQ(news.text(), "Hello");
    EXPECT_EQ(news.count("usage"), 1u);

    auto record = first_record();
    EXPECT_EQ(fs::path(std::string(record.at("cwd").as_string())), home.path() / ".cache/quorvane/quorvane-chat");
    EXPECT_EQ(record.at("door"), "http://127.0.0.1:9/secret-door");
    EXPECT_TRUE(record.at("key").is_null());
    for (const auto& arg : record.at("args").as_array()) EXPECT_EQ(arg.as_string().find("secret-door"), std::string::npos);
}

TEST_F(ClaudeDriver, the_childs_own_requests_get_a_refusal) {
    auto process = spawn();
    Collected news;
    EXPECT_EQ(error_of(turn(*process, "scenario:own_request", news)), "<ok>");
    EXPECT_EQ(news.text(), "refused: " + std::string(kOwnRequestRefusal));
}

TEST_F(ClaudeDriver, an_ended_child_ends_the_turn_without_showing_the_key) {
    auto process = spawn(ClaudeKey{"sk-ant-test-1234", 5});
    Collected news;
    EXPECT_EQ(error_of(turn(*process, "scenario:exit", news)), "the agent failed with key [key]");
    EXPECT_TRUE(eventually([&] { return process->child->gone(); }));
    Collected later;
    EXPECT_EQ(error_of(turn(*process, "hello", later)), kClaudeClosedText);
}

// The child tells its payment only once the first message has arrived.
TEST_F(ClaudeDriver, a_child_on_the_wrong_payment_is_stopped_at_its_first_turn) {
    ScopedEnv source("FAKE_CLAUDE_KEY_SOURCE", "ANTHROPIC_API_KEY");
    auto process = spawn();
    Collected news;
    EXPECT_EQ(error_of(turn(*process, "hello", news)), kWrongPaymentText);
    EXPECT_TRUE(news.news.empty()) << "nothing the child said on that payment reaches the chat";
    EXPECT_TRUE(eventually([&] { return process->child->gone(); }));
    Collected later;
    EXPECT_EQ(error_of(turn(*process, "hello", later)), kWrongPaymentText);
}

TEST_F(ClaudeDriver, a_turn_stopped_at_each_waiting_point_ends_once_with_stopped) {
    struct Case {
        const char* text;
        bool wait_for_text;  // stop only once the answer has begun
    };
    for (const auto& c : {Case{"scenario:hang", false}, Case{"scenario:stream_then_hang", true}}) {
        auto process = spawn(ClaudeKey{"sk-ant-test", 5});
        Collected news;
        auto outcome = std::make_shared<std::promise<RunOutcome>>();
        auto future = outcome->get_future();
        runtime.spawn("turn", [](Runtime& rt, ClaudeRef p, NewsSink sink, std::string text,
                                 std::shared_ptr<std::promise<RunOutcome>> out) -> asio::awaitable<void> {
            ClaudeTurn turn{std::move(text), {}};
            auto task = claude_send_turn(rt, *p, std::move(turn), std::move(sink));
            out->set_value(co_await std::move(task));
        }(runtime, process, news.sink(), c.text, outcome));
        ASSERT_TRUE(eventually([&] { return claude_run_in_progress(*process); }));
        if (c.wait_for_text) {
            ASSERT_TRUE(eventually([&] { return !news.text().empty(); }));
        }
        stop_claude_process(*process);
        ASSERT_EQ(future.wait_for(testing::kEventuallyLimit), std::future_status::ready) << c.text;
        EXPECT_EQ(error_of(future.get()), "Stopped") << c.text;
        // The child's exit that follows ends nothing more.
        EXPECT_TRUE(eventually([&] { return process->child->gone(); }));
        EXPECT_FALSE(claude_run_in_progress(*process));
        if (c.wait_for_text) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(news.count("usage"), 1u) << "a stopped run on the key is priced once";
        }
    }
}

TEST_F(ClaudeDriver, an_abandoned_turn_leaves_no_run_behind) {
    auto process = spawn();
    CancelToken stop;
    Collected news;
    auto outcome = std::make_shared<std::promise<bool>>();
    auto future = outcome->get_future();
    runtime.spawn("turn", [](Runtime& rt, ClaudeRef p, NewsSink sink, CancelToken token,
                             std::shared_ptr<std::promise<bool>> out) -> asio::awaitable<void> {
        ClaudeTurn hang{"scenario:hang", {}};
        auto turn = claude_send_turn(rt, *p, std::move(hang), std::move(sink));
        auto result = co_await race_cancel(token, std::move(turn));
        out->set_value(result.has_value());
    }(runtime, process, news.sink(), stop, outcome));
    ASSERT_TRUE(eventually([&] { return claude_run_in_progress(*process); }));
    stop.cancel();
    ASSERT_EQ(future.wait_for(testing::kEventuallyLimit), std::future_status::ready);
    EXPECT_FALSE(future.get());
    EXPECT_FALSE(claude_run_in_progress(*process));
    Collected next;
    EXPECT_EQ(error_of(turn(*process, "hello", next)), "<ok>");
}

TEST_F(ClaudeDriver, letting_go_of_a_child_kills_what_it_started) {
    auto process = spawn();
    Collected news;
    EXPECT_EQ(error_of(turn(*process, "scenario:background", news)), "<ok>");
    pid_t background = std::stoi(news.text());
    ASSERT_TRUE(alive(background));
    pid_t leader = process->child->pid();
    process.reset();
    EXPECT_TRUE(eventually([&] { return !alive(background) && !alive(leader); }));
}

TEST_F(ClaudeDriver, a_control_answer_that_never_comes_gives_the_callers_text) {
    ScopedEnv silent("FAKE_CLAUDE_SILENT_INIT", "1");
    auto process = spawn();
    auto receiver = claude_control_request(*process, "init", "initialize");
    auto answer = run_task(runtime, await_control_answer(std::move(receiver), "Claude did not answer",
                                                         std::chrono::milliseconds(200)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "Claude did not answer");
    // A second request of the same id ends the first waiter at once.
    auto first = claude_control_request(*process, "usage", "get_usage");
    auto second = claude_control_request(*process, "usage", "get_usage");
    auto lost = run_task(runtime, await_control_answer(std::move(first), "replaced"));
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->error(), "replaced");
    auto got = run_task(runtime, await_control_answer(std::move(second), "no usage"));
    ASSERT_TRUE(got && *got);
    EXPECT_TRUE((*got)->as_object().contains("rate_limits"));
}

TEST_F(ClaudeDriver, a_missing_picture_fails_the_turn_before_anything_is_written) {
    auto process = spawn();
    Collected news;
    auto result = run_task(runtime, claude_send_turn(runtime, *process,
                                                     ClaudeTurn{"", {{(home / "gone.png").string(), "image/png"}}},
                                                     news.sink()));
    EXPECT_EQ(error_of(result), kPictureGoneText);
    EXPECT_FALSE(claude_run_in_progress(*process));
}

TEST(ClaudeUserLine, pictures_come_before_the_text) {
    TempDir dir;
    std::ofstream(dir / "a.png", std::ios::binary) << "ab";
    std::ofstream(dir / "b.jpg", std::ios::binary) << "c";
    auto line = claude_user_line(ClaudeTurn{"", {{(dir / "a.png").string(), "image/png"}, {(dir / "b.jpg").string(), "image/jpeg"}}});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              R"({"type":"user","message":{"role":"user","content":[)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YWI="}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Yw=="}},)"
              R"({"type":"text","text":""}]}})");
}

TEST_F(ClaudeDriver, a_prompt_too_long_for_one_argument_fails_with_a_sentence) {
    auto process = spawn_claude_cli(runtime, ClaudeSpawn{.pick = {.model = "m"},
                                                         .system_prompt = std::string(kMaxArgumentBytes, 'x')});
    ASSERT_FALSE(process);
    EXPECT_EQ(process.error(), kPromptTooLongText);
}

TEST_F(ClaudeDriver, a_chat_child_is_reused_only_under_the_same_setup) {
    auto files = std::make_shared<FilesState>(runtime);
    EngineState engines(open_store(home / "data"), files);
    ClaudeChatRequest request{.pane = "p1", .pick = {.kind = "claude", .model = "claude-sonnet-4-6"}};
    auto first = start_claude_chat(engines, request);
    ASSERT_TRUE(first) << first.error();
    auto same = start_claude_chat(engines, request);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), first->get());
    // Project notes are not part of the setup.
    request.project_prompt = "\n\nThis chat is in the project \"P\" with notes";
    EXPECT_EQ(start_claude_chat(engines, request)->get(), first->get());
    request.pick.level = "high";
    auto other = start_claude_chat(engines, request);
    ASSERT_TRUE(other);
    EXPECT_NE(other->get(), first->get());
    EXPECT_TRUE((*first)->child->gone());
    // A busy pane is refused when asked to.
    {
        std::lock_guard guard(engines.turns_lock);
        engines.turns.emplace("p1", CancelToken());
    }
    request.refuse_if_answering = true;
    EXPECT_EQ(start_claude_chat(engines, request).error(), "This chat is already answering");
}

TEST_F(ClaudeDriver, the_table_keeps_five_idle_children) {
    auto files = std::make_shared<FilesState>(runtime);
    EngineState engines(open_store(home / "data"), files);
    std::vector<ClaudeRef> started;
    for (int i = 0; i < 7; ++i) {
        auto process = start_claude_chat(engines, ClaudeChatRequest{.pane = "p" + std::to_string(i),
                                                                    .pick = {.kind = "claude", .model = "m"}});
        ASSERT_TRUE(process) << process.error();
        started.push_back(*process);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard guard(engines.claude_lock);
    EXPECT_EQ(engines.claude.size(), kKeptChatChildren);
    EXPECT_FALSE(engines.claude.contains("p0"));
    EXPECT_FALSE(engines.claude.contains("p1"));
    EXPECT_TRUE(started[0]->child->gone());
    EXPECT_TRUE(started[1]->child->gone());
    EXPECT_FALSE(started[6]->child->gone());
}

// A turn gets its child and only later writes its first line, so the child
// has no run yet; it is the turn's from the hand-out on, and never killed to
// make room, until that turn ends.
TEST_F(ClaudeDriver, a_child_handed_to_a_running_turn_is_busy_before_its_run_starts) {
    auto files = std::make_shared<FilesState>(runtime);
    EngineState engines(open_store(home / "data"), files);
    auto begin_turn = [&](const std::string& pane) {
        std::lock_guard guard(engines.turns_lock);
        engines.turns.insert_or_assign(pane, CancelToken());
    };
    auto end_turn = [&](const std::string& pane) {
        std::lock_guard guard(engines.turns_lock);
        engines.turns.erase(pane);
    };
    std::map<std::string, ClaudeRef> started;
    auto start = [&](const std::string& pane) {
        auto process = start_claude_chat(engines, ClaudeChatRequest{.pane = pane, .pick = {.kind = "claude", .model = "m"}});
        ASSERT_TRUE(process) << process.error();
        started[pane] = *process;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    auto kept = [&] {
        std::set<std::string> panes;
        std::lock_guard guard(engines.claude_lock);
        for (const auto& [pane, child] : engines.claude) panes.insert(pane);
        return panes;
    };
    auto gone = [&](const std::string& pane) { return started.at(pane)->child->gone(); };

    for (const char* pane : {"t0", "t1", "t2", "t3", "t4"}) {
        begin_turn(pane);
        start(pane);
    }
    start("idle");
    start("new");
    EXPECT_EQ(kept(), (std::set<std::string>{"new", "t0", "t1", "t2", "t3", "t4"}));
    EXPECT_TRUE(gone("idle"));
    for (const char* pane : {"t0", "t1", "t2", "t3", "t4"}) EXPECT_FALSE(gone(pane)) << pane;

    // Once its turn has ended the child is idle, also while a later turn of
    // the pane runs that was never handed it.
    end_turn("t0");
    begin_turn("t0");
    end_turn("t1");
    start("later");
    EXPECT_EQ(kept(), (std::set<std::string>{"later", "new", "t2", "t3", "t4"}));
    EXPECT_TRUE(gone("t0"));
    EXPECT_TRUE(gone("t1"));
}

}  // namespace
}  // namespace qv
