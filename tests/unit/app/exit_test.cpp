// The program's exit ends every agent child it keeps.
#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "agents/rpc_agent.h"
#include "core/app.h"
#include "support/app_fixture.h"
#include "support/fake_rpc_agents.h"

#include <gtest/gtest.h>

#include <future>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ScopedEnv;
using testing::TempDir;

// Found relative to this source file, so the tests need the source tree in place when they run.
const fs::path kFakeClaude = fs::path(__FILE__).parent_path() / "../../fakes/claude";
// An upper limit for each wait; the polling loops stop as soon as their condition holds.
constexpr auto kWaitLimit = std::chrono::seconds(15);

TEST(AppExit, every_pane_child_ends_its_answer_with_stopped_and_the_tables_are_emptied) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", nullptr);
    fs::create_directories(home / ".local/bin");
    fs::copy_file(kFakeClaude, home / ".local/bin/claude");
    AppFixture fixture;
    Runtime& runtime = fixture.app().runtime();
    EngineState& engines = *fixture.app().state<App>()->engine_state;

    // A lambda that returns a value can't use ASSERT, which returns nothing. It records the
    // failure, hands back null, and the assertion after the calls stops the test.
    auto spawn = [&] {
        auto process = spawn_claude_cli(runtime, ClaudeSpawn{.pick = {.kind = "claude", .model = "claude-sonnet-4-6"},
                                                             .tools_on = true,
                                                             .system_prompt = "Be brief."});
        EXPECT_TRUE(process) << (process ? "" : process.error());
        return process ? *process : nullptr;
    };
    ClaudeRef pane_child = spawn();
    ClaudeRef router = spawn();
    ASSERT_TRUE(pane_child && router);
    {
        std::lock_guard guard(engines.claude_lock);
        engines.claude["pane-1"] = pane_child;
    }
    {
        // The router child is kept in its own slot with its own lock, apart from the pane table,
        // so the exit has to end it separately.
        std::lock_guard guard(engines.router_lock);
        engines.router = router;
    }

    // Shared with the coroutine, so the promise still exists if an assertion ends the test before
    // the turn sets its value.
    auto outcome = std::make_shared<std::promise<RunOutcome>>();
    auto future = outcome->get_future();
    // Everything is passed as a parameter and nothing is captured: the lambda is a temporary that
    // is gone after this statement, while parameters live in the coroutine's frame until it ends.
    runtime.spawn("turn", [](Runtime& rt, ClaudeRef p, std::shared_ptr<std::promise<RunOutcome>> out)
                              -> asio::awaitable<void> {
        ClaudeTurn turn{"scenario:hang", {}};
        auto task = claude_send_turn(rt, *p, std::move(turn), [](json::value) {});
        out->set_value(co_await std::move(task));
    }(runtime, pane_child, outcome));
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    // Without this wait the exit could come before the turn has begun, and there would be no
    // running answer to stop.
    while (!claude_run_in_progress(*pane_child) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(claude_run_in_progress(*pane_child));

    on_app_exit(fixture.app());

    ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
    auto ended = future.get();
    // Reading the error is only valid when there is no result, so this must be an assertion that
    // ends the test.
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), turn_stopped());
    // The test's own references keep both children's objects alive after the tables let go of
    // them.
    EXPECT_TRUE(pane_child->child->gone());
    EXPECT_TRUE(router->child->gone());
    std::lock_guard guard(engines.claude_lock);
    EXPECT_TRUE(engines.claude.empty());
}

TEST(AppExit, the_json_rpc_agents_are_killed_and_a_held_key_slot_is_left_alone) {
    TempDir home;
    ScopedEnv h("HOME", home.path().c_str());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", nullptr);
    testing::FakeRpcAgents fakes(home.path());
    AppFixture fixture;
    EngineState& engines = *fixture.app().state<App>()->engine_state;
    auto spawn = [&](RpcEngine engine) {
        auto agent = spawn_rpc_agent(engine, engines.files);
        EXPECT_TRUE(agent) << (agent ? "" : agent.error());
        return agent ? *agent : nullptr;
    };
    RpcAgentRef shared_codex = spawn(RpcEngine::Codex);
    RpcAgentRef shared_agy = spawn(RpcEngine::Gemini);
    RpcAgentRef key_agent = spawn(RpcEngine::Codex);
    ASSERT_TRUE(shared_codex && shared_agy && key_agent);
    {
        std::lock_guard guard(engines.agents_lock);
        engines.agents[RpcEngine::Codex] = shared_codex;
        engines.agents[RpcEngine::Gemini] = shared_agy;
    }
    // Only the shared agents go into the table; the one on a key has its own slot, guarded by
    // key_agent_lock.
    engines.key_agent.emplace("sk-key", key_agent);

    {
        // A task holding the key slot keeps its agent through the exit.
        auto held = engines.key_agent_lock.try_lock();
        ASSERT_TRUE(held);
        // The lock is held until this block ends. The exit must return without waiting for it,
        // ending the shared agents and passing over the key slot.
        on_app_exit(fixture.app());
    }
    EXPECT_TRUE(shared_codex->io()->gone());
    EXPECT_TRUE(shared_agy->io()->gone());
    EXPECT_FALSE(key_agent->io()->gone());
    EXPECT_TRUE(engines.key_agent);
    {
        std::lock_guard guard(engines.agents_lock);
        EXPECT_TRUE(engines.agents.empty());
    }
    // Running the exit again finds the slot free, so it now ends that agent too. It also shows
    // that a second call copes with an agent table that is already empty.
    on_app_exit(fixture.app());
    EXPECT_TRUE(key_agent->io()->gone());
    EXPECT_FALSE(engines.key_agent);
    const pid_t pid = key_agent->io()->pid();
    auto until = std::chrono::steady_clock::now() + kWaitLimit;
    // Being marked as gone doesn't prove that the process has ended, so the pid itself is polled
    // until the system no longer knows it.
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "the key agent's child still runs";
}

}  // namespace
}  // namespace qv
