// The tasks of heard speech against the fake Whisper interpreter: what the
// page is told of a final piece, an early piece's result used once, and live
// looks that come too late.
#include "voice/heard_speech.h"

#include "support/app_fixture.h"
#include "support/run_task.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::FakeWhisperFolder;
using testing::ScopedEnv;

// A task that answers nothing, as one that answers true when it is done.
asio::awaitable<bool> done_after(asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

bool finish(Runtime& runtime, asio::awaitable<void> task) {
    return testing::run_task(runtime, done_after(std::move(task))).value_or(false);
}

std::vector<std::int16_t> sound(std::size_t samples) { return std::vector<std::int16_t>(samples, 100); }

// A program's backend, the fake interpreter on PATH and one run's shared records.
struct HeardFixture {
    explicit HeardFixture(std::string_view scenario = "ready") : fake(scenario), path("PATH", fake.path().c_str()) {
        voice = std::make_shared<Voice>(
            app.app().runtime(), WhisperLimits{.answer_wait = 2s, .idle_wait = 60s, .check_wait = 5s, .fixed_pythons = {}});
        context = std::make_shared<TalkContext>(TalkContext{.app = &app.app(), .window = "chat-1", .pane = pane});
    }
    ~HeardFixture() { stop_whisper_helper(*voice); }

    Runtime& runtime() { return app.app().runtime(); }

    // The talk events so far, as compact JSON, each checked to go to the run's window only.
    std::vector<std::string> talks() {
        std::vector<std::string> out;
        for (const auto& e : app.emitted("talk")) {
            EXPECT_EQ(e.target, "chat-1");
            out.push_back(write_json(e.payload));
        }
        return out;
    }

    bool final_piece(std::vector<std::int16_t> samples, std::uint64_t seg, bool reuse, HeardSpeechHooks hooks = {}) {
        auto task = handle_heard_segment(std::move(samples), seg, reuse, std::chrono::steady_clock::now() - 800ms, voice,
                                         context, slot, pane, std::make_shared<const HeardSpeechHooks>(std::move(hooks)));
        return finish(runtime(), std::move(task));
    }

    FakeWhisperFolder fake;
    ScopedEnv path;
    // The helper's working folder lies in the test's own home.
    testing::TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", nullptr};
    testing::AppFixture app;
    std::shared_ptr<Voice> voice;
    std::shared_ptr<PaneHolder> pane = std::make_shared<PaneHolder>("p1");
    std::shared_ptr<TalkContext> context;
    std::shared_ptr<PauseSlot> slot = std::make_shared<PauseSlot>();
};

TEST(HeardSpeech, a_final_piece_tells_the_page_what_was_said_a_screen_command_or_the_problem) {
    struct Case {
        const char* name;
        const char* scenario;
        bool screen_on;
        json::value screen_answer;
        std::string want;  // the event without its numbers
    };
    const std::string said = R"({"said":"piece of 320 samples","intent":"other",)";
    const Case cases[] = {
        {"heard", "ready", false, nullptr, said},
        {"screen switch off", "ready", false, json::object{{"matched", true}}, said},
        {"a screen command", "ready", true, json::object{{"matched", true}, {"mode", "dry"}},
         R"({"said":"piece of 320 samples","intent":"screen","state":"listening","pane":"p1"})"},
        {"not a screen command", "ready", true, json::object{{"matched", false}, {"sendToChat", true}}, said},
        {"a screen answer that is no object", "ready", true, json::value("matched"), said},
        {"the helper dies", "crash", false, nullptr, R"({"state":"listening","problem":"Whisper closed","pane":"p1"})"},
    };
    for (const auto& c : cases) {
        HeardFixture heard(c.scenario);
        std::vector<std::string> asked;
        HeardSpeechHooks hooks{
            .screen_on = [&](std::string_view pane) { return c.screen_on && pane == "p1"; },
            .run_screen_command =
                [&](std::string_view pane, std::string_view sentence) {
                    asked.push_back(std::string(pane) + ": " + std::string(sentence));
                    return c.screen_answer;
                },
        };
        ASSERT_TRUE(heard.final_piece(sound(320), 0, false, hooks)) << c.name;
        auto talks = heard.talks();
        ASSERT_EQ(talks.size(), 1u) << c.name;
        EXPECT_EQ(talks[0].substr(0, c.want.size()), c.want) << c.name;
        EXPECT_EQ(asked, c.screen_on ? std::vector<std::string>{"p1: piece of 320 samples"} : std::vector<std::string>{})
            << c.name;
        if (c.want != said) continue;
        // The numbers: from 800 ms before the call, the helper's own time, the wall clock.
        auto event = parse_json(talks[0])->as_object();
        EXPECT_GE(event.at("ms").to_number<std::int64_t>(), 800) << c.name;
        EXPECT_EQ(event.at("whisperMs").to_number<std::int64_t>(), 7) << c.name;
        EXPECT_GT(event.at("at").to_number<std::int64_t>(), 1'700'000'000'000) << c.name;
        std::vector<std::string> keys;
        for (const auto& [key, value] : event) keys.emplace_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"said", "intent", "ms", "whisperMs", "at", "state", "pane"})) << c.name;
    }
}

TEST(HeardSpeech, an_early_piece_is_used_for_its_final_piece_only_while_the_slot_still_holds_it) {
    struct Case {
        const char* name;
        bool early_first;   // the early piece's answer is in before the final piece asks
        bool resumed;       // the user spoke again, which clears the slot
        std::size_t pieces_sent;
        const char* said;
    };
    const Case cases[] = {
        {"early result ready", true, false, 1, "piece of 400 samples"},
        {"early result waited for", false, false, 1, "piece of 400 samples"},
        {"spoke again", true, true, 2, "piece of 500 samples"},
    };
    for (const auto& c : cases) {
        HeardFixture heard;
        {
            std::lock_guard guard(heard.slot->lock);
            heard.slot->seg = 3;
            heard.slot->len = 500;
            heard.slot->state = PauseSlot::State::Waiting;
        }
        if (c.early_first) {
            ASSERT_TRUE(finish(heard.runtime(), transcribe_pause_piece(sound(400), 3, heard.voice, heard.slot)));
        }
        if (c.resumed) {
            std::lock_guard guard(heard.slot->lock);
            heard.slot->state = PauseSlot::State::Cleared;
        }
        auto final_piece = testing::start_task(
            heard.runtime(), done_after(handle_heard_segment(sound(500), 3, true, std::chrono::steady_clock::now(),
                                                             heard.voice, heard.context, heard.slot, heard.pane,
                                                             std::make_shared<const HeardSpeechHooks>())));
        if (!c.early_first) {
            ASSERT_TRUE(finish(heard.runtime(), transcribe_pause_piece(sound(400), 3, heard.voice, heard.slot)));
        }
        ASSERT_TRUE(testing::wait_for(final_piece)) << c.name;
        auto talks = heard.talks();
        ASSERT_EQ(talks.size(), 1u) << c.name;
        EXPECT_NE(talks[0].find(std::string(R"("said":")") + c.said + "\""), std::string::npos) << c.name << talks[0];
        EXPECT_EQ(heard.fake.heard().size(), c.pieces_sent) << c.name;
    }
}

TEST(HeardSpeech, a_live_look_shows_its_words_only_while_its_utterance_is_heard) {
    struct Case {
        const char* name;
        const char* scenario;
        std::uint64_t utterance_now;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"still hearing it", "ready", 4, {R"({"live":"piece of 320 samples","pane":"p1"})"}},
        {"its utterance was finished meanwhile", "ready", 5, {}},
        {"a newer look took its place", "skip", 4, {}},
    };
    for (const auto& c : cases) {
        HeardFixture heard(c.scenario);
        auto utterance = std::make_shared<std::atomic<std::uint64_t>>(c.utterance_now);
        auto busy = std::make_shared<std::atomic<bool>>(true);
        ASSERT_TRUE(finish(heard.runtime(), transcribe_live_look(sound(320), 4, heard.voice, heard.context, utterance, busy)));
        EXPECT_EQ(heard.talks(), c.want) << c.name;
        EXPECT_FALSE(busy->load()) << c.name;
    }
}

}  // namespace
}  // namespace qv
