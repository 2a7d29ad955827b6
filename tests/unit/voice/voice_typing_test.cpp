#include "voice/voice_typing.h"

#include "support/app_fixture.h"
#include "support/run_task.h"
#include "util/linux_words.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::AppFixture;
using testing::eventually;
using testing::FakeWhisperFolder;
using testing::ScopedEnv;
using testing::TempDir;

// The program's backend with a home of its own and only `path` to look for python3 in.
struct VoiceApp {
    explicit VoiceApp(const std::string& path) : path_env("PATH", path.c_str()) {}

    // The "voice" events that went to one window, as compact JSON texts.
    std::vector<std::string> voice_events(std::string_view window) {
        std::vector<std::string> found;
        for (const auto& e : app.emitted("voice"))
            if (e.target == window) found.push_back(write_json(e.payload));
        return found;
    }
    // Runs the main thread's posted work, which delivers the lines, until the line came.
    bool wait_for_event(std::string_view window, std::string_view line) {
        return app.shell().run_until([&] {
            auto events = voice_events(window);
            return std::find(events.begin(), events.end(), line) != events.end();
        }, std::chrono::seconds(20));
    }

    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", nullptr};
    ScopedEnv path_env;
    AppFixture app;
};

std::string audio_args(std::size_t samples) {
    return write_json(json::object{{"audio", testing::pcm_text(std::vector<std::int16_t>(samples, 50))}});
}

TEST(WhisperHelper, a_window_start_answers_its_turn_and_a_second_window_takes_the_lines) {
    FakeWhisperFolder fake;
    VoiceApp voice(fake.path().string());
    const std::string card_ready = R"({"ready":true,"card":false})";
    EXPECT_EQ(voice.app.answer_text("voice_start"), "1");
    ASSERT_TRUE(voice.wait_for_event("main", card_ready));
    // Already ready: the window hears so at once.
    EXPECT_EQ(voice.app.answer_text("voice_start"), "2");
    EXPECT_EQ(voice.voice_events("main"), (std::vector<std::string>{card_ready, R"({"ready":true})"}));

    EXPECT_EQ(voice.app.answer_text("voice_start", json::object(), "chat-1"), "3");
    EXPECT_EQ(voice.app.answer_text("voice_hear", *parse_json(audio_args(8000)), "chat-1"), "null");
    ASSERT_TRUE(voice.wait_for_event("chat-1", R"({"turn":3,"done":"","live":"8000 samples"})"));
    EXPECT_EQ(voice.app.answer_text("voice_end", json::object(), "chat-1"), "null");
    ASSERT_TRUE(voice.wait_for_event("chat-1", R"({"turn":3,"done":"8000 samples","live":"","finished":true})"));
    EXPECT_EQ(voice.voice_events("main").size(), 2u);
    EXPECT_EQ(voice.voice_events("chat-1").front(), R"({"ready":true})");

    const auto heard = fake.heard();
    ASSERT_EQ(heard.size(), 5u);
    EXPECT_EQ(heard[0], R"({"clear":1})");
    EXPECT_EQ(heard[1], R"({"clear":2})");
    EXPECT_EQ(heard[2], R"({"clear":3})");
    EXPECT_EQ(heard[3], write_json(*parse_json(audio_args(8000))));
    EXPECT_EQ(heard[4], R"({"end":true})");

    // The program's exit lets go of the helper; the last window to start a turn hears it close.
    on_app_exit(voice.app.app());
    EXPECT_FALSE(current_whisper_helper(*voice.app.app().state<Voice>()));
    EXPECT_TRUE(voice.wait_for_event("chat-1", R"({"closed":true})"));
}

TEST(WhisperHelper, a_helper_flooding_a_window_with_lines_reaches_it_folded_with_its_finished_line) {
    FakeWhisperFolder fake("flood");
    VoiceApp voice(fake.path().string());
    EXPECT_EQ(voice.app.answer_text("voice_start", json::object(), "chat-1"), "1");
    // A piece's answer comes after the flood: once it is back the whole flood has been read,
    // with the main thread taking nothing meanwhile.
    auto record = voice.app.app().state<Voice>();
    auto heard = testing::run_task(voice.app.app().runtime(),
                                   whisper_transcribe_segment(*record, std::vector<std::int16_t>(100, 1), false));
    ASSERT_TRUE(heard && *heard);
    const std::string finished = R"({"turn":1,"done":"all of it","live":"","finished":true})";
    ASSERT_TRUE(voice.wait_for_event("chat-1", finished));
    const auto events = voice.voice_events("chat-1");
    EXPECT_LT(events.size(), 1000u);
    // Nothing the page needs is lost: the ready line, the newest progress and the whole text.
    EXPECT_EQ(events.front(), R"({"ready":true,"card":false})");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[events.size() - 2], R"({"turn":1,"done":"","live":"199999"})");
    EXPECT_EQ(events.back(), finished);
}

TEST(WhisperHelper, without_whisper_voice_start_fails_and_chunks_and_ends_answer_null) {
    TempDir empty;
    VoiceApp voice(empty.path().string());
    EXPECT_EQ(voice.app.answer_text("voice_hear", *parse_json(audio_args(10))), "null");
    EXPECT_EQ(voice.app.error_of("voice_start"), linux_words::kNoWhisper);
    EXPECT_EQ(voice.app.answer_text("voice_hear", *parse_json(audio_args(10))), "null");
    EXPECT_EQ(voice.app.answer_text("voice_end"), "null");
    EXPECT_EQ(voice.app.error_of("voice_hear", json::object{{"audio", 5}}),
              "invalid args `audio` for command `voice_hear`: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(voice.voice_events("main").empty());
}

TEST(WhisperHelper, a_paired_device_that_owns_voice_typing_gets_the_lines_until_its_socket_closes) {
    FakeWhisperFolder fake;
    VoiceApp voice(fake.path().string());
    auto remote = voice.app.app().state<RemoteState>();
    auto record = voice.app.app().state<Voice>();
    testing::LineRecorder pushed;
    {
        std::lock_guard guard(remote->device_sockets_lock);
        remote->device_sockets[7] = DeviceSocket{.device_id = "phone",
                                                 .send = [sink = pushed.sink()](std::string frame) {
                                                     sink(*parse_json(frame));
                                                     return true;
                                                 }};
    }
    auto owner = set_voice_owner(remote, true, 7);
    auto turn = testing::run_task(voice.app.app().runtime(), start_remote_voice_session(*record, owner));
    ASSERT_TRUE(turn && *turn);
    EXPECT_EQ(**turn, 1u);
    ASSERT_TRUE(pushed.wait_for(R"({"ev":"voice","data":{"ready":true,"card":false}})"));
    EXPECT_TRUE(voice_owned_by(*remote, 7));
    EXPECT_FALSE(voice_owned_by(*remote, 8));

    voice_send_audio(*record, testing::pcm_text(std::vector<std::int16_t>(7200, 1)));
    ASSERT_TRUE(pushed.wait_for(R"({"ev":"voice","data":{"turn":1,"done":"","live":"7200 samples"}})"));
    // Its socket closed: the rest of the turn reaches this computer's main window.
    (void)set_voice_owner(remote, false, 7);
    voice_end_turn(record);
    ASSERT_TRUE(voice.wait_for_event("main", R"({"turn":1,"done":"7200 samples","live":"","finished":true})"));
    EXPECT_EQ(pushed.lines().size(), 2u);
    EXPECT_EQ(voice.voice_events("main").size(), 1u);
}

}  // namespace
}  // namespace qv
