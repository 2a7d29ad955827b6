/*
 * Calls the commands behind Pemmo's bar and checks what they answer and what they send on to the
 * chat. A pane becomes the served one through screen_set, and until then typed text and the
 * microphone are refused. Text that is an instant command is handled at once, while other text
 * goes out as a pemmobar-send event for that pane. Pane screens outlive a single app, so each test
 * uses its own pane names and the fixture removes them at the end.
 */
#include "commands/pemmobar_commands.h"

#include "screen/pane_screen.h"
#include "support/app_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::AppFixture;

class PemmobarCommands : public ::testing::Test {
protected:
    // Runs after the test's local app is gone, so the panes have to be removed here by name.
    void TearDown() override {
        for (const auto& p : panes) remove_pane_screen(p);
    }
    // Puts the running test's name and a slash before the given name, so panes of different tests
    // cannot meet, and notes the result for TearDown.
    std::string pane(std::string name) {
        name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
        panes.push_back(name);
        return name;
    }
    std::vector<std::string> panes;
};

TEST_F(PemmobarCommands, typed_text_needs_words_and_a_served_pane) {
    AppFixture fixture;
    // No pane is served here either, yet the answer is about the empty text, so the words are
    // checked first.
    EXPECT_EQ(fixture.error_of("pemmobar_send", json::object{{"text", " \n\t "}}), "Type what Pemmo should do");
    EXPECT_EQ(fixture.error_of("pemmobar_send", json::object{{"text", "open the menu"}}), "Pemmo is not running");
    EXPECT_EQ(fixture.error_of("pemmobar_mic", json::object{{"on", true}}, "pemmobar"), "Pemmo is not running");
    EXPECT_TRUE(fixture.emitted("pemmobar-send").empty());
}

TEST_F(PemmobarCommands, typed_text_that_is_no_instant_command_goes_to_the_chat_cut_to_4000_characters) {
    AppFixture fixture;
    const std::string p = pane("p");
    ASSERT_EQ(fixture.error_of("screen_set", json::object{{"pane", p}, {"on", true}, {"mode", "guide"}}), "<no error>");
    // The two leading spaces are trimmed before the cut. The other way round, the event would
    // carry 3998 letters and not 4000.
    const std::string typed(5000, 'a');
    EXPECT_EQ(fixture.answer_text("pemmobar_send", json::object{{"text", "  " + typed}}, "pemmobar"),
              R"({"matched":false,"sendToChat":true})");
    auto sends = fixture.emitted("pemmobar-send");
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(sends[0].target, "");
    EXPECT_EQ(sends[0].payload.as_object().at("pane"), json::value(p));
    EXPECT_EQ(sends[0].payload.as_object().at("text"), json::value(std::string(4000, 'a')));

    // Typed to, the pane stays served in Dry run, and an instant command there is not sent on.
    ASSERT_EQ(fixture.error_of("screen_set", json::object{{"pane", p}, {"on", true}, {"mode", "dry"}}), "<no error>");
    // The state is read to show that the pane is still served and that its mode has followed the
    // second screen_set.
    auto state = fixture.call("pemmobar_state", json::object(), "pemmobar");
    ASSERT_TRUE(state->value);
    EXPECT_EQ(state->value->as_object().at("pane"), json::value(p));
    EXPECT_EQ(state->value->as_object().at("mode"), "Dry run");
    const std::string answer = fixture.answer_text("pemmobar_send", json::object{{"text", "scroll down"}}, "pemmobar");
    EXPECT_TRUE(answer.starts_with(R"({"matched":true)")) << answer;
    // Still the one event from before, so the scroll was not passed to the chat.
    EXPECT_EQ(fixture.emitted("pemmobar-send").size(), 1u);

    // Its switch off ends that.
    ASSERT_EQ(fixture.error_of("screen_set", json::object{{"pane", p}, {"on", false}, {"mode", "dry"}}), "<no error>");
    EXPECT_EQ(fixture.error_of("pemmobar_send", json::object{{"text", "hello"}}), "Pemmo is not running");
}

TEST_F(PemmobarCommands, the_state_has_its_keys_in_order_and_the_test_hook_always_refuses) {
    AppFixture fixture;
    const std::string state = fixture.answer_text("pemmobar_state");
    // Comparing the start of the text pins the order of the keys, which a comparison of parsed
    // objects would not. The rest of talk is left open.
    EXPECT_TRUE(state.starts_with(R"({"shown":false,"up":false,"pane":null,"mode":null,"mic":false,"mine":false,)"
                                  R"("pill":{"state":"","text":""},"bubbles":[],"rect":null,"talk":{"talk":false,)"))
        << state;
    EXPECT_EQ(fixture.error_of("pemmobar_test", json::object{{"what", "bubbles"}, {"pane", nullptr}}), "Only in a test run");
    EXPECT_EQ(fixture.error_of("pemmobar_test", json::object{{"what", "x"}, {"pane", "p"}}), "Only in a test run");
    // A number for what fails as a bad argument, before the hook gets to its own refusal.
    EXPECT_NE(fixture.error_of("pemmobar_test", json::object{{"what", 1}}), "Only in a test run");
    // No window of that name exists in this test, while main does and is answered with null.
    EXPECT_EQ(fixture.error_of("pemmobar_refocus", json::object(), "pemmobar"), "There is no window pemmobar");
    EXPECT_EQ(fixture.answer_text("pemmobar_refocus", json::object(), "main"), "null");
}

}  // namespace
}  // namespace qv
