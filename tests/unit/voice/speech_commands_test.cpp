/*
 * Sends the speech commands to an app fixture as JSON calls and compares their answers and
 * refusals as text. A line goes from voice_say into the speech queue, fails there for want of a
 * voice, and comes back out through voice_test_log, so its trip can be followed without sound. The
 * tests also read the shared speech state behind Mode for what no answer shows, such as whether
 * the worker was started.
 */
#include "commands/voice_commands.h"

#include "support/app_fixture.h"
#include "voice/listen_mode.h"
#include "voice/speech_queue.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::AppFixture;
using testing::eventually;
using testing::ScopedEnv;
using testing::TempDir;

// A PATH without espeak-ng, so that a line fails at once and in the same way everywhere.
struct NoVoices {
    // The folder comes first because the next member's initializer takes its path.
    TempDir bin;
    ScopedEnv path{"PATH", bin.path().c_str()};
};

TEST(SpeechQueue, the_speech_commands_queue_report_and_hush_the_programs_speech) {
    NoVoices voices;
    AppFixture fixture;
    auto speech = fixture.app().state<Mode>()->speech;
    ASSERT_TRUE(speech);
    EXPECT_TRUE(speech->test_run.load());

    // Text of blanks alone is answered like any other, but queues nothing and does not even start
    // the worker.
    EXPECT_EQ(fixture.answer_text("voice_say", json::object{{"text", " \n\t "}}), "null");
    EXPECT_EQ(fixture.answer_text("voice_speaking"), "false");
    EXPECT_FALSE(speech->worker_started.load());

    EXPECT_EQ(fixture.answer_text("voice_say", json::object{{"text", " Hello there "}}), "null");
    ASSERT_TRUE(eventually([&] { return fixture.answer_text("voice_speaking") == "false"; }));
    const std::string log = fixture.answer_text("voice_test_log");
    // The logged text has lost its outer blanks, and the line ends in an error, not a played time.
    EXPECT_TRUE(log.starts_with(R"({"spoken":[{"text":"Hello there","error":")")) << log;
    EXPECT_TRUE(log.ends_with(R"("}],"busy":false})")) << log;
    // The log is a copy: asking again gives it whole again.
    EXPECT_EQ(fixture.answer_text("voice_test_log"), log);

    EXPECT_EQ(fixture.answer_text("voice_read", json::object{{"pane", "p"}, {"text", "One. Two"}, {"done", false},
                                                             {"fresh", true}}),
              "null");
    EXPECT_EQ(fixture.answer_text("voice_hush"), "null");
    std::lock_guard guard(speech->read_positions_lock);
    // "One." is 4 characters long; "Two" may still grow while done is false, so it stays unread.
    // The hush leaves the position as it was.
    EXPECT_EQ(speech->read_positions.at("p"), 4u);
}

TEST(SpeechQueue, the_speech_commands_refuse_bad_arguments_and_the_log_is_only_for_test_runs) {
    AppFixture fixture;
    EXPECT_EQ(fixture.error_of("voice_read", json::object{{"pane", "p"}, {"text", "x"}, {"done", true}}),
              "invalid args `fresh` for command `voice_read`: command voice_read missing required key fresh");
    EXPECT_EQ(fixture.error_of("voice_say", json::object{{"text", 3}}),
              "invalid args `text` for command `voice_say`: invalid type: integer `3`, expected a string");
    EXPECT_EQ(fixture.error_of("voice_steer", json::object{{"pane", "p"}}),
              "invalid args `text` for command `voice_steer`: command voice_steer missing required key text");
    // No Codex turn runs in the pane.
    EXPECT_EQ(fixture.answer_text("voice_steer", json::object{{"pane", "p"}, {"text", "and the tests"}}), "false");

    AppFixture normal_run(false);
    EXPECT_EQ(normal_run.error_of("voice_test_log"), kOnlyInTestRun);
    EXPECT_FALSE(normal_run.app().state<Mode>()->speech->test_run.load());
}

}  // namespace
}  // namespace qv
