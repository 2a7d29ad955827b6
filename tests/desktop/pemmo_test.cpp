// Pemmo's two roads through the real program, with the stand-in Claude Code
// as its screen helper and as the chat's own model: in a test run the real
// screen stays off, so Pemmo cannot start and the chat's model answers; on a
// desktop of its own without the marker Pemmo looks, clicks in Dry run and
// ends the chat's answer with its done text.
#include "support/program.h"
#include "support/test_desktop.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qv {
namespace {

using testing::EnvList;
using testing::Program;
using testing::TempDir;

constexpr auto kRoadLimit = std::chrono::seconds(40);
const std::string kPane = "p1";

// What the chat got of one answer: its news values in order and its end record.
struct ChatAnswer {
    std::vector<json::object> news;
    json::value end;

    std::string text() const {
        std::string all;
        for (const auto& value : news)
            if (const auto* piece = value.if_contains("text")) all += piece->as_string();
        return all;
    }
    std::vector<json::value> values(std::string_view key) const {
        std::vector<json::value> found;
        for (const auto& value : news)
            if (const auto* member = value.if_contains(key)) found.push_back(*member);
        return found;
    }
};

class PemmoInProgram : public ::testing::Test {
protected:
    PemmoInProgram() {
        testing::install_fake_claude(home.path());
        std::ofstream(home / "pemmo.json")
            << R"({"steps": [{"pieces": ["click 100 100 \"O", "K\"\nsay \"I would click OK\""]},
                             {"pieces": ["done \"Clicked OK\""]}]})";
    }

    EnvList program_env(EnvList env = {}) const {
        env.emplace_back("FAKE_CLAUDE_MODELS", R"([{"value": "claude-sonnet-4-6", "displayName": "Sonnet"}])");
        env.emplace_back("FAKE_CLAUDE_PEMMO", (home / "pemmo.json").string());
        return env;
    }

    // The user's message in the chat, as the page sends it, and what came back.
    ChatAnswer ask(Program& program, std::string text) {
        ChatAnswer answer;
        json::array messages{json::object{{"role", "user"}, {"text", std::move(text)}, {"files", json::array{}}}};
        json::object pick{{"kind", "claude"}, {"model", "claude-sonnet-4-6"}};
        auto asked = program.eval("window.quorvane.ask(" + write_json(json::value(kPane)) + ", " + write_json(pick) + ", " +
                                  write_json(messages) + ", false, null, 'ask'); return 1");
        EXPECT_TRUE(asked.ok) << asked.error.value_or("");
        const auto deadline = std::chrono::steady_clock::now() + kRoadLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = program.wait_event(
                [](const Program::Event& e) { return e.event == "reply" && e.payload.at("pane") == json::value(kPane); },
                std::chrono::duration_cast<std::chrono::milliseconds>(kRoadLimit));
            if (!event) break;
            if (const auto* end = event->payload.as_object().if_contains("end")) {
                answer.end = *end;
                return answer;
            }
            answer.news.push_back(event->payload.at("news").as_object());
        }
        ADD_FAILURE() << "the answer did not end: " << answer.text();
        return answer;
    }

    void switch_on(Program& program, std::string_view mode) {
        auto set = program.call("screen_set", json::object{{"pane", kPane}, {"on", true}, {"mode", mode}});
        ASSERT_TRUE(set.ok) << set.error.value_or("");
    }

    TempDir home, data;
};

TEST_F(PemmoInProgram, in_a_test_run_pemmo_cannot_start_and_the_chats_own_model_answers) {
    Program program(home.path(), data.path(), program_env());
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    switch_on(program, "dry");
    const ChatAnswer answer = ask(program, "Click OK");
    EXPECT_EQ(answer.end, json::object{});
    EXPECT_EQ(answer.text(), "Hello") << "the chat's own model answered";
    EXPECT_EQ(answer.values("who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5", nullptr}));
    bool told = false;
    for (const auto& step : answer.values("step"))
        if (step.as_object().at("id").as_string().starts_with("pemmo-")) {
            told = true;
            EXPECT_EQ(step.at("text"),
                      "Pemmo's model could not start, so this chat's model does it: The real screen is off in test runs");
            EXPECT_EQ(step.at("kind"), "screen");
        }
    EXPECT_TRUE(told) << "the chat is told why its own model answers";
    EXPECT_FALSE(std::filesystem::exists(home / "pemmo.json.turns")) << "the screen helper was never asked";
}

TEST_F(PemmoInProgram, on_its_own_desktop_pemmo_clicks_in_dry_run_and_ends_with_its_done_text) {
    testing::TestDesktop desktop;
    EnvList env = desktop.env();
    env.emplace_back("GDK_BACKEND", "x11");
    Program program(home.path(), data.path(), program_env(std::move(env)), Program::Marker::None);
    ASSERT_TRUE(program.connected());
    testing::wait_for_page(program);
    switch_on(program, "dry");
    const ChatAnswer answer = ask(program, "Click OK");
    EXPECT_EQ(answer.end, json::object{});
    EXPECT_EQ(answer.text(), "Clicked OK\n\nThis was a Dry run: nothing was done. Switch Pemmo to Drive to let it use "
                             "your mouse and keyboard.");
    EXPECT_EQ(answer.values("who"), (std::vector<json::value>{"Pemmo, Claude Haiku 5.5"}));

    std::vector<std::string> looks, runs;
    for (const auto& step : answer.values("step")) {
        const auto& item = step.as_object();
        if (item.contains("kind") && item.at("kind") == "look") {
            looks.emplace_back(item.at("text").as_string());
            if (looks.size() == 1) {
                ASSERT_TRUE(item.contains("pics")) << "the first look shows the screen";
                EXPECT_TRUE(std::filesystem::exists(std::string(item.at("pics").at(0).at("path").as_string())));
            }
        }
        if (item.contains("out")) runs.emplace_back(item.at("out").as_string());
    }
    // The program's own window may change between the looks, so only the first is sure to be whole.
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_EQ(looks[0], "the screen");
    ASSERT_FALSE(runs.empty()) << "the click ran as a screen step";
    EXPECT_NE(runs.back().find("click 100 100 \"OK\""), std::string::npos) << runs.back();
}

}  // namespace
}  // namespace qv
