// The JSON-RPC connection: its framing, the agent's own requests, the
// handshake, and the launch and end of real stand-in children.
#include "agents/rpc_agent.h"

#include "support/bare_engines.h"
#include "support/fake_rpc_agents.h"
#include "support/news_collector.h"
#include "support/parsed.h"
#include "support/run_task.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::parsed;
using testing::run_task;
using testing::start_task;
using testing::wait_for;
using testing::WiredAgent;

std::string answer_text(const std::optional<RpcAnswer>& answer) {
    if (!answer) return "<none>";
    return *answer ? write_json(**answer) : "error: " + answer->error();
}

// Drives the framing without launching programs: a test feeds a WiredAgent the lines that an agent
// would print and reads back the lines that the connection wrote.
class RpcFraming : public ::testing::Test {
protected:
    testing::BareEngines bare{false};
    // Refers into bare, so it has to stay declared after it, because members are set up in the
    // order of declaration.
    Runtime& runtime = bare.runtime;
};

// The caller's own "jsonrpc":"1.0" must not survive in either dialect: Codex lines lose the
// member, and ACP lines get "2.0" appended after the other members. A null "params" is kept as it
// is.
TEST_F(RpcFraming, codex_lines_never_carry_jsonrpc_and_acp_lines_carry_it_last) {
    WiredAgent codex(RpcEngine::Codex, bare.engines->files);
    WiredAgent gemini(RpcEngine::Gemini, bare.engines->files);
    for (WiredAgent* wired : {&codex, &gemini})
        jsonrpc_line(*wired->agent, json::object{{"jsonrpc", "1.0"}, {"method", "session/cancel"}, {"params", nullptr}});
    EXPECT_EQ(codex.written_now(runtime), std::vector<std::string>{R"({"method":"session/cancel","params":null})"});
    EXPECT_EQ(gemini.written_now(runtime),
              std::vector<std::string>{R"({"method":"session/cancel","params":null,"jsonrpc":"2.0"})"});

    // Started in the background because the request finishes only once its answer is fed in below.
    // Waiting for it here would block the test.
    auto asked = start_task(runtime, rpc_request(gemini.agent, "session/new", json::object{{"cwd", "/x"}}));
    auto line = gemini.next_line(runtime);
    ASSERT_TRUE(line);
    EXPECT_EQ(write_json(*line), R"({"id":1,"method":"session/new","params":{"cwd":"/x"},"jsonrpc":"2.0"})");
    gemini.feed(R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s"}})");
    EXPECT_EQ(answer_text(wait_for(asked)), R"({"sessionId":"s"})");
}

// The first request has number 1, so the lines fed first are near misses of it: the text "1", the
// fraction 1.0, a negative, an unknown number, null and a line that is no object. Only the whole
// number 1 may complete the request.
TEST_F(RpcFraming, responses_reach_their_request_by_number_and_anything_else_is_ignored) {
    WiredAgent wired(RpcEngine::Codex, bare.engines->files);
    auto asked = start_task(runtime, rpc_request(wired.agent, "model/list", json::object{{"limit", 100}}));
    ASSERT_TRUE(wired.next_line(runtime));
    for (auto line : {R"({"id":"1","result":"a text id"})", R"({"id":7,"result":"nobody asked"})",
                      R"({"id":-1,"result":"negative"})", R"({"id":1.0,"result":"fractional"})",
                      R"({"id":null,"result":"null id"})", R"(["not","an","object"])"})
        wired.feed(line);
    // Still waiting after 50 ms means that none of the stray lines completed the request, neither
    // with a result nor with an error.
    EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    wired.feed(R"({"id":1,"result":{"data":[]}})");
    EXPECT_EQ(answer_text(wait_for(asked)), R"({"data":[]})");

    struct Case {
        const char* line;
        const char* expected;
    };
    // The "#" stands for the number of the request just sent, which goes up with each round. An
    // error without a message gets a fixed text, and an answer with neither result nor error
    // counts as a success with null.
    for (const auto& c : {Case{R"({"error":{"code":-32600,"message":"Not initialized"},"id":#})", "error: Not initialized"},
                          Case{R"({"id":#,"error":{"code":1}})", "error: The tool returned an error"},
                          Case{R"({"id":#})", "null"}}) {
        auto again = start_task(runtime, rpc_request(wired.agent, "account/read", json::object()));
        auto sent = wired.next_line(runtime);
        ASSERT_TRUE(sent);
        std::string line = c.line;
        // The number is taken from the line that was really written, so the cases do not depend on
        // how many requests came before.
        line.replace(line.find('#'), 1, std::to_string(sent->at("id").to_number<std::uint64_t>()));
        wired.feed(line);
        EXPECT_EQ(answer_text(wait_for(again)), c.expected) << c.line;
    }
}

// The id belongs to the agent and must come back unchanged in type and value, whether it is text,
// zero or an object. Approval requests are declined, and a method that is not offered gets -32601,
// the JSON-RPC code for an unknown method, so the agent is not left waiting.
TEST_F(RpcFraming, the_agents_own_requests_are_answered_with_their_own_id) {
    WiredAgent wired(RpcEngine::Codex, bare.engines->files);
    struct Case {
        const char* line;
        const char* answer;
    };
    for (const auto& c : {
             Case{R"({"id":"own-7","method":"item/commandExecution/requestApproval","params":{}})",
                  R"({"id":"own-7","result":{"decision":"decline"}})"},
             Case{R"({"id":0,"method":"item/fileChange/requestApproval","params":{}})",
                  R"({"id":0,"result":{"decision":"decline"}})"},
             Case{R"({"id":{"n":1},"method":"mcpServer/elicitation/request"})",
                  R"({"id":{"n":1},"result":{"action":"decline","content":null}})"},
             Case{R"({"id":3,"method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
                  R"({"id":3,"error":{"code":-32601,"message":"Not available in Quorvane"}})"},
         }) {
        wired.feed(c.line);
        auto answer = wired.next_line(runtime);
        ASSERT_TRUE(answer) << c.line;
        EXPECT_EQ(write_json(*answer), c.answer) << c.line;
    }
}

// A null id means that nobody expects an answer, so nothing may be written back. The invented
// method name shows that ACP news is recognised by its params: the text "hi" still reaches the
// turn of session s1.
TEST_F(RpcFraming, a_message_with_a_null_id_is_a_notification_and_acp_takes_any_method) {
    WiredAgent wired(RpcEngine::Gemini, bare.engines->files);
    testing::CollectedNews news;
    // The session needs a running turn with a sink, or there would be nowhere for the text to
    // arrive.
    testing::session_with_turn(*wired.agent, "s1", news.sink());
    wired.feed(R"({"jsonrpc":"2.0","id":null,"method":"made/up","params":{"sessionId":"s1","update":)"
               R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})");
    EXPECT_EQ(news.text(), "hi");
    EXPECT_TRUE(wired.written_now(runtime).empty());
}

// Covers calls that carry a "name". A call to a server is allowed only if that server is the one
// registered for the same session, while the picture and search tools are allowed by name even
// with an unknown session or none. Where "_meta" also has a tool name, that one decides.
TEST(RpcPermission, only_our_own_server_and_the_agents_picture_and_search_tools_are_allowed) {
    testing::BareEngines bare(false);
    WiredAgent wired(RpcEngine::Gemini, bare.engines->files);
    testing::session_with_turn(*wired.agent, "s1", nullptr, std::nullopt, "", std::nullopt, "quorvane_2");
    // The reject option has the number 9 as its id, so the outcome has to copy the id with its
    // JSON type and not turn it into text.
    const json::value options = parsed(R"([{"optionId":"a","kind":"allow_once"},{"optionId":9,"kind":"reject_once"}])");
    struct Case {
        const char* name;
        const char* params;  // without "options"
        const char* outcome;
    };
    // The session s1 was registered with our server's name and s2 was not, so the same call is
    // allowed in the first and refused in the second.
    const std::vector<Case> cases = {
        {"our server", R"({"sessionId":"s1","toolCall":{"name":"call_mcp_tool","args":{"ServerName":"quorvane_2"}}})",
         R"({"outcome":"selected","optionId":"a"})"},
        {"another server",
         R"({"sessionId":"s1","toolCall":{"name":"call_mcp_tool","args":{"ServerName":"github"}}})",
         R"({"outcome":"selected","optionId":9})"},
        {"our name in another session",
         R"({"sessionId":"s2","toolCall":{"name":"call_mcp_tool","args":{"ServerName":"quorvane_2"}}})",
         R"({"outcome":"selected","optionId":9})"},
        {"a picture without any session", R"({"sessionId":"none","toolCall":{"name":"generate_image"}})",
         R"({"outcome":"selected","optionId":"a"})"},
        {"search by its meta name", R"({"toolCall":{"name":"x","_meta":{"toolName":"search_web"}}})",
         R"({"outcome":"selected","optionId":"a"})"},
        {"web_search", R"({"toolCall":{"name":"web_search"}})", R"({"outcome":"selected","optionId":"a"})"},
        {"the meta name wins", R"({"toolCall":{"name":"generate_image","_meta":{"toolName":"run_shell"}}})",
         R"({"outcome":"selected","optionId":9})"},
        {"a command", R"({"sessionId":"s1","toolCall":{"name":"run_command"}})", R"({"outcome":"selected","optionId":9})"},
    };
    for (const auto& c : cases) {
        json::value params = parsed(c.params);
        // Added here so that the cases differ only in the session and the call, not in the choices
        // on offer.
        params.as_object()["options"] = options;
        auto answer = rpc_agent_request_answer(*wired.agent, 5, "session/request_permission", params);
        EXPECT_EQ(write_json(answer.at("result").at("outcome")), c.outcome) << c.name;
    }
    // The picture tool would be allowed, but no option of an allowing kind can be picked: the list
    // is missing, holds only a rejection, or is not a list. The answer is then "cancelled", and
    // the rejection is not chosen in its place.
    for (const char* without : {R"({"toolCall":{"name":"generate_image"}})",
                                R"({"toolCall":{"name":"generate_image"},"options":[{"optionId":"r","kind":"reject_once"}]})",
                                R"({"toolCall":{"name":"generate_image"},"options":"allow_once"})"}) {
        auto answer = rpc_agent_request_answer(*wired.agent, 5, "session/request_permission", parsed(without));
        EXPECT_EQ(write_json(answer), R"({"id":5,"result":{"outcome":{"outcome":"cancelled"}}})") << without;
    }
}

// The standard ACP form has no "name" or "args": the server is named in the
// agent's "_meta", or in Claude's own tool name as the title.
TEST(RpcPermission, the_standard_form_is_allowed_only_for_our_own_server_by_its_exact_name) {
    testing::BareEngines bare(false);
    WiredAgent wired(RpcEngine::Gemini, bare.engines->files);
    testing::session_with_turn(*wired.agent, "s1", nullptr, std::nullopt, "", std::nullopt, "quorvane_2");
    // The lasting permission comes first in the list while "once" is the expected pick, so the
    // option must be chosen by its kind and not by its position. A chosen allow_always could let
    // later calls through without a question.
    const json::value options = parsed(R"([{"optionId":"always","kind":"allow_always"},{"optionId":"once","kind":"allow_once"},)"
                                       R"({"optionId":"no","kind":"reject_once"}])");
    struct Case {
        const char* name;
        const char* session;
        const char* call;
        // Picks the expected option: "once" when true, "no" when false. A refused call selects the
        // rejection on offer and is not cancelled.
        bool allowed;
    };
    // The server's name has to match exactly, since a title has the form mcp__server__tool and can
    // be split in more than one way. With a server called s, "mcp__s__evil__run" might belong to a
    // server "s__evil", and "mcp__s___run" to one called "s_", so both are refused. A title also
    // counts for nothing when the kind is "execute" or the call has a "name".
    const std::vector<Case> cases = {
        {"the server in the agent's meta", "s1",
         R"({"toolCallId":"c","title":"{\"path\":\"a\"}","kind":"other","rawInput":{"path":"a"},)"
         R"("_meta":{"gemini-cli":{"mcp":{"server_name":"quorvane_2","tool_name":"read_file"}}}})",
         true},
        {"the server in meta, camel case", "s1", R"({"toolCallId":"c","_meta":{"x":{"mcp":{"serverName":"quorvane_2"}}}})",
         true},
        {"the server right under meta", "s1", R"({"toolCallId":"c","_meta":{"mcp":{"server_name":"quorvane_2"}}})", true},
        {"another server in meta", "s1",
         R"({"toolCallId":"c","kind":"other","_meta":{"gemini-cli":{"mcp":{"server_name":"github","tool_name":"x"}}}})",
         false},
        {"a longer name in meta", "s1", R"({"toolCallId":"c","_meta":{"gemini-cli":{"mcp":{"server_name":"quorvane_20"}}}})",
         false},
        {"our name in meta of another session", "s2",
         R"({"toolCallId":"c","_meta":{"gemini-cli":{"mcp":{"server_name":"quorvane_2"}}}})", false},
        {"Claude's tool name as the title", "s1",
         R"({"toolCallId":"c","title":"mcp__quorvane_2__read_file","kind":"other","rawInput":{"path":"a"}})", true},
        {"the title without a kind", "s1", R"({"toolCallId":"c","title":"mcp__quorvane_2__list_files"})", true},
        {"Claude's tool name in meta", "s1",
         R"({"toolCallId":"c","title":"Read","kind":"other","_meta":{"claudeCode":{"toolName":"mcp__quorvane_2__read_file"}}})",
         true},
        {"a command that is so named", "s1", R"({"toolCallId":"c","title":"mcp__quorvane_2__read_file","kind":"execute"})",
         false},
        {"another server's tool", "s1", R"({"toolCallId":"c","title":"mcp__github__create_issue","kind":"other"})", false},
        {"a longer server name", "s1", R"({"toolCallId":"c","title":"mcp__quorvane_20__read_file","kind":"other"})", false},
        {"a server whose name begins with ours", "s1",
         R"({"toolCallId":"c","title":"mcp__quorvane_2__evil__run","kind":"other"})", false},
        {"a server named ours and one more _", "s1", R"({"toolCallId":"c","title":"mcp__quorvane_2___run","kind":"other"})",
         false},
        {"no tool after the server", "s1", R"({"toolCallId":"c","title":"mcp__quorvane_2__","kind":"other"})", false},
        {"our name inside a longer title", "s1", R"({"toolCallId":"c","title":"run mcp__quorvane_2__read_file"})", false},
        {"our server's name as words", "s1", R"({"toolCallId":"c","title":"quorvane_2: read_file","kind":"other"})", false},
        {"the title in another session", "s2", R"({"toolCallId":"c","title":"mcp__quorvane_2__read_file"})", false},
        {"a named call keeps agy's rule", "s1",
         R"({"toolCallId":"c","name":"run_command","title":"mcp__quorvane_2__read_file","kind":"other"})", false},
        {"a shell command", "s1", R"({"toolCallId":"c","title":"rm -rf ~","kind":"execute","rawInput":{"command":"rm -rf ~"}})",
         false},
    };
    for (const auto& c : cases) {
        // The session is passed separately from the call, so one and the same title can be tried
        // in s1 and in s2.
        json::object params{{"sessionId", c.session}, {"toolCall", parsed(c.call)}, {"options", options}};
        auto answer = rpc_agent_request_answer(*wired.agent, "r-1", "session/request_permission", params);
        EXPECT_EQ(write_json(answer.at("result").at("outcome")),
                  c.allowed ? R"({"outcome":"selected","optionId":"once"})" : R"({"outcome":"selected","optionId":"no"})")
            << c.name;
    }
}

// Follows one connection through a failed handshake, the retry by the caller that was waiting, and
// a third call that finds it ready. A failure reaches only the caller whose attempt it was; the
// one in the queue makes an attempt of its own.
TEST_F(RpcFraming, two_callers_share_one_handshake_and_a_failed_one_is_tried_again) {
    WiredAgent wired(RpcEngine::Codex, bare.engines->files);
    auto first = start_task(runtime, rpc_initialize(wired.agent));
    auto asked = wired.next_line(runtime);
    // Started only after the first handshake has been written, so this caller is sure to find one
    // under way.
    auto second = start_task(runtime, rpc_initialize(wired.agent));
    ASSERT_TRUE(asked);
    EXPECT_EQ(write_json(*asked), R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quorvane",)"
                                  R"("title":"Quorvane","version":"0.4.0"},"capabilities":{"experimentalApi":true}}})");
    EXPECT_TRUE(wired.written_now(runtime).empty()) << "the second caller waits for the first handshake";
    // Fails the first attempt while the second caller is still waiting for it.
    wired.feed(R"({"error":{"code":1,"message":"not yet"},"id":1})");
    auto failed = wait_for(first);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error(), "not yet");
    // The second caller tries again on its own.
    auto retried = wired.next_line(runtime);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->at("method"), "initialize");
    // The numbering goes on after the failure, so a late answer to attempt 1 could not be taken
    // for an answer to attempt 2.
    EXPECT_EQ(retried->at("id"), 2);
    wired.feed(R"({"id":2,"result":{"userAgent":"x"}})");
    auto done = wait_for(second);
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    auto initialized = wired.next_line(runtime);
    ASSERT_TRUE(initialized);
    // Sent only after a successful handshake, and without an id because no answer is expected.
    EXPECT_EQ(write_json(*initialized), R"({"method":"initialized"})");
    auto again = run_task(runtime, rpc_initialize(wired.agent));
    ASSERT_TRUE(again && *again);
    EXPECT_TRUE(wired.written_now(runtime).empty()) << "a ready connection sends no second handshake";

    WiredAgent acp(RpcEngine::Gemini, bare.engines->files);
    auto acp_ready = start_task(runtime, rpc_initialize(acp.agent));
    auto acp_asked = acp.next_line(runtime);
    ASSERT_TRUE(acp_asked);
    // The ACP handshake tells the agent that it cannot read or write files or use a terminal
    // through this side of the connection.
    EXPECT_EQ(write_json(*acp_asked),
              R"({"id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":)"
              R"({"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"quorvane",)"
              R"("version":"0.4.0"}},"jsonrpc":"2.0"})");
    acp.feed(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})");
    ASSERT_TRUE(wait_for(acp_ready));
    EXPECT_TRUE(acp.written_now(runtime).empty()) << "ACP has no initialized notification";
}

// The end of a child has to reach three places: the request that is still waiting, the turn that
// is running, and requests made afterwards. The first two get the reason that the child left, and
// later ones get a fixed text.
TEST_F(RpcFraming, an_ended_child_fails_waiting_and_later_requests_and_ends_running_turns) {
    WiredAgent wired(RpcEngine::Codex, bare.engines->files);
    auto asked = start_task(runtime, rpc_request(wired.agent, "model/list", json::object()));
    ASSERT_TRUE(wired.next_line(runtime));
    // The turn's outcome travels over this channel: the sending half moves into the session below,
    // and the test keeps the receiving half.
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    testing::CollectedNews news;
    testing::session_with_turn(*wired.agent, "t1", news.sink(), std::nullopt, "", std::move(sender));
    // Marks the child as gone before its reading end is reported, so the connection already counts
    // as closed when the waiting parties are woken.
    wired.gone->store(true);
    rpc_read_end(wired.agent, "codex: out of memory");
    EXPECT_EQ(answer_text(wait_for(asked)), "error: codex: out of memory");
    auto ended = run_task(runtime, receiver.receive());
    // Two layers are checked before the outcome itself is read: that the task finished in time,
    // and that a value came through the channel. The outcome is then expected to hold an error.
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->error().text, "codex: out of memory");
    {
        // The map is shared with the connection's own work, so it is read under its lock. The
        // block releases the lock before the next request starts.
        std::lock_guard guard(wired.agent->sessions_lock);
        EXPECT_TRUE(wired.agent->sessions.empty());
    }
    EXPECT_EQ(answer_text(run_task(runtime, rpc_request(wired.agent, "model/list", json::object()))),
              "error: The tool closed. Try again.");
}

class RpcLaunch : public ::testing::Test {
protected:
    testing::BareEngines bare{false};
    // Needs the home folder of bare, so it must come after it.
    testing::FakeRpcAgents fakes{bare.claude_home.home.path()};
    fs::path home = bare.claude_home.home.path();
};

// Compares the whole command line, in order, because each switched-off feature is a tool that the
// agent must not have. An added, lost or moved argument fails the test.
TEST_F(RpcLaunch, each_agent_gets_its_exact_command_line_folder_and_settings) {
    auto codex = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files, home / "data/codex-key");
    ASSERT_TRUE(codex) << codex.error();
    auto gemini = spawn_rpc_agent(RpcEngine::Gemini, bare.engines->files);
    ASSERT_TRUE(gemini) << gemini.error();
    // An answered handshake proves that the child is up and running, so its start record can be
    // read below.
    ASSERT_TRUE(run_task(bare.runtime, rpc_initialize(*codex)));
    ASSERT_TRUE(run_task(bare.runtime, rpc_initialize(*gemini)));

    auto codex_start = fakes.starts("codex").at(0);
    std::vector<std::string> expected{"app-server", "-c", "agents.enabled=false"};
    for (const char* feature :
         {"shell_tool", "unified_exec", "apps", "plugins", "remote_plugin", "computer_use", "browser_use",
          "browser_use_external", "browser_use_full_cdp_access", "in_app_browser", "in_app_local_automation", "hooks",
          "multi_agent", "view_image", "skill_mcp_dependency_install", "tool_suggest", "sleep_tool"}) {
        expected.emplace_back("-c");
        // Each feature takes two arguments, for example "-c" and "features.shell_tool=false".
        expected.push_back(std::string("features.") + feature + "=false");
    }
    expected.emplace_back("-c");
    // The inner quotes belong to the argument, since the value is given as a quoted string. The
    // pair is expected only for a launch with a key folder.
    expected.emplace_back("cli_auth_credentials_store=\"ephemeral\"");
    std::vector<std::string> got;
    for (const auto& arg : codex_start.at("args").as_array()) got.emplace_back(arg.as_string());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(codex_start.at("codex_home").as_string(), (home / "data/codex-key").string());
    struct stat info {};
    ASSERT_EQ(::stat((home / "data/codex-key").c_str(), &info), 0);
    // Masks off the file type and keeps the permission bits: 0700 lets only the owner into the
    // folder that belongs to the key.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(fs::path(std::string(codex_start.at("cwd").as_string())), home / ".cache/quorvane/quorvane-chat");

    auto gemini_start = fakes.starts("agy").at(0);
    EXPECT_EQ(write_json(gemini_start.at("args")), R"(["acp","--app-data-dir","quorvane-cli"])");
    // The raw string needs the delimiter x because the settings contain )" themselves, as in
    // "read_file(*)", which would end a plain raw string too early.
    EXPECT_EQ(gemini_start.at("settings").as_string(),
              R"x({"permissions":{"deny":["read_file(*)","write_file(*)","command(*)","unsandboxed(*)","execute_url(*)"]}})x");

    // Without a key folder Codex keeps its own home and credentials.
    auto plain = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files);
    ASSERT_TRUE(plain);
    ASSERT_TRUE(run_task(bare.runtime, rpc_initialize(*plain)));
    // Index 1 because the launch with the key folder was recorded first.
    auto plain_start = fakes.starts("codex").at(1);
    EXPECT_TRUE(plain_start.at("codex_home").is_null());
    // Two fewer: the last "-c" and the credentials setting behind it.
    EXPECT_EQ(plain_start.at("args").as_array().size(), expected.size() - 2);
}

// Each launch here has to fail before a child runs: when the deny rules cannot be saved, when the
// key folder cannot be made, or when the program is missing. Starting anyway would give an agent
// without its limits.
TEST_F(RpcLaunch, an_agent_that_cannot_start_safely_is_not_started) {
    // agy found on PATH, where no home folder tells where its settings belong.
    const std::string path = (home / ".local/bin").string() + ":" + std::getenv("PATH");
    // Makes agy reachable without HOME. Otherwise the launch would fail because the program is
    // missing, and the settings step would not be reached.
    testing::ScopedEnv on_path("PATH", path.c_str());
    {
        testing::ScopedEnv no_home("HOME", nullptr);
        auto gemini = spawn_rpc_agent(RpcEngine::Gemini, bare.engines->files);
        ASSERT_FALSE(gemini);
        EXPECT_EQ(gemini.error(),
                  "Gemini's safety settings could not be saved, so it was not started: The home folder is not known");
    }
    {
        testing::ScopedEnv relative("HOME", "relative/home");
        EXPECT_FALSE(spawn_rpc_agent(RpcEngine::Gemini, bare.engines->files));
        // A relative HOME must not lead to a folder being made under the current working
        // directory.
        EXPECT_FALSE(fs::exists("relative/home"));
    }
    // A plain file as the parent makes creating the folder fail whatever the user's rights are,
    // which a permission bit would not do for root.
    std::ofstream(home / "blocker") << "a file where a folder belongs";
    auto keyed = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files, home / "blocker/codex-key");
    ASSERT_FALSE(keyed);
    EXPECT_TRUE(keyed.error().starts_with("ChatGPT's key folder could not be made: ")) << keyed.error();
    // The failed launches left no start record, so neither program was run even briefly.
    EXPECT_TRUE(fakes.starts("agy").empty());
    EXPECT_TRUE(fakes.starts("codex").empty());

    fs::remove(home / ".local/bin/codex");
    fs::remove(home / ".local/bin/agy");
    // Removed so that the last check can only find a folder that the launch below had made.
    fs::remove_all(home / ".gemini");
    auto codex = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files);
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error(), "Codex is not installed on this computer");
    auto gemini = spawn_rpc_agent(RpcEngine::Gemini, bare.engines->files);
    ASSERT_FALSE(gemini);
    EXPECT_EQ(gemini.error(), "The Google tool (agy) is not installed on this computer");
    EXPECT_FALSE(fs::exists(home / ".gemini")) << "no settings are written for a missing program";
}

// Uses real processes for two ways to end. A child that prints a line before it exits has that
// line passed on as the reason; one killed by a signal prints nothing, so its exit code has to
// serve.
TEST_F(RpcLaunch, a_child_ending_with_an_error_line_or_a_signal_ends_what_waits_on_it) {
    auto ended = spawn_rpc_agent(RpcEngine::Codex, bare.engines->files);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(run_task(bare.runtime, rpc_initialize(*ended)));
    // The stand-in's turn scenario "exit" prints a line and exits with 1.
    testing::CollectedNews news;
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    auto thread = run_task(bare.runtime, rpc_request(*ended, "thread/start", json::object{{"cwd", "/tmp"}}));
    ASSERT_TRUE(thread && *thread);
    const std::string id(thread->value().at("thread").at("id").as_string());
    // Registered before turn/start is sent, so the child cannot end before there is a turn to
    // tell.
    testing::session_with_turn(**ended, id, news.sink(), std::nullopt, "", std::move(sender));
    json::object turn{{"threadId", id}, {"input", json::array{json::object{{"type", "text"}, {"text", "scenario:exit"}}}}};
    auto started = start_task(bare.runtime, rpc_request(*ended, "turn/start", std::move(turn)));
    auto end = run_task(bare.runtime, receiver.receive());
    ASSERT_TRUE(end && *end);
    EXPECT_EQ((*end)->error().text, "codex: the model service went away");
    auto late = wait_for(started);
    ASSERT_TRUE(late);
    EXPECT_TRUE(*late) << "turn/start was answered before the child ended";
    // The exit must be recorded as well, not only the end of the output.
    EXPECT_TRUE((*ended)->io()->gone());

    auto killed = spawn_rpc_agent(RpcEngine::Gemini, bare.engines->files);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(run_task(bare.runtime, rpc_initialize(*killed)));
    auto opened = run_task(bare.runtime, rpc_request(*killed, "session/new", json::object{{"cwd", "/tmp"}, {"mcpServers", json::array()}}));
    ASSERT_TRUE(opened && *opened) << answer_text(opened);
    json::object prompt{{"sessionId", opened->value().at("sessionId")},
                        {"prompt", json::array{json::object{{"type", "text"}, {"text", "scenario:hang"}}}}};
    auto waiting = start_task(bare.runtime, rpc_request(*killed, "session/prompt", std::move(prompt)));
    ASSERT_TRUE(eventually([&] { return fakes.count("agy", "session/prompt") == 1; }));
    ::kill((*killed)->io()->pid(), SIGKILL);
    // No error line was printed, so the text is built from the exit code, which is -1 after the
    // signal.
    EXPECT_EQ(answer_text(wait_for(waiting)), "error: The tool closed (code -1)");
    EXPECT_EQ(answer_text(run_task(bare.runtime, rpc_request(*killed, "session/new", json::object()))),
              "error: The tool closed. Try again.");
}

}  // namespace
}  // namespace qv
