// Many chats at once and stops that come at once, inside the real program,
// answered by the stand-in Claude Code program in the test home.
#include "support/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::wait_for_page;

constexpr auto kManyAnswersLimit = std::chrono::seconds(120);

bool is_reply(const Program::Event& e, std::string_view key) {
    return e.event == "reply" && e.payload.as_object().contains(key);
}

class AnswersAtOnce : public ::testing::Test {
protected:
    AnswersAtOnce() { testing::install_fake_claude(home.path()); }

    TempDir home, data;
    json::object pick{{"kind", "claude"}, {"model", "sonnet"}};
};

// More chats than the program keeps idle children for, asked in the same
// moment: every one is answered, each with its own text.
TEST_F(AnswersAtOnce, thirty_two_chats_asked_together_are_all_answered_with_their_own_text) {
    constexpr int kChats = 32;
    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    // Chat i asks the stand-in for i + 1 pieces of "x".
    const std::string script =
        "const asks = []; for (let i = 0; i < " + std::to_string(kChats) +
        "; i++) asks.push(window.quorvane.ask('many-' + i, " + write_json(pick) +
        ", [{role: 'user', text: 'scenario:many:' + (i + 1), files: []}], false, null, 'ask'));"
        " return await Promise.all(asks)";
    auto ends = program.eval_within(std::chrono::duration_cast<std::chrono::milliseconds>(kManyAnswersLimit), script);
    ASSERT_TRUE(ends.ok) << ends.error.value_or("");
    ASSERT_EQ(ends.ok->as_array().size(), static_cast<std::size_t>(kChats));
    for (int i = 0; i < kChats; ++i) EXPECT_EQ(write_json(ends.ok->at(i)), "{}") << "chat " << i;

    // Every news value came before its chat's end, so all are here by now.
    std::map<std::string, std::string> texts;
    while (auto news = program.wait_event([](const auto& e) { return is_reply(e, "news"); },
                                          std::chrono::milliseconds(300)))
        if (auto* piece = news->payload.at("news").as_object().if_contains("text"))
            texts[std::string(news->payload.at("pane").as_string())] += piece->as_string();
    for (int i = 0; i < kChats; ++i)
        EXPECT_EQ(texts["many-" + std::to_string(i)], std::string(i + 1, 'x')) << "chat " << i;
}

// Stop sent the moment the ask has been taken, round after round: each
// answer ends "Stopped", the chat is not left busy, and its next message
// is answered.
TEST_F(AnswersAtOnce, a_stop_right_after_each_ask_ends_it_and_the_next_message_is_answered) {
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});
    Program program(home.path(), data.path());
    ASSERT_TRUE(program.connected());
    wait_for_page(program);

    auto ask_args = [&](const std::string& text) {
        return json::object{{"pane", "p1"},
                            {"pick", pick},
                            {"messages", json::array{json::object{{"role", "user"}, {"text", text}, {"files", json::array{}}}}},
                            {"useKey", false},
                            {"folder", folder.string()},
                            {"approve", "ask"}};
    };
    auto end_of_p1 = [&] {
        return program.wait_event([](const auto& e) { return is_reply(e, "end") && e.payload.at("pane") == json::value("p1"); });
    };
    // The stand-in never ends this turn by itself: a lost stop leaves the chat busy.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto asked = program.call("ask", ask_args("scenario:hang"));
        ASSERT_TRUE(asked.ok) << asked.error.value_or("");
        ASSERT_TRUE(program.call("stop", json::object{{"pane", "p1"}}).ok);
        auto end = end_of_p1();
        ASSERT_TRUE(end) << "the stopped answer never ended";
        EXPECT_EQ(write_json(end->payload.at("end")), R"({"error":"Stopped"})");
    }
    (void)program.news_text();

    ASSERT_TRUE(program.call("ask", ask_args("hi")).ok);
    auto end = end_of_p1();
    ASSERT_TRUE(end) << "the next message was not answered";
    EXPECT_EQ(write_json(end->payload.at("end")), "{}");
    EXPECT_EQ(program.news_text(), "Hello");
}

}  // namespace
}  // namespace qv
