// The model entries and plan names of the JSON-RPC agents, and the real
// Codex app server of the test peers answering offline.
#include "agents/codex_models.h"
#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "models/plan_usage.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::parsed;
using testing::run_task;

// The expected text is compared whole, so key order and explicit nulls count as much as the
// values. The entry's "id" comes from "model", and the raw "id" of "x" is dropped. Only the hyphen
// right after a GPT version becomes a space: "GPT-5.5-Codex-Max" turns into "GPT-5.5 Codex-Max".
// Of the four efforts in the full entry, "minimal" and the one without a "reasoningEffort" are
// left out. "fast" needs a service tier with the id "priority", whose description becomes
// "fastNote"; a "flex" tier alone leaves it false.
TEST(CodexModelEntry, entries_take_the_visible_fields_in_their_shape) {
    struct Case {
        const char* name;
        const char* model;
        const char* entry;
    };
    const std::vector<Case> cases = {
        {"a full entry",
         R"({"id":"x","model":"gpt-6.1-sol","displayName":"GPT-6.1-Sol","description":"Workhorse","defaultReasoningEffort":"low",)"
         R"("supportedReasoningEfforts":[{"reasoningEffort":"minimal"},{"reasoningEffort":"low"},{"reasoningEffort":"high"},{"x":1}],)"
         R"("serviceTiers":[{"id":"flex"},{"id":"priority","description":"2x speed"}]})",
         R"({"id":"gpt-6.1-sol","name":"GPT-6.1 Sol","note":"Workhorse","fast":true,"fastNote":"2x speed","level":"low","levels":["low","high"]})"},
        {"a name without a GPT version keeps its hyphens",
         R"({"model":"m","displayName":"Sol-Mini-2","serviceTiers":[{"id":"flex"}]})",
         R"({"id":"m","name":"Sol-Mini-2","note":null,"fast":false,"fastNote":null,"level":null,"levels":[]})"},
        {"GPT-5.5-Codex", R"({"model":"c","displayName":"GPT-5.5-Codex-Max"})",
         R"({"id":"c","name":"GPT-5.5 Codex-Max","note":null,"fast":false,"fastNote":null,"level":null,"levels":[]})"},
        {"nothing at all", R"({})",
         R"({"id":null,"name":"","note":null,"fast":false,"fastNote":null,"level":null,"levels":[]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(codex_model_entry(parsed(c.model))), c.entry) << c.name;
}

// The level suffix is cut from each id, so the three "gemini-x-pro-..." models fold into one
// entry, named after the first of them without its "(High)". The input order high, low, xhigh
// comes out as low, high, xhigh. A model without a level suffix keeps its id and has no levels;
// "(Gemini X Pro)" names no level, so just its brackets go. The Claude model, the empty id and the
// numeric id give no entry, while a missing name becomes an empty one.
TEST(GeminiModelEntries, one_entry_per_base_model_with_its_levels_in_rank_order) {
    EXPECT_EQ(write_json(gemini_model_entries(parsed(R"x([
        {"modelId":"gemini-x-pro-high","name":"Gemini X Pro (High)"},
        {"modelId":"gemini-x-pro-low","name":"Gemini X Pro (Low)"},
        {"modelId":"gemini-x-pro-xhigh","name":"ignored later name"},
        {"modelId":"claude-sonnet","name":"Claude"},
        {"modelId":"","name":"empty"},
        {"modelId":7},
        {"modelId":"orchestrator","name":"Orchestrator (Gemini X Pro)"},
        {"modelId":"gemini-x-flash"}
    ])x"))),
              R"([{"id":"gemini-x-pro","name":"Gemini X Pro","note":"","levels":["low","high","xhigh"],"level":"high"},)"
              R"({"id":"orchestrator","name":"Orchestrator Gemini X Pro","note":"","levels":[],"level":null},)"
              R"({"id":"gemini-x-flash","name":"","note":"","levels":[],"level":null}])");
    // A value that is no array gives an empty list, not an error.
    EXPECT_EQ(write_json(gemini_model_entries(json::value())), "[]");
}

// Plan types are matched as whole words: "pro" and "prolite" share a name, but "pr" gets the
// general "ChatGPT plan", as do unknown types, an empty one and a null account.
TEST(CodexPlanName, the_account_plan_type_names_the_plan) {
    struct Case {
        const char* account;
        const char* plan;
    };
    for (const auto& c : {Case{R"({"account":{"planType":"pro"}})", "ChatGPT Pro"},
                          Case{R"({"account":{"planType":"prolite"}})", "ChatGPT Pro"},
                          Case{R"({"account":{"planType":"plus"}})", "ChatGPT Plus"},
                          Case{R"({"account":{"planType":"pr"}})", "ChatGPT plan"},
                          Case{R"({"account":{"planType":"team"}})", "ChatGPT plan"},
                          Case{R"({"account":{"planType":""}})", "ChatGPT plan"},
                          Case{R"({"account":null})", "ChatGPT plan"}})
        EXPECT_EQ(codex_plan_from_account(parsed(c.account)), c.plan) << c.account;
}

// What is left is 100 - 12.5 = 87.5, rounded to 88, and 300 minutes make the "5 hour limit". A
// "resetsAt" of 0 is a real time, the start of the Unix epoch, not a missing one. The "secondary"
// that is no object gives no row. The count is taken from "availableCount" and not from the list,
// so it stays 2 although just one credit is still "available".
TEST(CodexPlanUsage, rate_limits_become_rows_credits_and_grants) {
    EXPECT_EQ(write_json(codex_plan_usage(parsed(R"({"rateLimits":{
        "primary":{"usedPercent":12.5,"windowDurationMins":300,"resetsAt":0},
        "secondary":"not a window",
        "credits":{"hasCredits":true}},
        "rateLimitResetCredits":{"availableCount":2,"credits":[
            {"status":"available","grantedAt":"a","expiresAt":"b"},{"status":"used","grantedAt":"c"}]}})"))),
              R"({"plan":"ChatGPT plan","rows":[{"name":"5 hour limit","left":88,"resets":"1970-01-01T00:00:00+00:00"}],)"
              R"("extra":"Extra paid credits are ON","ready":{"count":2,"each":[{"got":"a","by":"b"}]}})");
    // Without limits the result keeps its full shape, with empty lists, a zero count and credits
    // off.
    EXPECT_EQ(write_json(codex_plan_usage(parsed(R"({"rateLimits":null})"))),
              R"({"plan":"ChatGPT plan","rows":[],"extra":"Extra paid credits are off","ready":{"count":0,"each":[]}})");
}

class AgentModels : public ::testing::Test {
protected:
    testing::BareEngines bare{false};
    // Declared after bare because it needs that object's home path: members are built in the order
    // of their declaration and destroyed in reverse, so the fakes go before the home they use.
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
};

TEST_F(AgentModels, codex_lists_its_visible_models_and_the_plan_of_its_account) {
    // Set ahead of the first call, because that call starts the fake app server.
    testing::ScopedEnv account("FAKE_CODEX_ACCOUNT", R"({"account":{"type":"chatgpt","planType":"plus"}})");
    auto listed = run_task(bare.runtime, codex_plan_name(bare.engines, RpcEngine::Codex));
    // Two layers are checked: the outer one tells whether run_task brought back an outcome at all,
    // the inner one whether that outcome is a value or an error. The message reads error() only
    // where the inner layer failed.
    ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error() : "");
    EXPECT_EQ((*listed)->second, "ChatGPT Plus");
    EXPECT_EQ(write_json((*listed)->first),
              R"([{"id":"gpt-6.1-sol","name":"GPT-6.1 Sol","note":"Workhorse model.","fast":true,)"
              R"("fastNote":"2x speed, increased usage","level":"medium","levels":["low","medium","high"]}])");
    // The exact params are fixed here: a limit of 100 for the models, and an empty object, not
    // null, for the account.
    EXPECT_EQ(write_json(fakes.requests("codex", "model/list").at(0).at("params")), R"({"limit":100})");
    EXPECT_EQ(write_json(fakes.requests("codex", "account/read").at(0).at("params")), "{}");

    // A second call must reuse the running server, so one start and one handshake are counted
    // after both.
    auto again = run_task(bare.runtime, codex_plan_name(bare.engines, RpcEngine::Codex));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(fakes.starts("codex").size(), 1u) << "the shared app server serves both";
    EXPECT_EQ(fakes.count("codex", "initialize"), 1u);
}

// A window of 10080 minutes is 7 * 24 * 60, hence "Weekly limit", and 100 - 30 leaves 70. With no
// "resetsAt" the row says null, unlike the 0 above that gives a date.
TEST_F(AgentModels, the_plan_usage_of_codex_comes_from_the_shared_app_server) {
    testing::ScopedEnv limits("FAKE_CODEX_LIMITS", R"({"rateLimits":{"primary":{"usedPercent":30,"windowDurationMins":10080}}})");
    auto usage = run_task(bare.runtime, read_plan_usage(bare.runtime, bare.engines, "codex"));
    ASSERT_TRUE(usage && *usage) << (usage && !*usage ? usage->error() : "");
    EXPECT_EQ(write_json((**usage).at("rows")), R"([{"name":"Weekly limit","left":70,"resets":null}])");
    auto asked = fakes.requests("codex", "account/rateLimits/read");
    ASSERT_EQ(asked.size(), 1u);
    // This method is sent null params, where "account/read" is sent an empty object.
    EXPECT_TRUE(asked[0].at("params").is_null());
}

// The real Codex app server, started offline with a fresh CODEX_HOME through
// our own command line.
TEST(RealCodex, answers_the_handshake_models_account_limits_and_thread_start_offline) {
    // Found from the path of this source file, so the test needs the source tree with its
    // installed peers at the place it was compiled from.
    const fs::path codex = fs::path(__FILE__).parent_path() / "../../peers/node_modules/@openai/codex/bin/codex.js";
    ASSERT_TRUE(fs::exists(codex)) << "The npm test peers are not installed: run scripts/install-test-peers";
    testing::BareEngines bare(false);
    const fs::path home = bare.claude_home.home.path();
    testing::ScopedEnv profile("USERPROFILE", nullptr);
    // The target is made absolute first, since a relative link target would be resolved from the
    // link's own directory. The call throws if ".local/bin" does not exist yet under the home.
    fs::create_symlink(fs::canonical(codex), home / ".local/bin/codex");
    // No network is needed: nothing below asks a server of OpenAI's. Nor is
    // the session bus, where Codex would wake the keyring that the other
    // tests of this session share.
    testing::ScopedEnv proxy("HTTPS_PROXY", "http://127.0.0.1:9");
    testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quorvane-test-bus");
    // Started only once the link and the scoped variables are in place, as a child process takes
    // its environment when it starts.
    auto agent = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files, home / "fresh-codex-home");
    ASSERT_TRUE(agent) << agent.error();
    // The handshake has to come first: the app server turns down other requests until it is
    // initialized.
    auto ready = run_task(bare.runtime, rpc_initialize(*agent), std::chrono::seconds(60));
    ASSERT_TRUE(ready && *ready) << (ready && !*ready ? ready->error() : "");

    auto models = run_task(bare.runtime, codex_model_list(*agent), std::chrono::seconds(60));
    ASSERT_TRUE(models && *models) << (models && !*models ? models->error() : "");
    ASSERT_FALSE((*models)->empty());
    // Just the shape is checked, because the models themselves depend on the installed Codex
    // package.
    for (const auto& entry : **models) {
        EXPECT_TRUE(entry.at("id").is_string()) << write_json(entry);
        EXPECT_TRUE(entry.at("levels").is_array()) << write_json(entry);
    }

    auto account = run_task(bare.runtime, rpc_request(*agent, "account/read", json::object()), std::chrono::seconds(60));
    ASSERT_TRUE(account && *account) << (account && !*account ? account->error() : "");
    // The fresh home holds no login, so no plan type is reported and the general name is used.
    EXPECT_EQ(codex_plan_from_account(**account), "ChatGPT plan");

    // Not logged in, Codex refuses its limits; the refusal is passed on as it stands.
    auto limits = run_task(bare.runtime, rpc_request(*agent, "account/rateLimits/read", nullptr), std::chrono::seconds(60));
    // The task itself must finish; it is the request inside it that has to fail.
    ASSERT_TRUE(limits);
    ASSERT_FALSE(*limits);
    EXPECT_NE(limits->error().find("rate limits"), std::string::npos) << limits->error();
    {
        // Entered as the shared Codex agent, this process is the one read_plan_usage asks. The
        // block ends before the task runs, because a lock still held here would stall a task that
        // takes the same one.
        std::lock_guard guard(bare.engines->agents_lock);
        bare.engines->agents[RpcEngine::Codex] = *agent;
    }
    auto usage = run_task(bare.runtime, read_plan_usage(bare.runtime, bare.engines, "codex"), std::chrono::seconds(60));
    ASSERT_TRUE(usage && !*usage);
    // The same text must come back from both ways, so read_plan_usage may not wrap or reword the
    // refusal.
    EXPECT_EQ(usage->error(), limits->error());

    RpcOpenRequest plain;
    auto session = run_task(bare.runtime, rpc_open_session(*agent, plain), std::chrono::seconds(60));
    ASSERT_TRUE(session && *session) << (session && !*session ? session->error() : "");
    EXPECT_FALSE((**session)->id.empty());
    // The session must be registered with its agent under its own id. The guard is declared last
    // and so lets go of the lock before the agent is released.
    std::lock_guard guard((*agent)->sessions_lock);
    EXPECT_TRUE((*agent)->sessions.contains((**session)->id));
}

}  // namespace
}  // namespace qv
