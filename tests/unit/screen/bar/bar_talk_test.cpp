#include "screen/bar/bar_state.h"

#include "bar_fixture.h"
#include "support/run_task.h"
#include "util/runtime.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Listen mode as the bar meets it: every request is kept, and turning off
// tells the bar "off" first, as the real one does.
class BarTalk : public testing::BarTest {
protected:
    // Runs the bar's coroutine to its end and gives back its result, so a test can treat the
    // command as a plain call.
    std::expected<void, std::string> mic(bool on, std::optional<std::string> name = std::nullopt) {
        // A lambda coroutine reads its captures from the closure and not from its own frame, so
        // the closure has to stay alive until the coroutine ends.
        BarListen listen = [this](ListenRequest request) -> asio::awaitable<std::expected<void, std::string>> {
            requests.push_back(request);
            // Sent before the request returns, so the bar gets an "off" event in the middle of its
            // own command and must still carry on to the "on" request.
            if (!request.on) the_bar().talk_event(json::object{{"state", "off"}}, {});
            // Only turning on can be refused; the request that stops earlier listening still
            // succeeds.
            if (request.on && refusal) co_return std::unexpected(*refusal);
            co_return std::expected<void, std::string>{};
        };
        auto result = testing::run_task(runtime, the_bar().mic("pemmobar", on, std::move(name), std::move(listen)));
        // The outer result is missing when the task did not finish; the inner one is the command's
        // own answer.
        return result.value_or(std::unexpected(std::string("did not finish")));
    }
    // The callback counts how often the bar acts on a spoken stop.
    void hear(json::object event) { the_bar().talk_event(event, [this] { ++stops; }); }

    Runtime runtime;
    std::vector<ListenRequest> requests;
    std::optional<std::string> refusal;
    int stops = 0;
};

TEST_F(BarTalk, the_microphone_needs_a_served_pane_and_stops_a_chats_listening_first) {
    // With no pane served the command fails at once, and the listen function is not called.
    EXPECT_EQ(mic(true).error(), kPemmoNotRunningText);
    EXPECT_TRUE(requests.empty());

    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    // A chat's voice mode listens: its level turns the pill to Listening, but its words are its own.
    hear(json::object{{"pane", "chat"}, {"level", 0.25}});
    EXPECT_EQ(state().at("pill").as_object().at("text"), "Listening");
    EXPECT_EQ(last("pemmobar-level"), json::value(0.25));
    hear(json::object{{"pane", "chat"}, {"said", "hello"}});
    // The chat's level reached the bar, but its sentence gives neither words on the bar nor a
    // message to send.
    EXPECT_TRUE(sent_of("pemmobar-words").empty());
    EXPECT_TRUE(sent_of("pemmobar-send").empty());

    ASSERT_TRUE(mic(true, "USB"));
    // An "off" for the listening already running, then the "on", in that order and both for the
    // served pane.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].on);
    EXPECT_EQ(requests[0].pane, p);
    EXPECT_TRUE(requests[1].on);
    EXPECT_EQ(requests[1].pane, p);
    EXPECT_EQ(requests[1].window, "pemmobar");
    EXPECT_EQ(requests[1].mic, "USB");
    EXPECT_TRUE(the_bar().copy().mine);
    // `mic` follows listen mode's first event, not the button.
    EXPECT_FALSE(the_bar().copy().mic);

    // Turning off clears `mine` within the command, without a further event from the test.
    ASSERT_TRUE(mic(false));
    EXPECT_FALSE(the_bar().copy().mine);
}

TEST_F(BarTalk, a_failed_start_clears_both_flags_and_is_the_commands_failure) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    refusal = "A test run never opens the real microphone";
    // Listen mode starts and ends once before the command, so `mic` has been on and must not come
    // back when the start fails.
    hear(json::object{{"pane", p}, {"state", "listening"}});
    hear(json::object{{"pane", p}, {"state", "off"}});
    EXPECT_EQ(mic(true).error(), *refusal);
    EXPECT_FALSE(the_bar().copy().mine);
    EXPECT_FALSE(the_bar().copy().mic);
    // Checks the state the bar sent out, not only its inner copy, so the window does not go on
    // showing a claimed microphone.
    EXPECT_EQ(last("pemmobar").as_object().at("mine"), false);
}

TEST_F(BarTalk, the_bars_own_words_show_and_go_to_the_chat_by_their_intent) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    ASSERT_TRUE(mic(true));
    hear(json::object{{"pane", p}, {"state", "listening"}});
    ASSERT_TRUE(the_bar().copy().mic);

    hear(json::object{{"pane", p}, {"live", "open the"}});
    hear(json::object{{"pane", "another"}, {"live", "not ours"}});
    hear(json::object{{"pane", p}, {"said", "   "}});
    // Of the three events only the first gets through: the second is for another pane and the
    // third is blank.
    ASSERT_EQ(sent_of("pemmobar-words").size(), 1u);
    EXPECT_EQ(write_json(last("pemmobar-words")), R"({"live":"open the"})");

    struct Case {
        const char* intent;
        bool to_chat;
    };
    // An empty intent stands for an event without that key. Only "screen" keeps the sentence from
    // the chat, though its words still show.
    for (const Case c : {Case{"yes", true}, Case{"other", true}, Case{"", true}, Case{"screen", false}}) {
        SCOPED_TRACE(c.intent);
        // Counted anew for each case, so one case's message cannot pass for the next one's.
        const std::size_t sends = sent_of("pemmobar-send").size();
        json::object event{{"pane", p}, {"said", " open the menu "}};
        if (*c.intent) event["intent"] = c.intent;
        hear(event);
        EXPECT_EQ(write_json(last("pemmobar-words")), R"({"said":" open the menu "})");
        EXPECT_EQ(sent_of("pemmobar-send").size(), sends + (c.to_chat ? 1 : 0));
    }
    EXPECT_EQ(write_json(last("pemmobar-send")), R"({"pane":")" + p + R"(","text":" open the menu "})");
    EXPECT_EQ(sent_of("pemmobar-send").back().window, "");
    // None of the intents so far has called the stop callback.
    EXPECT_EQ(stops, 0);
    hear(json::object{{"pane", p}, {"said", "stop"}, {"intent", "stop"}});
    EXPECT_EQ(stops, 1);

    // An error ends the bar's listening: later words are not the bar's.
    hear(json::object{{"pane", p}, {"error", "The microphone went away"}});
    EXPECT_FALSE(the_bar().copy().mine);
    EXPECT_FALSE(the_bar().copy().mic);
    const std::size_t words = sent_of("pemmobar-words").size();
    hear(json::object{{"pane", p}, {"live", "late"}});
    EXPECT_EQ(sent_of("pemmobar-words").size(), words);
}

TEST_F(BarTalk, talk_back_hears_when_the_user_speaks_and_says_a_sentence) {
    // Set before the first `the_bar()`, so the bar is built with it and no `new_bar()` is needed.
    talk = std::make_shared<TalkState>(TalkSetup{});
    // The fields of `talk` are read under its lock, here and in `generation`.
    const auto user_speaking = [&] {
        std::lock_guard guard(talk->lock);
        return talk->user_speaking;
    };
    const auto generation = [&] {
        std::lock_guard guard(talk->lock);
        return talk->generation;
    };
    hear(json::object{{"state", "hearing"}});
    EXPECT_TRUE(user_speaking());
    hear(json::object{{"level", 0.5}});
    // A level alone does not end the speaking state; the "listening" state does.
    EXPECT_TRUE(user_speaking());
    hear(json::object{{"state", "listening"}});
    EXPECT_FALSE(user_speaking());
    hear(json::object{{"hushed", true}});
    // Being hushed counts as speaking as well, and an error ends it.
    EXPECT_TRUE(user_speaking());
    hear(json::object{{"error", "gone"}});
    EXPECT_FALSE(user_speaking());
    const std::uint64_t before = generation();
    hear(json::object{{"said", "hello"}});
    // A finished sentence raises the generation; only growth is checked, not by how much.
    EXPECT_GT(generation(), before);
}

TEST_F(BarTalk, losing_the_last_pane_while_the_bar_listens_ends_its_listening) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    ASSERT_TRUE(mic(true));
    hear(json::object{{"pane", p}, {"state", "listening"}});
    set_screen(p, false, ScreenMode::DryRun);
    // Runs what the bar put off through `later` before looking at the outcome.
    run_jobs();
    // Listening is stopped exactly once for the lost pane.
    EXPECT_EQ(listening_stops, 1);
    EXPECT_FALSE(the_bar().copy().mine);
    EXPECT_FALSE(the_bar().copy().mic);
}

}  // namespace
}  // namespace qv
