// ChatGPT and Gemini chats answered inside the real program by the stand-in
// Codex app server and agy in the test home.
#include "support/fake_rpc_agents.h"
#include "support/node_process.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;

class RpcAnswerInProgram : public ::testing::Test {
protected:
    void start(Program& program) {
        ASSERT_TRUE(program.connected());
        ASSERT_TRUE(program.page_ready()) << "the main page did not load";
    }
    static std::string ask_script(const std::string& pane, const json::value& pick, const json::array& messages,
                                  const std::optional<std::string>& folder = std::nullopt) {
        return "window.quorvane.ask(" + write_json(json::value(pane)) + ", " + write_json(pick) + ", " +
               write_json(messages) + ", false, " + (folder ? write_json(json::value(*folder)) : "null") + ", 'ask')";
    }
    static json::object message(std::string role, std::string text) {
        return json::object{{"role", std::move(role)}, {"text", std::move(text)}, {"files", json::array{}}};
    }
    // The text that the pane's news streamed, until its end arrives.
    static std::string streamed_text(Program& program, const std::string& pane) {
        std::string text;
        while (auto news = program.wait_event(
                   [&](const auto& e) {
                       return e.event == "reply" && e.payload.as_object().contains("news") &&
                              e.payload.at("pane").as_string() == pane;
                   },
                   std::chrono::milliseconds(500)))
            if (auto* piece = news->payload.at("news").as_object().if_contains("text")) text += piece->as_string();
        return text;
    }

    TempDir home, data;
    testing::FakeRpcAgents fakes{home.path()};
    json::object codex_pick{{"kind", "codex"}, {"model", "gpt-6.1-sol"}};
};

TEST_F(RpcAnswerInProgram, a_codex_chat_is_answered_and_its_usage_booked) {
    Program program(home.path(), data.path());
    start(program);
    auto end = program.eval("return await " + ask_script("p1", codex_pick, {message("user", "hi")}));
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    EXPECT_EQ(streamed_text(program, "p1"), "Hello");
    const std::string book = testing::read_text(data.path() / "usage.json");
    EXPECT_NE(book.find("plan|codex|gpt-6.1-sol"), std::string::npos) << book;
    // The agent works in the neutral folder and was given only our endpoint.
    auto thread = fakes.requests("codex", "thread/start").at(0).at("params");
    EXPECT_EQ(fs::path(std::string(thread.at("cwd").as_string())).filename(), "quorvane-chat");
    EXPECT_TRUE(thread.at("config").as_object().contains("mcp_servers.quorvane"));
}

TEST_F(RpcAnswerInProgram, stop_mid_turn_interrupts_codex_and_the_next_question_opens_a_new_thread) {
    Program program(home.path(), data.path());
    start(program);
    ASSERT_TRUE(
        program.eval("window.pending = " + ask_script("p2", codex_pick, {message("user", "scenario:stream_then_hang")}) +
                     "; return 1")
            .ok);
    auto half = program.wait_event([](const auto& e) {
        if (e.event != "reply" || !e.payload.as_object().contains("news")) return false;
        const auto* text = e.payload.at("news").as_object().if_contains("text");
        return text && text->is_string() && text->as_string() == "half";
    });
    ASSERT_TRUE(half) << "the turn did not begin";
    ASSERT_TRUE(program.eval("await window.quorvane.stop('p2'); return 1").ok);
    auto end = program.eval("return await window.pending");
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), R"({"error":"Stopped"})");
    const std::string first_thread(fakes.requests("codex", "turn/start").at(0).at("params").at("threadId").as_string());
    ASSERT_TRUE(testing::eventually([&] { return fakes.count("codex", "turn/interrupt") == 1; }));
    auto interrupts = fakes.requests("codex", "turn/interrupt");
    EXPECT_EQ(interrupts[0].at("params").at("threadId").as_string(), first_thread);

    json::array chat{message("user", "scenario:stream_then_hang"), message("assistant", "half"), message("user", "and now?")};
    auto next = program.eval("return await " + ask_script("p2", codex_pick, chat));
    ASSERT_TRUE(next.ok) << next.error.value_or("");
    EXPECT_EQ(write_json(*next.ok), "{}");
    auto starts = fakes.requests("codex", "turn/start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NE(starts[1].at("params").at("threadId").as_string(), first_thread);
    EXPECT_EQ(fakes.count("codex", "thread/start"), 2u);
    const std::string text(starts[1].at("params").at("input").at(0).at("text").as_string());
    EXPECT_NE(text.find("scenario:stream_then_hang"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("and now?")) << text;
}

// The permission scenario of the stand-in agy: it asks to read notes.txt
// through our tool server, then to use another server's tool.
std::string read_notes_scenario() {
    const std::string call = R"({"name":"read_file","arguments":{"path":"notes.txt"}})";
    std::string encoded;
    for (unsigned char c : call) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c)) encoded += static_cast<char>(c);
        else encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    return "scenario:permission:" + encoded;
}

TEST_F(RpcAnswerInProgram, agy_may_use_our_tool_server_on_the_folder_and_no_other) {
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "the folder's own words\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    Program program(home.path(), data.path());
    start(program);
    json::object pick{{"kind", "gemini"}, {"model", "gemini-x-pro"}};
    auto end = program.eval("return await " +
                            ask_script("p3", pick, {message("user", read_notes_scenario())}, folder.string()));
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    const std::string text = streamed_text(program, "p3");
    EXPECT_NE(text.find("ours: allow_once, other: reject_once"), std::string::npos) << text;
    EXPECT_NE(text.find("the folder's own words"), std::string::npos) << text;
    // agy was started with its safety settings and handed our endpoint alone.
    auto started = fakes.starts("agy").at(0);
    EXPECT_NE(started.at("settings").as_string().find("write_file(*)"), std::string_view::npos);
    // A session opened beside the answer's (a spare) may reach agy first.
    std::set<std::string> names;
    const auto opened = fakes.requests("agy", "session/new");
    ASSERT_FALSE(opened.empty());
    for (const auto& request : opened) {
        const auto& servers = request.at("params").at("mcpServers").as_array();
        ASSERT_EQ(servers.size(), 1u) << write_json(request);
        names.insert(std::string(servers.at(0).at("name").as_string()));
    }
    EXPECT_EQ(names.size(), opened.size());
    EXPECT_TRUE(names.contains("quorvane_1")) << *names.begin();
}

// Standard ACP agents in agy's place: one offers a model list and names
// the MCP server in its permission's meta, one offers config options and
// titles the call with Claude's own tool name, one offers neither.
TEST_F(RpcAnswerInProgram, a_standard_acp_agent_answers_uses_our_tool_server_alone_and_its_usage_is_booked) {
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "the folder's own words\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    struct Case {
        const char* shape;
        const char* settings_method;  // nullptr: the agent's own model answers
        const char* booked;
    };
    const std::vector<Case> cases = {
        {"gemini", "session/set_model", R"("in":120,"out":10)"},
        {"claude", "session/set_config_option", R"("in":150,"out":5)"},
        {"bare", nullptr, R"("in":40,"out":4)"},
    };
    int pane = 0;
    for (const auto& c : cases) {
        testing::ScopedEnv shape{"FAKE_AGY_SHAPE", c.shape};
        fs::remove(data.path() / "usage.json");
        Program program(home.path(), data.path());
        start(program);
        const std::string id = "s" + std::to_string(++pane);
        const std::size_t sets_before = c.settings_method ? fakes.count("agy", c.settings_method) : 0;
        json::object pick{{"kind", "gemini"}, {"model", "gemini-x-pro"}, {"level", "high"}};
        auto end = program.eval("return await " +
                                ask_script(id, pick, {message("user", read_notes_scenario())}, folder.string()));
        ASSERT_TRUE(end.ok) << c.shape << ": " << end.error.value_or("");
        EXPECT_EQ(write_json(*end.ok), "{}") << c.shape;
        const std::string text = streamed_text(program, id);
        EXPECT_NE(text.find("ours: allow_once, other: reject_once"), std::string::npos) << c.shape << ": " << text;
        EXPECT_NE(text.find("the folder's own words"), std::string::npos) << c.shape << ": " << text;
        if (c.settings_method) {
            EXPECT_EQ(fakes.count("agy", c.settings_method), sets_before + 1) << c.shape;
        }
        const std::string book = testing::read_text(data.path() / "usage.json");
        EXPECT_NE(book.find(c.booked), std::string::npos) << c.shape << ": " << book;
    }
    EXPECT_EQ(fakes.count("agy", "session/set_config_option"), 1u) << "only the agent that offered it was asked";
}

// The real Gemini command line of the test peers in agy's place, on a
// stand-in of Google's model API at a loopback address: a standard ACP agent
// that offers only a model list and asks leave for MCP calls in its own form.
TEST_F(RpcAnswerInProgram, the_real_gemini_command_line_answers_on_the_set_model_with_our_tool_server) {
    const fs::path gemini = testing::kFakesFolder / "../peers/node_modules/@google/gemini-cli/bundle/gemini.js";
    ASSERT_TRUE(fs::exists(gemini)) << "the test peers are not installed (scripts/install-test-peers)";
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "the folder's own words\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    // It reports usage and looks for updates on the internet unless told
    // not to, and with folder trust on it gives no MCP server to a session
    // in a folder the user has not trusted (as the neutral folder is).
    fs::create_directories(home.path() / ".gemini");
    std::ofstream(home.path() / ".gemini/settings.json")
        << R"({"privacy":{"usageStatisticsEnabled":false},"telemetry":{"enabled":false},)"
           R"("general":{"enableAutoUpdate":false,"enableAutoUpdateNotification":false},)"
           R"("security":{"folderTrust":{"enabled":false}}})";

    const std::uint16_t port = testing::free_port();
    const fs::path record = home.path() / "gemini-api.jsonl";
    auto api = testing::start_node({.folder = home.path(),
                                    .arguments = {fs::canonical(testing::kFakesFolder / "gemini-api").string(), std::to_string(port),
                                                  record.string()}});
    struct EndNode {
        testing::NodeProcess& process;
        ~EndNode() { testing::end_node(process); }
    } end_api{api};
    ASSERT_GT(api.pid, 0);
    ASSERT_TRUE(testing::eventually([&] { return testing::accepts_connections(port); })) << "the model API did not start";

    // The program hides the Gemini variables from its children, so the
    // stand-in `agy` sets them itself.
    const fs::path agy = home.path() / ".local/bin/agy";
    fs::remove(agy);
    std::ofstream(agy) << "#!/bin/sh\nGEMINI_API_KEY=test-key GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:" << port
                       << " exec node '" << fs::canonical(gemini).string() << "' --acp\n";
    ::chmod(agy.c_str(), 0755);

    Program program(home.path(), data.path());
    start(program);
    json::object pick{{"kind", "gemini"}, {"model", "gemini-2.5-pro"}};
    // The real command line is a large program: on a busy machine its start alone takes many seconds.
    auto end = program.eval_within(std::chrono::seconds(90),
                                   "return await " +
                                       ask_script("g1", pick, {message("user", "scenario:read_notes")}, folder.string()));
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    const std::string text = streamed_text(program, "g1");
    EXPECT_NE(text.find("said: "), std::string::npos) << text;
    EXPECT_NE(text.find("the folder's own words"), std::string::npos) << "our read_file was allowed: " << text;

    // The model was set with session/set_model, and only our server was given.
    std::vector<std::string> models;
    bool result_came_back = false;
    std::ifstream lines(record);
    for (std::string line; std::getline(lines, line);) {
        auto value = parse_json(line);
        ASSERT_TRUE(value) << line;
        models.emplace_back(value->at("model").as_string());
        result_came_back = result_came_back || value->at("result").as_bool();
    }
    ASSERT_FALSE(models.empty());
    for (const auto& model : models) EXPECT_EQ(model, "gemini-2.5-pro");
    EXPECT_TRUE(result_came_back) << testing::read_text(record);
    const std::string book = testing::read_text(data.path() / "usage.json");
    EXPECT_NE(book.find("gemini-2.5-pro"), std::string::npos) << book;
}

}  // namespace
}  // namespace qv
