// Turns in Codex threads and ACP sessions against the stand-in agents.
#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "agents/rpc_turns.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::run_task;
using testing::start_task;
using testing::wait_for;
using Collected = testing::CollectedNews;

// Folds the three ways a run can come back into one string, so a single EXPECT_EQ covers them: no
// outcome at all, success, or the error text. The angle brackets keep the two markers apart from
// the error texts the tests expect.
std::string outcome_text(const std::optional<RpcTurnOutcome>& outcome) {
    if (!outcome) return "<none>";
    return *outcome ? "<ok>" : outcome->error().text;
}

class RpcTurns : public ::testing::Test {
protected:
    // The engine name must be one rpc_engine_of knows, since its result is dereferenced unchecked.
    // A failed start is recorded with EXPECT, as gtest's ASSERT macros cannot be used in a
    // function that returns a value, and the caller then gets an empty RpcChat.
    RpcChat open(std::string engine, std::string pane = "p1") {
        RpcChatRequest request{.pane = std::move(pane), .engine = *rpc_engine_of(engine)};
        auto chat = run_task(bare.runtime, start_rpc_chat(bare.engines, std::move(request)));
        EXPECT_TRUE(chat && *chat) << (chat && !*chat ? chat->error() : "");
        return chat && *chat ? **chat : RpcChat{};
    }
    // Runs one turn to its end before returning, so a test that must act during a turn uses
    // start_task with rpc_turn instead. Without a limit the turn counts as one on the plan, which
    // matters for what a stop reports.
    std::optional<RpcTurnOutcome> turn(const RpcChat& chat, Pick pick, TurnInput input, Collected& news,
                                   std::optional<double> limit = std::nullopt) {
        return run_task(bare.runtime, rpc_turn(chat.agent, chat.session, std::move(pick), std::move(input), news.sink(), limit));
    }
    // Skip is the number of inputs recorded before the turn of interest, so earlier traffic stays
    // out of the result. Inputs without a method, such as JSON-RPC replies, are passed over. The
    // order of arrival is kept, so comparing the result also checks the order of the requests.
    std::vector<std::string> acp_methods_after(std::size_t skip) {
        std::vector<std::string> methods;
        auto inputs = fakes.inputs("agy");
        for (std::size_t i = skip; i < inputs.size(); ++i)
            if (const auto* m = inputs[i].as_object().if_contains("method")) methods.emplace_back(m->as_string());
        return methods;
    }

    testing::BareEngines bare{false};
    // Has to stay below bare: members are initialised in the order they are declared, and this one
    // is built from a path that bare owns. It is also destroyed first, while bare still exists.
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    testing::ScopedEnv short_pause{"QUORVANE_TEST_PICTURE_PAUSE_MS", "60"};
    // Has no level and no fast flag, which a Codex turn/start must carry as explicit nulls.
    Pick sol{.kind = "codex", .model = "gpt-6.1-sol"};
};

TEST_F(RpcTurns, a_codex_turn_streams_its_answer_and_sends_the_pick_as_it_stands) {
    auto chat = open("codex");
    Collected news;
    EXPECT_EQ(outcome_text(turn(chat, sol, {"hello", {}}, news)), "<ok>");
    EXPECT_EQ(news.text(), "Hello");
    EXPECT_EQ(news.count("usage"), 1u);

    const fs::path a = bare.claude_home.home.path() / "a.png";
    const fs::path b = bare.claude_home.home.path() / "b.jpg";
    // Sets both optional parts of the pick: the level "high" has to arrive as effort "high", and
    // fast as serviceTier "priority".
    Pick fast{.kind = "codex", .model = "gpt-6.1-sol", .level = "high", .fast = true};
    Collected more;
    // Neither picture file is ever written. A Codex turn names its pictures by path and succeeds
    // all the same, while an ACP turn with a missing picture fails.
    EXPECT_EQ(outcome_text(turn(chat, fast, {"two pictures", {{a.string(), "image/png"}, {b.string(), "image/jpeg"}}}, more)),
              "<ok>");
    auto starts = fakes.requests("codex", "turn/start");
    // Stops the test here if a request is missing, because the lines below index both.
    ASSERT_EQ(starts.size(), 2u);
    // The whole params object is compared as text, so the order of the keys and the presence of
    // the null members are part of what is checked, not just the values.
    EXPECT_EQ(write_json(starts[0].at("params")),
              R"({"threadId":")" + chat.session->id +
                  R"(","model":"gpt-6.1-sol","effort":null,"serviceTier":null,"input":[{"type":"text","text":"hello"}],"summary":"auto"})");
    // Pictures go ahead of the text and keep the order they were given in. Their media types are
    // not part of the request.
    EXPECT_EQ(write_json(starts[1].at("params")),
              R"({"threadId":")" + chat.session->id + R"(","model":"gpt-6.1-sol","effort":"high","serviceTier":"priority",)" +
                  R"("input":[{"type":"localImage","path":")" + a.string() + R"("},{"type":"localImage","path":")" +
                  b.string() + R"("},{"type":"text","text":"two pictures"}],"summary":"auto"})");
}

TEST_F(RpcTurns, a_codex_turn_ends_with_the_agents_own_approvals_declined_or_its_failure) {
    auto chat = open("codex");
    Collected news;
    EXPECT_EQ(outcome_text(turn(chat, sol, {"scenario:approval", {}}, news)), "<ok>");
    EXPECT_EQ(news.text(), "command: decline, change: decline");
    Collected failed;
    // The scenario's parts are joined by colons and its text is percent-encoded, so %20 comes back
    // as a space. The agent's own failure text becomes the error; the next turn fails without a
    // text and gets the general one.
    EXPECT_EQ(outcome_text(turn(chat, sol, {"scenario:fail:The%20model%20broke", {}}, failed)), "The model broke");
    Collected plain;
    EXPECT_EQ(outcome_text(turn(chat, sol, {"scenario:fail", {}}, plain)), "ChatGPT stopped");
}

TEST_F(RpcTurns, a_newer_turn_ends_a_waiting_one_and_steering_needs_a_known_running_turn) {
    auto chat = open("codex");
    {
        // rpc_turn is called directly here and is given no pane name, so the test enters the pane
        // in the turns map itself. The braces release the lock before codex_steer is called.
        std::lock_guard guard(bare.engines->turns_lock);
        bare.engines->turns.emplace("p1", CancelToken());
    }
    // The pane is already in the turns map, which shows that the entry alone is not enough: the
    // session has no turn to steer yet.
    EXPECT_EQ(run_task(bare.runtime, codex_steer(bare.engines, "p1", "more")), false) << "before any turn";
    Collected news;
    auto waiting = start_task(bare.runtime, rpc_turn(chat.agent, chat.session, sol, {"scenario:hang", {}}, news.sink()));
    // The turn record can exist before its id is known, and steering needs the id, so both are
    // awaited. The turn runs at the same time as this check, hence the lock around the read.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(chat.session->turn_lock);
        return chat.session->turn && chat.session->turn->turn_id;
    }));
    EXPECT_EQ(run_task(bare.runtime, codex_steer(bare.engines, "p1", "and cats")), true);
    auto steers = fakes.requests("codex", "turn/steer");
    // Exactly one request also proves that the refused attempt before the turn sent nothing to the
    // agent.
    ASSERT_EQ(steers.size(), 1u);
    EXPECT_EQ(write_json(steers[0].at("params").at("input")), R"([{"type":"text","text":"and cats"}])");
    EXPECT_EQ(run_task(bare.runtime, codex_steer(bare.engines, "p2", "x")), false) << "a pane that is not answering";

    // A new turn record drops the old one's end.
    rpc_cancel_turn(*chat.agent, *chat.session);
    EXPECT_TRUE(eventually([&] { return fakes.count("codex", "turn/interrupt") == 1; }));
    Collected next;
    // The stop alone leaves the first turn waiting in this scenario. It comes back, with the
    // closed text, once this turn has put its own record in the session.
    auto replaced = start_task(bare.runtime, rpc_turn(chat.agent, chat.session, sol, {"hello", {}}, next.sink()));
    EXPECT_EQ(outcome_text(wait_for(replaced)), "<ok>");
    EXPECT_EQ(outcome_text(wait_for(waiting)), "ChatGPT closed. Try again.");

    auto gemini = open("gemini", "p3");
    {
        // Entered in the map just as p1 was, so a missing pane entry cannot be the reason steering
        // answers false.
        std::lock_guard guard(bare.engines->turns_lock);
        bare.engines->turns.emplace("p3", CancelToken());
    }
    EXPECT_EQ(run_task(bare.runtime, codex_steer(bare.engines, "p3", "x")), false) << "a Gemini pane";
}

// All cases run in one session and each builds on the settings the one before it left, so
// reordering them or adding one in the middle changes what the later ones should send.
TEST_F(RpcTurns, acp_settings_follow_the_pick_in_order_before_the_prompt) {
    auto chat = open("gemini");
    struct Case {
        const char* name;
        Pick pick;
        std::vector<std::string> methods;
    };
    // Only differences are sent, with one exception: a new model has its level sent again. Going
    // from pro/low to flash/low takes two settings requests although the level stays low. Going on
    // to pro without a level sends the model alone, and repeating that pick sends nothing but the
    // prompt.
    const std::vector<Case> cases = {
        {"the first turn", {.kind = "gemini", .model = "gemini-x-pro", .level = "high"},
         {"session/set_config_option", "session/set_config_option", "session/prompt"}},
        {"the same pick", {.kind = "gemini", .model = "gemini-x-pro", .level = "high"}, {"session/prompt"}},
        {"only the level", {.kind = "gemini", .model = "gemini-x-pro", .level = "low"},
         {"session/set_config_option", "session/prompt"}},
        {"only the model", {.kind = "gemini", .model = "gemini-x-flash", .level = "low"},
         {"session/set_config_option", "session/set_config_option", "session/prompt"}},
        {"no level", {.kind = "gemini", .model = "gemini-x-pro"}, {"session/set_config_option", "session/prompt"}},
        {"no level again", {.kind = "gemini", .model = "gemini-x-pro"}, {"session/prompt"}},
    };
    std::vector<std::string> values;
    for (const auto& c : cases) {
        // Taken just before the turn, so the requests that opened the chat and those of earlier
        // cases are not counted for this one.
        const std::size_t before = fakes.inputs("agy").size();
        Collected news;
        EXPECT_EQ(outcome_text(turn(chat, c.pick, {"hello", {}}, news)), "<ok>") << c.name;
        EXPECT_EQ(acp_methods_after(before), c.methods) << c.name;
        EXPECT_EQ(news.text(), "Hello") << c.name;
    }
    // Gathers the settings of the whole session in order of arrival. The six cases send 2, 0, 1,
    // 2, 1 and 0 of them, which makes the six values expected below.
    for (const auto& set : fakes.requests("agy", "session/set_config_option"))
        values.push_back(std::string(set.at("params").at("configId").as_string()) + "=" +
                         std::string(set.at("params").at("value").as_string()));
    EXPECT_EQ(values, (std::vector<std::string>{"model=gemini-x-pro", "thought_level=high", "thought_level=low",
                                                "model=gemini-x-flash", "thought_level=low", "model=gemini-x-pro"}));
    // The system prompt went with the first prompt only, a blank line before the message.
    auto prompts = fakes.requests("agy", "session/prompt");
    // The blank line and "hello" make up only 7 characters, so a size above 100 shows that a real
    // text stands before them. The second prompt must be the bare message.
    const std::string first(prompts[0].at("params").at("prompt").at(0).at("text").as_string());
    EXPECT_TRUE(first.ends_with("\n\nhello")) << first;
    EXPECT_GT(first.size(), 100u);
    EXPECT_EQ(prompts[1].at("params").at("prompt").at(0).at("text"), "hello");
}

// Standard ACP agents offer their settings in other ways than agy, or not at
// all; each gets only the requests it offered, and its own way of counting.
TEST(StandardAcpTurns, settings_go_only_where_the_session_offered_them_and_tokens_are_read_as_sent) {
    struct Step {
        Pick pick;
        std::vector<std::string> methods;
        const char* prompted_model;  // what the agent answered on; nullptr for its own
    };
    struct Case {
        const char* shape;
        std::vector<Step> steps;
        const char* set_params;  // the settings requests, one line per request
        const char* usage;
    };
    const Pick pro_high{.kind = "gemini", .model = "gemini-x-pro", .level = "high"};
    // Has a level just as the other pick does, yet the expected id in the "gemini" shape carries
    // none: the level goes into the id only when the session's list has such an id.
    const Pick flash{.kind = "gemini", .model = "gemini-x-flash", .level = "high"};
    // The same picks give three results. The "gemini" shape gets one session/set_model with the
    // level folded into the model id, the "claude" shape gets the model as a config option and no
    // level, and the "bare" shape gets no settings at all, so it answers on its own model.
    const std::vector<Case> cases = {
        {"gemini",
         {{pro_high, {"session/set_model", "session/prompt"}, "gemini-x-pro-high"},
          {pro_high, {"session/prompt"}, "gemini-x-pro-high"},
          {flash, {"session/set_model", "session/prompt"}, "gemini-x-flash"}},
         R"(session/set_model {"modelId":"gemini-x-pro-high"}|session/set_model {"modelId":"gemini-x-flash"}|)",
         R"({"usage":{"in":120,"out":10,"usd":null}})"},
        {"claude",
         {{pro_high, {"session/set_config_option", "session/prompt"}, "gemini-x-pro"},
          {flash, {"session/set_config_option", "session/prompt"}, "gemini-x-flash"}},
         R"(session/set_config_option {"configId":"model","value":"gemini-x-pro"}|)"
         R"(session/set_config_option {"configId":"model","value":"gemini-x-flash"}|)",
         R"({"usage":{"in":150,"out":5,"usd":null}})"},
        {"bare", {{pro_high, {"session/prompt"}, nullptr}, {flash, {"session/prompt"}, nullptr}}, "",
         R"({"usage":{"in":40,"out":4,"usd":null}})"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv shape{"FAKE_AGY_SHAPE", c.shape};
        testing::BareEngines bare{false};
        testing::FakeRpcAgents fakes{bare.claude_home.home.path(), false};
        auto chat = run_task(bare.runtime, start_rpc_chat(bare.engines, {.pane = "p1", .engine = RpcEngine::Gemini}));
        ASSERT_TRUE(chat && *chat) << c.shape << ": " << (chat && !*chat ? chat->error() : "");
        // The steps share one session, which is why repeating the first pick in the "gemini" shape
        // sends just the prompt.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            const std::size_t before = fakes.inputs("agy").size();
            Collected news;
            auto end = run_task(bare.runtime, rpc_turn((*chat)->agent, (*chat)->session, step.pick, {"hello", {}}, news.sink()));
            EXPECT_EQ(outcome_text(end), "<ok>") << c.shape << " step " << i;
            std::vector<std::string> methods;
            auto inputs = fakes.inputs("agy");
            for (std::size_t at = before; at < inputs.size(); ++at)
                if (const auto* m = inputs[at].as_object().if_contains("method")) methods.emplace_back(m->as_string());
            EXPECT_EQ(methods, step.methods) << c.shape << " step " << i;
            EXPECT_EQ(news.text(), "Hello") << c.shape << " step " << i;
            // Held while the list is walked directly, since the sink adds to the same list.
            std::lock_guard guard(news.lock);
            for (const auto& value : news.news) {
                EXPECT_FALSE(value.as_object().contains("tokens")) << c.shape << ": no live count without agy's own";
                if (value.as_object().contains("usage")) {
                    EXPECT_EQ(write_json(value), c.usage) << c.shape;
                }
            }
        }
        std::vector<std::string> prompted;
        for (const auto& line : fakes.records("agy"))
            if (const auto* on = line.as_object().if_contains("prompted"))
                prompted.push_back(on->at("model").is_null() ? "<own>" : std::string(on->at("model").as_string()));
        std::vector<std::string> expected;
        for (const auto& step : c.steps) expected.push_back(step.prompted_model ? step.prompted_model : "<own>");
        EXPECT_EQ(prompted, expected) << c.shape;
        std::string sets;
        // Requests are grouped by method here, not listed in order of arrival. That is enough
        // because no case expects both methods.
        for (const char* method : {"session/set_model", "session/set_config_option"})
            for (auto request : fakes.requests("agy", method)) {
                const auto& params = request.at("params").as_object();
                EXPECT_EQ(params.at("sessionId").as_string(), (*chat)->session->id) << c.shape;
                // The session id is checked on its own and left out of the copy, so the rest can
                // be compared with a fixed text.
                json::object rest;
                for (const auto& member : params)
                    if (member.key() != "sessionId") rest.emplace(member.key(), member.value());
                sets += std::string(method) + " " + write_json(rest) + "|";
            }
        EXPECT_EQ(sets, c.set_params) << c.shape;
    }
}

// The tool lines as the page merges them, by call id: later values fill in.
std::map<std::string, json::object> tool_lines(Collected& news) {
    std::map<std::string, json::object> lines;
    for (const auto& value : news.with("tool")) {
        const auto& tool = value.at("tool").as_object();
        // The key is the id written as JSON, so a string id keeps its quotes: call-1 is stored
        // under "call-1" with the quotes included. A lookup has to write its id the same way.
        auto& line = lines[write_json(tool.at("id"))];
        // A later piece replaces just the members it carries. If the first has a name and the next
        // only a kind, the line ends up with both.
        for (const auto& member : tool) line.insert_or_assign(member.key(), member.value());
    }
    return lines;
}

// Standard ACP agents say in their own ways that a call goes to our tool
// server: its line is ours by the exact names the permission rule takes,
// another server's is not, the agent's own tool keeps the agent's name for
// it, and the empty piece of text an answer may begin with says nothing.
TEST(StandardAcpTurns, a_tool_line_is_ours_by_the_names_the_permission_rule_takes) {
    struct Line {
        const char* id;
        const char* name;
        const char* kind;
        // Checked through the mere presence of an "mcp" member on the merged line, whatever its
        // value.
        bool ours;
    };
    struct Case {
        const char* shape;
        const char* scenario;
        std::vector<Line> lines;
    };
    // Percent-encoded JSON that names the tool read_file and the path notes.txt. The encoding
    // keeps the quotes and colons of the JSON apart from the colons that separate the scenario's
    // parts.
    const char* read_notes = "scenario:permission:%7B%22name%22%3A%22read_file%22%2C%22arguments%22%3A%7B%22path%22%3A%22"
                             "notes.txt%22%7D%7D";
    // In both shapes the second call goes to another server's create_issue, which each agent names
    // in its own way. The name is kept as the agent gave it, and the kind falls to "other".
    const std::vector<Case> cases = {
        {"gemini", read_notes,
         {{"call-1", "read_file", "read", true}, {"call-2", "create_issue(title: x)", "other", false}}},
        {"claude", read_notes,
         {{"call-1", "read_file", "read", true}, {"call-2", "mcp__github__create_issue", "other", false}}},
        {"claude", "scenario:task", {{"task-1", "Task", "agent", false}}},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv shape{"FAKE_AGY_SHAPE", c.shape};
        testing::BareEngines bare{false};
        testing::FakeRpcAgents fakes{bare.claude_home.home.path(), false};
        auto chat = run_task(bare.runtime, start_rpc_chat(bare.engines, {.pane = "p1", .engine = RpcEngine::Gemini}));
        ASSERT_TRUE(chat && *chat) << c.shape;
        Collected news;
        const Pick pick{.kind = "gemini", .model = "gemini-x-flash"};
        auto end = run_task(bare.runtime, rpc_turn((*chat)->agent, (*chat)->session, pick, {c.scenario, {}}, news.sink()));
        EXPECT_EQ(outcome_text(end), "<ok>") << c.shape << " " << c.scenario;
        auto lines = tool_lines(news);
        // Must come before the lookups below, because operator[] adds an empty line for an id that
        // is not there and would change the size.
        EXPECT_EQ(lines.size(), c.lines.size()) << c.shape << " " << c.scenario;
        for (const auto& want : c.lines) {
            const auto& line = lines[write_json(json::value(want.id))];
            // A missing member reads as an empty string, which can never equal a name written as
            // JSON, since that has at least its two quotes. So an absent line fails the comparison
            // and does not throw.
            EXPECT_EQ(line.if_contains("name") ? write_json(line.at("name")) : "", write_json(json::value(want.name)))
                << c.shape << " " << want.id;
            EXPECT_EQ(line.if_contains("kind") ? write_json(line.at("kind")) : "", write_json(json::value(want.kind)))
                << c.shape << " " << want.id;
            EXPECT_EQ(line.contains("mcp"), want.ours) << c.shape << " " << want.id;
        }
        for (const auto& value : news.with("text"))
            EXPECT_FALSE(value.at("text").as_string().empty()) << c.shape << ": an empty piece became news";
    }
}

TEST(StandardAcpTurns, a_refused_setting_fails_the_turn_before_its_prompt) {
    // The session offers a model list, which does not have this model.
    testing::ScopedEnv shape{"FAKE_AGY_SHAPE", "gemini"};
    testing::BareEngines bare{false};
    testing::FakeRpcAgents fakes{bare.claude_home.home.path(), false};
    auto chat = run_task(bare.runtime, start_rpc_chat(bare.engines, {.pane = "p1", .engine = RpcEngine::Gemini}));
    ASSERT_TRUE(chat && *chat);
    Collected news;
    Pick unknown{.kind = "gemini", .model = "no-such-model"};
    // The agent's refusal of the setting is passed on as the turn's error text. The count below
    // shows that the message was not then sent to be answered on some other model.
    EXPECT_EQ(outcome_text(run_task(bare.runtime, rpc_turn((*chat)->agent, (*chat)->session, unknown, {"hello", {}}, news.sink()))),
              "Invalid params: Unknown model: no-such-model");
    EXPECT_EQ(fakes.count("agy", "session/prompt"), 0u);
}

TEST(AcpTokens, a_turns_tokens_are_read_from_the_usage_or_else_the_quota_count) {
    struct Case {
        const char* name;
        const char* result;
        // No value means the result held no counts to read. That differs from AcpTokens{0, 0},
        // where a usage was there but its numbers could not be used.
        std::optional<AcpTokens> tokens;
    };
    // The total tells whether cached tokens are already in the input. With 120 + 7 = 127 they are,
    // so the input stays 120, and the 3 thinking tokens make the output 10. With 20 + 5 + 100 + 30
    // = 155 they are not, so the input becomes 150. Without a total the cache is left out and the
    // input stays 20.
    const std::vector<Case> cases = {
        {"agy's plain usage", R"({"stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5,"totalTokens":15}})",
         AcpTokens{10, 5}},
        {"cache inside the input, thinking apart",
         R"({"usage":{"inputTokens":120,"outputTokens":7,"cachedReadTokens":100,"thoughtTokens":3,"totalTokens":127}})",
         AcpTokens{120, 10}},
        {"cache counted apart in the total",
         R"({"usage":{"inputTokens":20,"outputTokens":5,"cachedReadTokens":100,"cachedWriteTokens":30,"totalTokens":155}})",
         AcpTokens{150, 5}},
        {"cache with no total to tell", R"({"usage":{"inputTokens":20,"outputTokens":5,"cachedReadTokens":100}})",
         AcpTokens{20, 5}},
        {"the usage wins over the quota",
         R"({"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3},"_meta":{"quota":{"token_count":{"input_tokens":9,"output_tokens":9}}}})",
         AcpTokens{1, 2}},
        {"the quota alone", R"({"_meta":{"quota":{"token_count":{"input_tokens":40,"output_tokens":4},"model_usage":[]}}})",
         AcpTokens{40, 4}},
        {"the quota in camel case", R"({"_meta":{"quota":{"token_count":{"inputTokens":40,"outputTokens":4}}}})",
         AcpTokens{40, 4}},
        {"a null usage falls to the quota", R"({"usage":null,"_meta":{"quota":{"token_count":{"input_tokens":8}}}})",
         AcpTokens{8, 0}},
        {"counts that are not whole numbers read as 0",
         R"({"usage":{"inputTokens":-3,"outputTokens":"5","thoughtTokens":1.5,"totalTokens":0}})", AcpTokens{0, 0}},
        {"a quota without a token count", R"({"_meta":{"quota":{"token_count":[1,2]}}})", std::nullopt},
        {"nothing to read", R"({"stopReason":"end_turn"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(acp_turn_tokens(testing::parsed(c.result)), c.tokens) << c.name;
}

TEST(AcpModelIds, a_model_list_takes_the_level_in_the_id_when_it_has_that_id) {
    // The last entry has a name but no modelId, so it must not count as an id the list has.
    RpcSession session("s", "", std::nullopt, std::nullopt,
                       testing::parsed(R"([{"modelId":"x-pro-low"},{"modelId":"x-pro-high"},{"modelId":"x-flash"},{"name":"x-pro-medium"}])"),
                       std::nullopt);
    struct Case {
        Pick pick;
        const char* id;
    };
    // The id with the level is used when listed: x-pro and high give x-pro-high. There is no
    // modelId x-pro-medium, so medium gives plain x-pro, even though the list lacks that id too.
    // The function returns it all the same, and it is the agent that accepts or refuses it.
    const std::vector<Case> cases = {
        {{.kind = "gemini", .model = "x-pro", .level = "high"}, "x-pro-high"},
        {{.kind = "gemini", .model = "x-pro", .level = "medium"}, "x-pro"},
        {{.kind = "gemini", .model = "x-pro"}, "x-pro"},
        {{.kind = "gemini", .model = "x-flash", .level = "low"}, "x-flash"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(acp_model_id(session, c.pick), c.id) << c.pick.model << " " << c.pick.level.value_or("-");
    EXPECT_EQ(write_json(acp_set_model(session, "x-pro-high")), R"({"sessionId":"s","modelId":"x-pro-high"})");
}

TEST_F(RpcTurns, acp_turns_report_usage_refusals_pictures_and_stops) {
    auto chat = open("gemini");
    Pick pro{.kind = "gemini", .model = "gemini-x-pro"};
    Collected refused;
    // A refusal is an error for the caller, but its tokens were still spent, so the usage has to
    // be reported once as well.
    EXPECT_EQ(outcome_text(turn(chat, pro, {"scenario:refuse", {}}, refused)), "Gemini declined to answer");
    ASSERT_EQ(refused.count("usage"), 1u);
    {
        std::lock_guard guard(refused.lock);
        for (const auto& value : refused.news)
            if (value.as_object().contains("usage")) {
                EXPECT_EQ(write_json(value), R"({"usage":{"in":10,"out":5,"usd":null}})");
            }
    }

    const fs::path png = bare.claude_home.home.path() / "in.png";
    // Writes the eight bytes of the PNG signature. The stream is a temporary that closes at the
    // end of this statement, so the file is complete before the turn reads it.
    std::ofstream(png, std::ios::binary) << "\x89PNG\r\n\x1a\n";
    Collected pictured;
    EXPECT_EQ(outcome_text(turn(chat, pro, {"scenario:picture", {{png.string(), "image/png"}}}, pictured)), "<ok>");
    EXPECT_EQ(pictured.count("new_picture"), 1u) << "the half-written picture is reported once it is whole";
    // The last prompt is the one from the turn just run. As with Codex, the picture comes before
    // the text.
    auto prompt = fakes.requests("agy", "session/prompt").back().at("params").at("prompt");
    EXPECT_EQ(prompt.at(0).at("type"), "image");
    EXPECT_EQ(prompt.at(0).at("mimeType"), "image/png");
    EXPECT_EQ(prompt.at(1).at("type"), "text");

    Collected none;
    EXPECT_EQ(outcome_text(turn(chat, pro, {"scenario:nopicture", {}}, none)), "Gemini did not send a picture");
    Collected gone;
    // This file was never created. An ACP turn has to find its pictures, so it ends with an error
    // the user can read.
    EXPECT_EQ(outcome_text(turn(chat, pro, {"hello", {{(bare.claude_home.home.path() / "gone.png").string(), "image/png"}}}, gone)),
              "A picture in this chat is not there any more");

    Collected stopped;
    auto hanging = start_task(bare.runtime, rpc_turn(chat.agent, chat.session, pro, {"scenario:hang", {}}, stopped.sink()));
    // Waits for the first text so that the stop meets a turn that is truly under way.
    ASSERT_TRUE(eventually([&] { return stopped.text() == "Waiting"; }));
    rpc_cancel_turn(*chat.agent, *chat.session);
    // Here the stop itself lets the turn finish, and as a success, unlike a hanging Codex turn,
    // which waits until another takes its place.
    EXPECT_EQ(outcome_text(wait_for(hanging)), "<ok>");
    EXPECT_EQ(fakes.count("agy", "session/cancel"), 1u);
    EXPECT_EQ(stopped.count("usage"), 0u) << "a stopped turn's news goes nowhere";
}

TEST_F(RpcTurns, a_cancelled_turn_on_the_key_reports_its_counted_usage_once) {
    auto chat = open("codex");
    Collected news;
    // The limit of 5.0 is what sets this turn apart from the later one, which runs the same
    // scenario without it. The usage news on a stop depends on that difference.
    auto running = start_task(bare.runtime, rpc_turn(chat.agent, chat.session, sol, {"scenario:spend:20000", {}}, news.sink(), 5.0));
    // Two token counts must have arrived first, so that there is something counted to report when
    // the turn is stopped.
    ASSERT_TRUE(eventually([&] { return news.count("tokens") == 2; }));
    rpc_cancel_turn(*chat.agent, *chat.session);
    rpc_cancel_turn(*chat.agent, *chat.session);
    // Checked at once, without waiting, so the usage must be out by the time rpc_cancel_turn
    // returns. The second stop adds no usage, though it does send another interrupt. The
    // interrupts are awaited because they are seen only once the agent has recorded them.
    EXPECT_EQ(news.count("usage"), 1u);
    EXPECT_TRUE(eventually([&] { return fakes.count("codex", "turn/interrupt") == 2; })) << "each stop interrupts";

    // The next turn's record takes the place of the stopped one, whose waiter goes.
    Collected plan;
    auto on_plan = start_task(bare.runtime, rpc_turn(chat.agent, chat.session, sol, {"scenario:spend:20000", {}}, plan.sink()));
    EXPECT_EQ(outcome_text(wait_for(running)), "ChatGPT closed. Try again.");
    // Brings this turn to the same point as the first one before stopping it, so the missing usage
    // cannot be put down to nothing having been counted yet.
    ASSERT_TRUE(eventually([&] { return plan.count("tokens") == 2; }));
    rpc_cancel_turn(*chat.agent, *chat.session);
    EXPECT_EQ(plan.count("usage"), 0u) << "a turn on the plan reports no usage when stopped";
}

}  // namespace
}  // namespace qv
