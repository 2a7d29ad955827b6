// ChatGPT and Gemini chats answered inside the real program by the stand-in
// Codex app server and agy in the test home.
#include "support/fake_rpc_agents.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

TEST_F(RpcAnswerInProgram, agy_may_use_our_tool_server_on_the_folder_and_no_other) {
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "the folder's own words\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    Program program(home.path(), data.path());
    start(program);
    json::object pick{{"kind", "gemini"}, {"model", "gemini-x-pro"}};
    const std::string call = R"({"name":"read_file","arguments":{"path":"notes.txt"}})";
    std::string encoded;
    for (unsigned char c : call) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c)) encoded += static_cast<char>(c);
        else encoded += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    auto end = program.eval("return await " +
                            ask_script("p3", pick, {message("user", "scenario:permission:" + encoded)}, folder.string()));
    ASSERT_TRUE(end.ok) << end.error.value_or("");
    EXPECT_EQ(write_json(*end.ok), "{}");
    const std::string text = streamed_text(program, "p3");
    EXPECT_NE(text.find("ours: allow_once, other: reject_once"), std::string::npos) << text;
    EXPECT_NE(text.find("the folder's own words"), std::string::npos) << text;
    // agy was started with its safety settings and handed our endpoint alone.
    auto started = fakes.starts("agy").at(0);
    EXPECT_NE(started.at("settings").as_string().find("write_file(*)"), std::string_view::npos);
    auto opened = fakes.requests("agy", "session/new").at(0).at("params");
    ASSERT_EQ(opened.at("mcpServers").as_array().size(), 1u);
    EXPECT_EQ(opened.at("mcpServers").at(0).at("name"), "quorvane_1");
}

}  // namespace
}  // namespace qv
