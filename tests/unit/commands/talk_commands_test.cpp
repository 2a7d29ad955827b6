/*
 * Runs the talk commands and the speech behind them against a real program with a fake voice on
 * its PATH. Each test first sets up the private environment, then starts the program and switches
 * talk-back on or changes its settings through a command. Text then goes into the shared speech
 * queue, and the tests wait for its log, since speaking happens in the background. Captions are
 * read from the events the program sent.
 */
#include "commands/talk_commands.h"

#include "screen/pemmo/talk_back.h"
#include "screen/screen_stop.h"
#include "support/app_fixture.h"
#include "support/strand_task.h"
#include "util/linux_words.h"
#include "voice/listen_mode.h"
#include "voice/whisper_helper.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// Found from this source file's own path, so the tests don't depend on the folder they are started
// in.
const fs::path kFakes = fs::path(__FILE__).parent_path() / "../../fakes";

// A home without the Kokoro voice, a private temporary folder, and a PATH
// whose only voice is the espeak-ng stand-in.
struct OwnVoices {
    // The members are all built before this body runs, so PATH already names the bin folder that
    // is made and filled here. In the tests this object stands before the fixture, so the program
    // starts with these variables set and ends before they are restored.
    OwnVoices() {
        fs::create_directories(bin);
        // Owner-only rights, as the XDG rules ask of a runtime folder.
        fs::permissions(runtime_dir.path(), fs::perms::owner_all);
        testing::write_program(bin / "espeak-ng", testing::read_text(kFakes / "espeak-ng"));
    }
    TempDir home;
    TempDir runtime_dir;
    fs::path bin = home.path() / "bin";
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
    // PATH holds this one folder, so no voice installed on the machine can be picked up.
    ScopedEnv path{"PATH", bin.c_str()};
    ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
};

TEST(TalkBack, the_talk_commands_read_change_save_and_announce_the_settings) {
    OwnVoices voices;
    AppFixture fixture;
    EXPECT_EQ(fixture.answer_text("pemmo_talk_get"),
              R"({"talk":false,"captions":false,"voice":"windows","second":false,"speaking":false,"caption":null,)"
              R"("ready":false})");
    // The home has no Kokoro voice, so the request for it leaves the voice as it was, while the
    // captions in the same call are still switched on.
    const std::string on = fixture.answer_text("pemmo_talk_set", json::object{{"captions", true}, {"voice", "kokoro"}});
    EXPECT_EQ(on, R"({"talk":false,"captions":true,"voice":"windows","second":false,"speaking":false,"caption":null})");
    const auto told = fixture.emitted("pemmo-talk");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].target, "");
    EXPECT_EQ(write_json(told[0].payload), on);
    // Only the three settings are saved. The passing state, such as "speaking" and "caption", is
    // in the answer but not in the file.
    EXPECT_EQ(testing::read_text(fixture.data() / "settings.json"),
              R"({"pemmo_talk":{"talk":false,"captions":true,"voice":"windows"}})");

    // An argument of the wrong type is refused by name, with the type that was found and the one
    // expected.
    EXPECT_EQ(fixture.error_of("pemmo_talk_set", json::object{{"talk", 3}}),
              "invalid args `talk` for command `pemmo_talk_set`: invalid type: integer `3`, expected a boolean");
    EXPECT_EQ(fixture.error_of("pemmo_talk_set", json::object{{"voice", false}}),
              "invalid args `voice` for command `pemmo_talk_set`: invalid type: boolean `false`, expected a string");

    // The bar's typing keeps talk-back quiet for a while.
    auto talk = fixture.app().state<TalkState>();
    ASSERT_TRUE(talk);
    EXPECT_EQ(fixture.answer_text("pemmo_quiet"), "null");
    // quiet_until belongs to this lock, so it is held for both reads below.
    std::lock_guard guard(talk->lock);
    ASSERT_TRUE(talk->quiet_until);
    EXPECT_GT(*talk->quiet_until, std::chrono::steady_clock::now() + std::chrono::milliseconds(1000));
}

TEST(TalkBack, the_persona_speaks_on_the_programs_speech_with_captions_for_the_overlay) {
    OwnVoices voices;
    AppFixture fixture;
    // error_of gives this text when the command succeeds.
    ASSERT_EQ(fixture.error_of("pemmo_talk_set", json::object{{"talk", true}}), "<no error>");
    auto talk = fixture.app().state<TalkState>();
    auto speech = fixture.app().state<Mode>()->speech;
    talkback_begin(*talk, "p1");
    // The answer is split into sentences, and each becomes its own spoken line with its own
    // captions.
    speak_pemmo_answer(talk, "p1", "Saved it. The file is in Documents.", TalkKind::Answer);

    // Voice mode's reading of the same pane's answer gives way to talk-back.
    EXPECT_EQ(fixture.answer_text("voice_read", json::object{{"pane", "p1"}, {"text", "Saved it."}, {"done", true},
                                                             {"fresh", true}}),
              "null");
    std::string log;
    // Waits until the second line has a time, no line has still played nothing, and nothing is
    // being spoken. Checking sooner could find a half-written log. The log is kept outside the
    // lambda so that a failure shows its last state.
    ASSERT_TRUE(eventually([&] {
        log = fixture.answer_text("voice_test_log");
        return log.find("Documents.\",\"ms\"") != std::string::npos &&
               log.find("\"played\":0,") == std::string::npos && !talk_speaking(*talk);
    })) << log;
    const json::array spoken = json::parse(log).at("spoken").as_array();
    // Two lines, not three: the sentence sent through voice_read was not spoken a second time.
    ASSERT_EQ(spoken.size(), 2u) << log;
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& line = spoken[i].as_object();
        EXPECT_EQ(line.at("text"), i == 0 ? "Saved it." : "The file is in Documents.");
        EXPECT_EQ(line.at("pemmo"), true);
        EXPECT_EQ(line.at("voice"), json::value(linux_words::kSystemVoiceName));
        EXPECT_EQ(line.at("cut"), false);
    }

    // Each line's start and end reached the overlay.
    std::vector<std::string> captions;
    for (const auto& e : fixture.emitted("caption")) {
        EXPECT_EQ(e.target, "pemmobubble");
        const auto& caption = e.payload.as_object();
        captions.push_back(caption.contains("end") ? "end" : std::string(caption.at("text").as_string()));
    }
    // The order also shows that the lines did not overlap: the first one ends before the second
    // begins.
    EXPECT_EQ(captions, (std::vector<std::string>{"Saved it.", "end", "The file is in Documents.", "end"}));

    // Voice typing keeps talk-back quiet until it ends.
    auto voice = fixture.app().state<Voice>();
    ASSERT_TRUE(voice->quiet_talkback);
    // Quiet for 120,000 milliseconds, far longer than the test. The line spoken meanwhile is
    // dropped, not saved for later, and the 0 below lifts the quiet at once.
    voice->quiet_talkback(120'000);
    speak_pemmo_answer(talk, "p1", "Opening Notes", TalkKind::Progress);
    voice->quiet_talkback(0);
    speak_pemmo_answer(talk, "p1", "Opening Mail", TalkKind::Progress);
    // Two sentences from before and "Opening Mail" make three. "Opening Notes" would have made it
    // four.
    ASSERT_TRUE(eventually([&] { return speech_log_copy(*speech).size() == 3; }));
    EXPECT_EQ(speech_log_copy(*speech).back().as_object().at("text"), "Opening Mail");
}

TEST(TalkBack, a_waiting_cards_sentence_is_spoken_unless_a_chats_voice_mode_listens) {
    OwnVoices voices;
    AppFixture fixture;
    ASSERT_EQ(fixture.error_of("pemmo_talk_set", json::object{{"talk", true}}), "<no error>");
    auto talk = fixture.app().state<TalkState>();
    auto mode = fixture.app().state<Mode>();
    talkback_begin(*talk, "p1");
    // Puts a listening run in place without a microphone, under the lock that guards it. No value
    // means that nothing listens, which differs from the empty pane.
    const auto listen = [&](std::optional<std::string> pane) {
        std::lock_guard guard(mode->run_lock);
        if (!pane) return mode->run.reset();
        mode->run = ListenRun{.mic = std::nullopt,
                              .stop = std::make_shared<std::atomic<bool>>(false),
                              .pane = std::make_shared<PaneHolder>(*pane),
                              .ended = std::make_shared<std::atomic<bool>>(false)};
    };
    // Another chat's pane listens, so the card of p1 must stay silent.
    listen("p2");
    speak_unless_mic_busy("p1", "First card.");
    // The bar's own listening (the empty pane) does not keep it quiet, nor does no listening at all.
    listen("");
    speak_unless_mic_busy("p1", "Second card.");
    listen(std::nullopt);
    speak_unless_mic_busy("p1", "Third card.");
    auto speech = mode->speech;
    // Two entries for three cards, and silence: the first card was dropped and did not wait for
    // the listening to end.
    ASSERT_TRUE(eventually([&] { return speech_log_copy(*speech).size() == 2 && !is_speaking(*speech); }));
    const auto log = speech_log_copy(*speech);
    EXPECT_EQ(log[0].as_object().at("text"), "Second card.");
    EXPECT_EQ(log[1].as_object().at("text"), "Third card.");
}

}  // namespace
}  // namespace qv
