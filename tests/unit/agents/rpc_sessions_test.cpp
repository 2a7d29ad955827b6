// Which agent answers a pane and when its session is reused, against the
// stand-in Codex app server and agy.
#include "agents/codex_models.h"
#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "tools/sessions.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::parsed;
using testing::run_task;

// Saved rules, folder commands and screen help that a test changes at will.
struct Knobs {
    // Guards the three values below, because the hooks can read them on the runtime's threads
    // while a test changes them.
    std::mutex lock;
    std::string rules;
    std::vector<std::string> commands;
    bool screen = false;
};

class RpcSessions : public ::testing::Test {
protected:
    RpcSessions() {
        FilesState& files = *bare.engines->files;
        // A fixed port makes the endpoint addresses predictable, so tests can compare them as
        // text.
        files.port = 4321;
        (void)files.saved_rules_prompt.set([this](const std::optional<std::string>&) {
            std::lock_guard guard(knobs.lock);
            return knobs.rules;
        });
        (void)files.folder_commands.set([this](const std::string&) {
            std::lock_guard guard(knobs.lock);
            return knobs.commands;
        });
        (void)files.screen.set(ScreenHooks{.screen_on = [this](std::string_view) {
            std::lock_guard guard(knobs.lock);
            return knobs.screen;
        }});
        fs::create_directories(folder);
    }

    // Asks for the session of a pane and waits for it. The engine has to be a name that
    // rpc_engine_of knows, since its result is used unchecked. Running out of time becomes the
    // error "<no answer>", apart from the errors of the session logic itself.
    std::expected<RpcChat, std::string> chat(std::string pane, std::string engine,
                                             std::optional<std::string> chat_folder = std::nullopt,
                                             std::optional<std::string> key = std::nullopt) {
        RpcChatRequest request{.pane = std::move(pane), .engine = *rpc_engine_of(engine), .folder = std::move(chat_folder),
                               .key = std::move(key)};
        auto result = run_task(bare.runtime, start_rpc_chat(bare.engines, std::move(request)));
        if (!result) return std::unexpected(std::string("<no answer>"));
        return *result;
    }
    template <class F>
    void set(F change) {
        // Held while the change runs, so a change must not call set again or start a chat: the
        // hooks take the same lock.
        std::lock_guard guard(knobs.lock);
        change(knobs);
    }
    // The session config that the last thread/start gave Codex.
    json::value last_thread_config() {
        auto starts = fakes.requests("codex", "thread/start");
        // Null when no thread has been started, so a failed chat does not end in an access to an
        // empty list.
        return starts.empty() ? json::value() : starts.back().at("params").at("config");
    }

    testing::BareEngines bare{false};
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    Knobs knobs;
    // Built from the home folder of bare, and therefore declared after it. The constructor body
    // creates it once the members are set up.
    fs::path folder = bare.claude_home.home.path() / "project";
};

// A second identical request must return the same session without asking Codex anything. After
// that, each row changes one influence on the session and tells by the number of thread/start
// calls whether a new one was opened.
TEST_F(RpcSessions, a_session_is_reused_until_what_shaped_it_changes) {
    auto first = chat("p1", "codex");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(fakes.count("codex", "config/read"), 1u);
    auto again = chat("p1", "codex");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->session, first->session);
    EXPECT_EQ(fakes.count("codex", "thread/start"), 1u);
    EXPECT_EQ(fakes.count("codex", "config/read"), 1u);

    struct Change {
        const char* name;
        std::function<void(Knobs&)> change;
        std::optional<std::string> folder;
    };
    const std::string project = folder.string();
    // The rows build on each other, because a knob keeps its value until a later row changes it:
    // the command is still set when the saved rule is added. The order is therefore part of the
    // test.
    const std::vector<Change> changes = {
        {"a folder", [](Knobs&) {}, project},
        {"the same folder spelled with a slash", [](Knobs&) {}, project + "/"},
        {"a command", [](Knobs& k) { k.commands = {"test"}; }, project},
        {"a saved rule", [](Knobs& k) { k.rules = "\n\nRules the user saved. Follow them in every answer:\n- Be kind"; }, project},
        {"the screen switch, without a folder", [](Knobs& k) { k.screen = true; }, std::nullopt},
        {"the screen switch off again", [](Knobs& k) { k.screen = false; }, std::nullopt},
    };
    // Counts the first chat, then goes up for each row except the slash one: 2 after the folder,
    // still 2 for its other spelling, then 3, 4, 5 and 6.
    std::size_t threads = 1;
    RpcSessionRef previous = first->session;
    for (const auto& c : changes) {
        set(c.change);
        auto changed = chat("p1", "codex", c.folder);
        ASSERT_TRUE(changed) << c.name << ": " << changed.error();
        // The row's name decides what is expected, so renaming that row would change the test.
        const bool same_shape = std::string_view(c.name).starts_with("the same folder");
        if (!same_shape) ++threads;
        EXPECT_EQ(fakes.count("codex", "thread/start"), threads) << c.name;
        EXPECT_EQ(changed->session == previous, same_shape) << c.name;
        // Each row is compared with the session just before it, not with the very first one.
        previous = changed->session;
    }
    // With screen help and no folder, the endpoint works in the neutral folder only.
    auto starts = fakes.requests("codex", "thread/start");
    // The last two starts came from the screen rows, so the one before the last was made with the
    // screen switch on.
    const json::value screen_config = starts[starts.size() - 2].at("params").at("config");
    const std::string url(screen_config.at("mcp_servers.quorvane").at("url").as_string());
    // The last part of the address is the token under which the endpoint is registered, and
    // looking it up shows what the agent may reach through it.
    auto tool_session = find_tool_session(*bare.engines->files, url.substr(url.rfind('/') + 1));
    ASSERT_TRUE(tool_session);
    EXPECT_EQ(tool_session->pane, "p1");
    EXPECT_FALSE(tool_session->has_folder);
    EXPECT_EQ(fs::path(tool_session->folder).filename(), "quorvane-chat");
    // Even with no folder and no screen help, the thread is limited to reading.
    EXPECT_EQ(write_json(starts.back().at("params").at("sandbox")), R"("read-only")");
}

// Codex itself is put in a neutral folder. The project appears only in the instructions and in the
// tool session behind our server's address, so file work has to go through our tools.
TEST_F(RpcSessions, thread_start_carries_the_neutral_folder_prompt_and_our_server_only) {
    ASSERT_TRUE(chat("p1", "codex", folder.string()));
    auto start = fakes.requests("codex", "thread/start").at(0).at("params").as_object();
    std::vector<std::string> keys;
    for (const auto& member : start) keys.emplace_back(member.key());
    // The full list of members in their order, so an added or lost setting fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"cwd", "ephemeral", "sandbox", "approvalPolicy", "developerInstructions", "config"}));
    EXPECT_EQ(fs::path(std::string(start.at("cwd").as_string())).filename(), "quorvane-chat");
    EXPECT_EQ(start.at("approvalPolicy"), "never");
    EXPECT_NE(start.at("developerInstructions").as_string().find("project"), std::string_view::npos);
    const auto& server = start.at("config").at("mcp_servers.quorvane").as_object();
    // 86400 seconds are 24 hours, so a tool call that waits for the user is not cut off early.
    EXPECT_EQ(server.at("tool_timeout_sec"), 86400);
    EXPECT_EQ(server.at("default_tools_approval_mode"), "approve");
    auto tool_session = find_tool_session(*bare.engines->files,
                                          std::string(server.at("url").as_string()).substr(std::string("http://127.0.0.1:4321/").size()));
    ASSERT_TRUE(tool_session);
    EXPECT_EQ(tool_session->folder, folder.string());
    EXPECT_EQ(tool_session->kind, "codex");
}

// Each of the user's servers gets a dotted key that switches it off, and its own settings, such as
// the url of the first, are not copied. Ours comes last.
TEST(CodexThreadConfig, the_users_own_servers_are_switched_off_and_ours_added) {
    EXPECT_EQ(write_json(codex_thread_config(parsed(R"({"config":{"mcp_servers":{"github":{"url":"x"},"docs":{}}}})"), "u")),
              R"({"mcp_servers.github.enabled":false,"mcp_servers.docs.enabled":false,)"
              R"("mcp_servers.quorvane":{"url":"u","tool_timeout_sec":86400,"default_tools_approval_mode":"approve"}})");
    // A null server list, a config of the wrong type and no answer at all are treated alike: there
    // is nothing to switch off, and our server is still added.
    for (const char* without : {R"({"config":{"mcp_servers":null}})", R"({"config":[]})", "null"})
        EXPECT_EQ(write_json(codex_thread_config(parsed(without), "u")),
                  R"({"mcp_servers.quorvane":{"url":"u","tool_timeout_sec":86400,"default_tools_approval_mode":"approve"}})")
            << without;
}

// Checks which later settings a session's answer allows. Entries of the wrong type are skipped one
// by one, so a bad option does not hide a good one after it.
TEST(AcpOffers, a_session_offers_the_config_ids_it_lists_and_a_model_list_only_as_an_object) {
    struct Case {
        const char* name;
        const char* answer;
        std::vector<std::string> config_ids;
        bool models;
    };
    const std::vector<Case> cases = {
        {"options and models",
         R"({"sessionId":"s","models":{"availableModels":[],"currentModelId":null},)"
         R"("configOptions":[{"id":"mode","type":"select"},{"id":"model","type":"select"}]})",
         {"mode", "model"}, true},
        {"models alone", R"({"sessionId":"s","models":{"availableModels":[{"modelId":"m"}],"currentModelId":"m"}})", {}, true},
        {"neither", R"({"sessionId":"s"})", {}, false},
        {"a loaded session's answer", R"({"configOptions":[{"id":"thought_level"}]})", {"thought_level"}, false},
        {"options without a text id are skipped",
         R"({"configOptions":[{"id":7},{"name":"Model"},"model",{"id":"model"}],"models":null})", {"model"}, false},
        {"options that are not a list", R"({"configOptions":{"id":"model"},"models":[]})", {}, false},
        {"no object at all", "null", {}, false},
    };
    for (const auto& c : cases) {
        const AcpOffer offer = acp_offer(parsed(c.answer));
        EXPECT_EQ(offer.config_ids, c.config_ids) << c.name;
        // Only the type counts: an object with an empty model list is an offer, while null or a
        // list is not.
        EXPECT_EQ(offer.models, c.models) << c.name;
    }
}

// Asking for the plan opens an ACP session, which is then parked for reuse. The counts of
// session/new show who adopts the spare: a second listing and a plain chat do, while a chat with a
// folder or under changed rules opens its own.
TEST_F(RpcSessions, acp_sessions_number_our_server_and_a_plain_chat_adopts_the_parked_spare) {
    auto listed = run_task(bare.runtime, codex_plan_name(bare.engines, RpcEngine::Gemini));
    ASSERT_TRUE(listed && *listed) << (listed && !*listed ? listed->error() : "");
    EXPECT_EQ((*listed)->second, "Google AI plan");
    EXPECT_EQ(fakes.count("agy", "session/new"), 1u);
    auto again = run_task(bare.runtime, codex_plan_name(bare.engines, RpcEngine::Gemini));
    ASSERT_TRUE(again && *again);
    EXPECT_EQ(fakes.count("agy", "session/new"), 1u) << "the second listing adopts the parked session";

    auto plain = chat("p1", "gemini");
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(fakes.count("agy", "session/new"), 1u) << "the plain chat adopts the parked session";
    // The spare endpoint now belongs to the pane.
    ASSERT_TRUE(plain->session->spare_url);
    auto endpoint = find_tool_session(*bare.engines->files,
                                      plain->session->spare_url->substr(plain->session->spare_url->rfind('/') + 1));
    ASSERT_TRUE(endpoint);
    EXPECT_EQ(endpoint->pane, "p1");

    // The spare was made without a folder, so this pane needs a session of its own, and its server
    // gets the next number.
    auto with_folder = chat("p2", "gemini", folder.string());
    ASSERT_TRUE(with_folder);
    auto news = fakes.requests("agy", "session/new");
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0].at("params").at("mcpServers").at(0).at("name"), "quorvane_1");
    // Position 0 means that the entry begins with this text; the token after the address differs
    // and is not compared.
    EXPECT_EQ(write_json(news[1].at("params").at("mcpServers").at(0)).find(R"({"type":"http","name":"quorvane_2","url":"http://127.0.0.1:4321/)"),
              0u);
    EXPECT_EQ(with_folder->session->server_name, "quorvane_2");

    // Parked under the old rules, a spare is dropped, not adopted.
    ASSERT_TRUE(run_task(bare.runtime, codex_plan_name(bare.engines, RpcEngine::Gemini)));
    // The first spare went to p1, so this listing had to open and park a third session.
    EXPECT_EQ(fakes.count("agy", "session/new"), 3u);
    set([](Knobs& k) { k.rules = "\n\nRules the user saved. Follow them in every answer:\n- Short"; });
    auto other = chat("p3", "gemini");
    ASSERT_TRUE(other);
    // The parked session was shaped by the old rules, so a fourth one is opened for p3.
    EXPECT_EQ(fakes.count("agy", "session/new"), 4u);
    EXPECT_EQ(other->session->rules_text, knobs.rules);
}

// The key belongs to the process and not to the pane: two panes with one key mean one start and
// one login. A new key replaces the process for both.
TEST_F(RpcSessions, two_panes_on_a_key_share_one_codex_and_a_new_key_starts_another) {
    auto a = chat("p1", "codex", folder.string(), "sk-one");
    ASSERT_TRUE(a) << a.error();
    auto b = chat("p2", "codex", folder.string(), "sk-one");
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->agent, b->agent);
    EXPECT_EQ(fakes.starts("codex").size(), 1u);
    auto logins = fakes.requests("codex", "account/login/start");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(write_json(logins[0].at("params")), R"({"type":"apiKey","apiKey":"sk-one"})");
    const json::value start = fakes.starts("codex").at(0);
    EXPECT_EQ(start.at("codex_home").as_string(), (bare.data.path() / "codex-key").string());
    for (const auto& arg : start.at("args").as_array())
        EXPECT_EQ(std::string_view(arg.as_string()).find("sk-one"), std::string_view::npos) << "the key never goes on a command line";

    auto c = chat("p1", "codex", folder.string(), "sk-two");
    ASSERT_TRUE(c) << c.error();
    EXPECT_NE(c->agent, a->agent);
    // Polled because the old process ends in the background, after the chat with the new key has
    // been answered.
    EXPECT_TRUE(eventually([&] { return !a->agent->usable(); })) << "the old key's process is stopped";
    {
        // The pane p2 has asked for nothing since the key changed, yet its session must be
        // forgotten, because its thread lived in the process that was stopped.
        std::lock_guard guard(bare.engines->pane_sessions_lock);
        EXPECT_FALSE(bare.engines->pane_sessions.contains({"p2", "codex-key"}));
    }
    auto d = chat("p2", "codex", folder.string(), "sk-two");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->agent, c->agent);
    // Still two starts: p2 joined the process that p1 had started with the new key.
    EXPECT_EQ(fakes.starts("codex").size(), 2u);
}

// A refused login must leave neither a stored agent nor a running child. A known refusal is put in
// words for the user, and an unknown one gives a general text without the raw error.
TEST_F(RpcSessions, a_refused_key_leaves_the_slot_as_it_was) {
    struct Case {
        const char* error;
        const char* expected;
    };
    for (const auto& c : {Case{"Incorrect API key provided", "OpenAI did not accept your key. Save it again on the Usage and keys page. Your plan was not used instead."},
                          Case{"something odd", "ChatGPT could not start with the key"}}) {
        testing::ScopedEnv refuse("FAKE_CODEX_LOGIN_ERROR", c.error);
        auto refused = chat("p1", "codex", folder.string(), "sk-bad");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.expected);
        EXPECT_FALSE(bare.engines->key_agent);
    }
    // Signal 0 sends nothing and only asks whether the process exists. It still succeeds for a
    // child that has ended but has not been collected, so this also waits for the collecting.
    ASSERT_TRUE(eventually([&] {
        for (const auto& start : fakes.starts("codex"))
            if (::kill(static_cast<pid_t>(start.at("pid").to_number<std::int64_t>()), 0) == 0) return false;
        return true;
    })) << "a child whose login failed is stopped";
}

TEST_F(RpcSessions, a_dead_shared_process_is_replaced_and_its_panes_open_new_threads) {
    auto first = chat("p1", "codex");
    ASSERT_TRUE(first);
    ::kill(first->agent->io()->pid(), SIGKILL);
    // The death has to be noticed first; a chat started too early might still be given the dead
    // process.
    ASSERT_TRUE(eventually([&] { return !first->agent->usable(); }));
    auto second = chat("p1", "codex");
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(second->agent, first->agent);
    EXPECT_NE(second->session->id, first->session->id);
    EXPECT_EQ(fakes.starts("codex").size(), 2u);
    // The old thread ended with its process, so a new one is opened and no attempt is made to
    // resume it.
    EXPECT_EQ(fakes.count("codex", "thread/resume"), 0u);
}

// A failed search must not be remembered: once the program is in place, the next call finds it
// without a restart.
TEST_F(RpcSessions, a_missing_program_is_looked_for_again_at_the_next_call) {
    fs::remove(bare.claude_home.home.path() / ".local/bin/codex");
    auto missing = chat("p1", "codex");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Codex is not installed on this computer");
    auto ready = run_task(bare.runtime, codex_server_ready(bare.engines, RpcEngine::Codex));
    ASSERT_TRUE(ready);
    // For this question a missing program is a plain false and not an error.
    EXPECT_FALSE(*ready);
    fs::create_symlink(fs::canonical(testing::kFakesFolder / "codex"), bare.claude_home.home.path() / ".local/bin/codex");
    auto started = chat("p1", "codex");
    EXPECT_TRUE(started) << started.error();
}

}  // namespace
}  // namespace qv
