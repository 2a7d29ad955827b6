/*
 * Runs the Whisper helper as a real child process against fake interpreters and checks what
 * callers and sinks get from it. A test makes a FakeWhisperFolder, whose scenario sets how the
 * child behaves, and then a Helper whose PATH leads to it. Results come back two ways: as the
 * value of a task run on the Runtime, and as JSON lines that the sinks pass to the recorders. The
 * child works in its own time, so a test waits for a line, a start count or a touched file to take
 * effect before it compares.
 */
#include "voice/whisper_helper.h"

#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/linux_words.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeWhisperFolder;
using testing::LineRecorder;
using testing::ScopedEnv;
using testing::TempDir;

// Short limits, and no interpreters outside the test's folders.
WhisperLimits test_limits() {
    // An interpreter's check and a piece's answer get time for a busy machine; only a hung
    // helper uses all of it.
    return WhisperLimits{.answer_wait = 1500ms, .idle_wait = 300ms, .check_wait = 3s, .fixed_pythons = {}};
}

// A home and PATH of the test's own, a run time and the helper's record.
struct Helper {
    // PATH is set among the members, before the body makes the Voice, so a start finds only the
    // interpreters the test put there. Both sinks are in place before anything can start, so no
    // line is missed.
    explicit Helper(const std::string& path) : path_env("PATH", path.c_str()) {
        voice = std::make_shared<Voice>(runtime, test_limits());
        set_listen_sink(*voice, listened.sink());
        voice->typing_sink->sink = typed.sink();
    }
    // This body runs before any member is destroyed, so the recorders and the environment still
    // exist while the helper closes and the runtime ends its work.
    ~Helper() {
        stop_whisper_helper(*voice);
        runtime.stop();
    }

    // An empty result of run_task becomes the error "no answer", which keeps a task that never
    // finished apart from a start that failed with its own error.
    std::expected<WhisperHelper, std::string> start() {
        return testing::run_task(runtime, start_whisper_helper(*voice)).value_or(std::unexpected("no answer"));
    }
    // Only the number of samples matters, as the fake answers with it: piece(800) is heard as
    // "piece of 800 samples".
    std::expected<HeardPiece, std::string> piece(std::size_t samples, bool live = false) {
        auto task = whisper_transcribe_segment(*voice, std::vector<std::int16_t>(samples, 100), live);
        return testing::run_task(runtime, std::move(task)).value_or(std::unexpected("no answer"));
    }

    // The order of these members counts. The folder comes before the variable that holds its path,
    // and the whole environment before the runtime; at the end they go in reverse, so the
    // variables are put back only after the runtime is gone.
    TempDir home;
    ScopedEnv home_env{"HOME", home.path().c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", nullptr};
    ScopedEnv path_env;
    Runtime runtime;
    std::shared_ptr<Voice> voice;
    LineRecorder listened;
    LineRecorder typed;
};

// Both starts are under way before either is waited for, which is what lets them meet. One shared
// child shows as equal handles, one ready line and a start count of 1.
TEST(WhisperHelper, starts_at_the_same_moment_share_one_child_and_a_restart_waits_for_its_own_ready_line) {
    FakeWhisperFolder fake;
    Helper helper(fake.path().string());
    auto first = testing::start_task(helper.runtime, start_whisper_helper(*helper.voice));
    auto second = testing::start_task(helper.runtime, start_whisper_helper(*helper.voice));
    auto one = testing::wait_for(first);
    auto two = testing::wait_for(second);
    ASSERT_TRUE(one && *one && two && *two);
    EXPECT_EQ(**one, **two);
    // The test lets go of its own handles here, so the stop below is tried with none of them still
    // held.
    one.reset();
    two.reset();
    ASSERT_TRUE(helper.typed.wait_for(R"({"ready":true,"card":false})"));
    EXPECT_TRUE(eventually([&] { return whisper_ready(*helper.voice); }));
    EXPECT_EQ(helper.listened.count(R"({"ready":true,"card":false})"), 1u);
    EXPECT_EQ(fake.starts(), 1u);

    // The ended helper stays in its slot, gone; the next start makes a new one.
    stop_whisper_helper(*helper.voice);
    EXPECT_FALSE(whisper_ready(*helper.voice));
    ASSERT_TRUE(helper.typed.wait_for(R"({"closed":true})"));
    // In this scenario the child runs but is not ready until the file "loaded" appears. That
    // leaves a gap in which a ready state left over from the first child would show.
    fake.set_scenario("slow");
    auto again = helper.start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(eventually([&] { return fake.starts() == 2; }));
    EXPECT_FALSE(whisper_ready(*helper.voice));
    fake.touch("loaded");
    EXPECT_TRUE(eventually([&] { return whisper_ready(*helper.voice); }));
    // The ready flag is set before the line reaches the typing sink.
    EXPECT_TRUE(eventually([&] { return helper.typed.count(R"({"ready":true,"card":false})") == 2u; }));
    EXPECT_EQ(helper.typed.count(R"({"ready":true,"card":false})"), 2u);
}

// The piece is the first thing asked of this voice, so sending it also has to start the helper:
// nothing here calls start.
TEST(WhisperHelper, a_piece_sent_while_the_model_loads_is_answered_once_it_is_ready) {
    FakeWhisperFolder fake("slow");
    Helper helper(fake.path().string());
    auto answer = testing::start_task(helper.runtime,
                                      whisper_transcribe_segment(*helper.voice, std::vector<std::int16_t>(1234, 7), false));
    // Without this wait the check below could pass merely because no child was running yet.
    ASSERT_TRUE(eventually([&] { return fake.starts() == 1; }));
    EXPECT_FALSE(whisper_ready(*helper.voice));
    fake.touch("loaded");
    auto heard = testing::wait_for(answer);
    ASSERT_TRUE(heard && *heard) << (heard ? heard->error() : "");
    EXPECT_EQ((*heard)->text, "piece of 1234 samples");
    EXPECT_EQ((*heard)->ms, 7u);
    ASSERT_EQ(fake.heard().size(), 1u);
    // The 16 characters run up to the opening quote of the sound, so this checks the piece number,
    // 1, and the order of the keys but not the sound itself.
    EXPECT_EQ(fake.heard()[0].substr(0, 16), R"({"seg":1,"pcm":")");
}

// How a piece ends, and what each sink hears, when the helper does this.
TEST(WhisperHelper, each_way_a_piece_can_end_reaches_the_caller_and_both_sinks) {
    struct Case {
        const char* scenario;
        bool live;
        const char* result;  // the text, or the error
        std::vector<std::string> typed;
        std::vector<std::string> listened;
    };
    const std::string ready = R"({"ready":true,"card":false})";
    const std::string closed = R"({"closed":true})";
    // "never" expects no line at all because the model is not ready before the wait runs out,
    // while "crash" expects both lines because the child was ready before it ended.
    const Case cases[] = {
        {"ready", false, "piece of 800 samples", {ready}, {ready}},
        {"skip", true, "skipped", {ready}, {ready}},
        {"never", false, "Whisper took too long", {}, {}},
        {"crash", false, "Whisper closed", {ready, closed}, {ready, closed}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        FakeWhisperFolder fake(c.scenario);
        Helper helper(fake.path().string());
        auto heard = helper.piece(800, c.live);
        EXPECT_EQ(heard ? heard->text : heard.error(), c.result);
        // An empty list has no last line to wait for, and back() on it would be undefined.
        if (c.typed.empty()) {
            // It never got ready, and stays until it is stopped.
            EXPECT_FALSE(whisper_ready(*helper.voice));
            EXPECT_FALSE(current_whisper_helper(*helper.voice)->gone());
        } else {
            // Waiting for the last expected line first means the full comparisons below do not run
            // too early. They then also catch a line that is doubled or out of order.
            ASSERT_TRUE(helper.typed.wait_for(c.typed.back()));
            ASSERT_TRUE(helper.listened.wait_for(c.listened.back()));
        }
        EXPECT_EQ(helper.typed.lines(), c.typed);
        EXPECT_EQ(helper.listened.lines(), c.listened);
    }
}

TEST(WhisperHelper, an_answer_the_helper_would_never_write_fails_its_piece_at_once_and_the_next_is_answered) {
    struct Case {
        const char* scenario;
        std::string_view error;
    };
    const Case cases[] = {
        {"huge", kWhisperLongAnswerText},
        {"badbytes", kWhisperNotTextText},
        {"garbage", kWhisperUnreadableText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        FakeWhisperFolder fake(c.scenario);
        // This Voice has the short limits and is replaced before it starts anything. The new one
        // needs its typing sink set again, and the destructor will stop the new one.
        Helper helper(fake.path().string());
        // The wait for an answer is long enough that only an answer at once ends the piece in it.
        helper.voice = std::make_shared<Voice>(helper.runtime, WhisperLimits{.answer_wait = 60s, .fixed_pythons = {}});
        helper.voice->typing_sink->sink = helper.typed.sink();
        const auto before = std::chrono::steady_clock::now();
        auto spoiled = helper.piece(800);
        ASSERT_FALSE(spoiled);
        EXPECT_EQ(spoiled.error(), c.error);
        // Half of the 60 s wait: a piece that ended by running out of time could not pass this.
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
        auto next = helper.piece(600);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->text, "piece of 600 samples");
        // A single ready line and no closed line show that the same child answered both pieces, so
        // a spoiled answer costs one piece and not the helper.
        EXPECT_EQ(helper.typed.lines(), (std::vector<std::string>{R"({"ready":true,"card":false})"}));
        stop_whisper_helper(*helper.voice);
    }
}

TEST(WhisperHelper, a_helper_that_stops_reading_is_stopped_before_its_unread_pieces_pass_the_bound) {
    FakeWhisperFolder fake("deaf");
    Helper helper(fake.path().string());
    ASSERT_TRUE(helper.start());
    ASSERT_TRUE(helper.typed.wait_for(R"({"ready":true,"card":false})"));
    // Kept now, because the slot may hold another helper, or none, by the time the pieces have
    // ended.
    const pid_t deaf = current_whisper_helper(*helper.voice)->pid();
    // 28 s pieces, the longest voice mode sends: 60 of them are more than the bound.
    std::vector<std::future<std::expected<HeardPiece, std::string>>> pieces;
    // Each piece is 448,000 samples of 2 bytes, 896,000 bytes, so 60 of them hold about 54 MB of
    // sound. They are started together so that unread lines pile up.
    for (int i = 0; i < 60; ++i)
        pieces.push_back(testing::start_task(
            helper.runtime, whisper_transcribe_segment(*helper.voice, std::vector<std::int16_t>(448'000, 9), false)));
    std::size_t closed = 0;
    for (auto& piece : pieces) {
        auto heard = testing::wait_for(piece);
        ASSERT_TRUE(heard && !*heard);
        // The comparison adds 1 or 0. Every piece has to fail, but up to 20 may do so with another
        // error.
        closed += heard->error() == "Whisper closed";
    }
    // The pieces of the helper that stopped reading ended with it, not at their wait.
    EXPECT_GE(closed, 40u);
    EXPECT_TRUE(helper.typed.wait_for(R"({"closed":true})"));
    // Signal 0 sends nothing and only asks whether the process exists. An ended child still counts
    // as existing until its parent has waited for it, so this also shows that it was reaped.
    EXPECT_TRUE(eventually([&] { return ::kill(deaf, 0) != 0; }));
}

TEST(WhisperHelper, a_failed_load_says_its_error_then_closed_once_to_each_sink) {
    FakeWhisperFolder fake("error");
    Helper helper(fake.path().string());
    // The start succeeds even here: it does not wait for the model, so a failed load can only be
    // told through the sinks.
    ASSERT_TRUE(helper.start());
    const std::string error = R"({"error":"RuntimeError: Whisper has no model on this computer"})";
    ASSERT_TRUE(helper.typed.wait_for(R"({"closed":true})"));
    ASSERT_TRUE(helper.listened.wait_for(R"({"closed":true})"));
    EXPECT_EQ(helper.typed.lines(), (std::vector<std::string>{error, R"({"closed":true})"}));
    EXPECT_EQ(helper.listened.lines(), (std::vector<std::string>{error, R"({"closed":true})"}));
    EXPECT_FALSE(whisper_ready(*helper.voice));
    EXPECT_TRUE(current_whisper_helper(*helper.voice)->gone());
}

TEST(WhisperHelper, a_late_answer_is_dropped_and_the_next_piece_gets_its_own) {
    FakeWhisperFolder fake("late");
    Helper helper(fake.path().string());
    auto first = helper.piece(500);
    // The child holds its first answer back until the file "answer" appears, so this piece runs
    // out its 1500 ms.
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "Whisper took too long");
    fake.touch("answer");
    auto second = helper.piece(600);
    ASSERT_TRUE(second) << second.error();
    // The number tells the answers apart: "piece of 500 samples" here would mean the late one had
    // been taken for the second piece.
    EXPECT_EQ(second->text, "piece of 600 samples");
    // The runtime's threads use the slots too, so they are read under their lock. None may be
    // left, not even that of the piece that timed out.
    std::lock_guard guard(helper.voice->waiting->lock);
    EXPECT_TRUE(helper.voice->waiting->slots.empty());
}

TEST(WhisperHelper, the_idle_stop_does_nothing_once_a_new_turn_began_or_voice_mode_listens) {
    struct Case {
        const char* name;
        bool new_turn;
        bool listening;
    };
    const Case cases[] = {{"a new turn", true, false}, {"voice mode", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWhisperFolder fake;
        Helper helper(fake.path().string());
        ASSERT_TRUE(helper.start());
        // The stop is asked for first and the turn or the listening flag changed afterwards,
        // because the case under test is a change that comes during the idle wait.
        stop_whisper_when_idle(helper.voice);
        if (c.new_turn) ++helper.voice->turn;
        helper.voice->listening = c.listening;
        // Three idle waits: the stop had its chance.
        std::this_thread::sleep_for(3 * test_limits().idle_wait);
        ASSERT_TRUE(current_whisper_helper(*helper.voice));
        EXPECT_FALSE(current_whisper_helper(*helper.voice)->gone());

        // The same call with nothing in its way has to work, or the checks above would also pass
        // for a stop that never acts. Here the slot ends up empty, whereas stop_whisper_helper
        // leaves the ended helper in it.
        helper.voice->listening = false;
        stop_whisper_when_idle(helper.voice);
        EXPECT_TRUE(eventually([&] { return !current_whisper_helper(*helper.voice); }));
        EXPECT_TRUE(helper.typed.wait_for(R"({"closed":true})"));
    }
}

TEST(WhisperHelper, hung_and_one_file_interpreters_are_passed_over_and_a_failed_search_is_not_kept) {
    FakeWhisperFolder hung("hang");
    // A real interpreter whose `whisper` is one file, like Debian's database library.
    TempDir venv;
    ASSERT_EQ(std::system(("/usr/bin/python3 -m venv --without-pip '" + venv.path().string() + "/env'").c_str()), 0);
    // The file makes `import whisper` succeed without being the package. It lies in the folder of
    // Python 3.11, so /usr/bin/python3 has to be that version to find it.
    testing::write_bytes(venv.path() / "env/lib/python3.11/site-packages/whisper.py", "x = 1\n");
    FakeWhisperFolder good;
    const std::string without = hung.path().string() + ":" + (venv.path() / "env/bin").string();

    Helper helper(without);
    auto none = helper.start();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), linux_words::kNoWhisper);
    // Being checked does not count as a start: the hung interpreter was tried but never run as the
    // helper.
    EXPECT_EQ(hung.starts(), 0u);

    // The unfit interpreters stay in front, so the second search has to pass them again to reach
    // the good one. It uses the same Voice, so a remembered failure would show here.
    ScopedEnv path("PATH", (without + ":" + good.path().string()).c_str());
    auto found = helper.start();
    ASSERT_TRUE(found) << found.error();
    EXPECT_TRUE(eventually([&] { return good.starts() == 1; }));
    std::lock_guard guard(helper.voice->python_lock);
    EXPECT_EQ(helper.voice->python, good.python());
}

TEST(WhisperHelper, lines_to_the_helper_are_compact_and_a_line_after_its_end_is_dropped) {
    FakeWhisperFolder fake;
    Helper helper(fake.path().string());
    auto started = helper.start();
    ASSERT_TRUE(started);
    // The expected line has no spaces, keeps the keys in order, escapes the quotes and leaves the
    // é as it is.
    send_line(*started, json::object{{"clear", 4}, {"note", "é \"q\""}});
    ASSERT_TRUE(eventually([&] { return fake.heard().size() == 1; }));
    EXPECT_EQ(fake.heard()[0], R"({"clear":4,"note":"é \"q\""})");
    kill_child_group(**started);
    // Only after this line is the helper's end known to the voice; a line sent sooner would test a
    // race.
    ASSERT_TRUE(helper.typed.wait_for(R"({"closed":true})"));
    send_line(*started, json::object{{"end", true}});
    EXPECT_EQ(fake.heard().size(), 1u);
}

}  // namespace
}  // namespace qv
