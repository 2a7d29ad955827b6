#include "voice/speech_queue.h"

#include "support/fake_audio_devices.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "util/linux_words.h"
#include "voice/kokoro_helper.h"
#include "voice/speak_line.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_bytes;
using testing::write_program;

const fs::path kFakes = fs::path(__FILE__).parent_path() / "../../fakes";

// Short enough for a test to wait for the speakers to close. Tests that must run into a limit
// lower it first: to 1 s for a hanging system voice and to 300 ms for Kokoro's answer.
SpeechLimits test_limits() {
    return SpeechLimits{.idle_close = 300ms, .kokoro_wait = 2s, .system_voice_limit = 20s, .poll = 10ms};
}

// A private temporary folder and a PATH of the test's own, whose bin holds
// the espeak-ng stand-in when asked for, and the reports a Speech gives.
struct Voices {
    explicit Voices(bool with_espeak = true) {
        fs::create_directories(bin);
        // The XDG rules ask for a runtime folder that only its owner can enter, which is mode
        // 0700.
        fs::permissions(runtime_dir.path(), fs::perms::owner_all);
        // The copy lies in the test's own bin, so that the scenario it is given and its notes are
        // kept apart from those of other tests.
        if (with_espeak) write_program(bin / "espeak-ng", read_text(kFakes / "espeak-ng"));
    }

    // Each Speech made here ends with its worker joined.
    ~Voices() {
        // The workers are stopped before the members go, because the sink of each Speech writes to
        // the lock and the list of this object.
        for (const auto& made : speeches) stop_speech_worker(made);
    }

    // A silent Speech times its lines without making sound. A line that is played is logged if the
    // Speech is silent or in a test run; in a normal run with sound only failures are logged.
    std::shared_ptr<Speech> speech(bool silent, bool test_run, SpeechLimits limits = test_limits()) {
        auto made = std::make_shared<Speech>(silent, limits);
        speeches.push_back(made);
        made->test_run.store(test_run);
        // Set before a line can be queued, so no report is missed. The sink needs the lock because
        // the test reads the list while lines are still being spoken.
        set_caption_sink(*made, [this](const SpeechReport& report) {
            std::lock_guard guard(lock);
            reports.push_back(report);
        });
        return made;
    }

    void set_espeak(std::string_view scenario) { write_bytes(bin / "scenario", scenario); }
    std::vector<std::string> espeak_runs() const {
        std::vector<std::string> lines;
        std::istringstream text(read_text(bin / "runs"));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }
    // Gives a copy, so the caller can look at it while more reports come in.
    std::vector<SpeechReport> reports_now() {
        std::lock_guard guard(lock);
        return reports;
    }
    std::vector<fs::path> sound_files() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(runtime_dir.path()))
            if (entry.path().filename().string().starts_with("quorvane-say-")) found.push_back(entry.path());
        return found;
    }

    // The order matters: bin is made from home, and the two variables are set from folders that
    // must exist by then.
    TempDir home;
    TempDir runtime_dir;
    fs::path bin = home.path() / "bin";
    ScopedEnv path_env{"PATH", bin.c_str()};
    ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime_dir.path().c_str()};
    std::mutex lock;
    std::vector<SpeechReport> reports;
    std::vector<std::shared_ptr<Speech>> speeches;
};

// The log once `count` lines have ended (played or failed), and nothing plays.
json::array settled_log(Speech& speech, std::size_t count) {
    const bool settled = eventually([&] {
        // The log can already hold enough entries while the last line still plays, so its size
        // alone is not enough.
        if (is_speaking(speech)) return false;
        auto log = speech_log_copy(speech);
        if (log.size() < count) return false;
        // A "played" of 0 marks an entry whose line has not ended. A failed line has no such
        // member and counts as ended.
        for (const auto& entry : log)
            if (entry.as_object().contains("played") && entry.as_object().at("played").to_number<std::uint64_t>() == 0)
                return false;
        return true;
    });
    // After a time-out the log is still returned, so callers check its size before they index it.
    EXPECT_TRUE(settled) << write_json(speech_log_copy(speech));
    return speech_log_copy(speech);
}

TEST(SpeechQueue, a_silent_persona_line_is_timed_and_captioned_without_a_voice) {
    Voices voices(false);
    auto speech = voices.speech(true, false);
    const auto before = std::chrono::steady_clock::now();
    queue_speech(speech, "  alpha   bee   gamma ", true);
    // A queued line counts as speaking at once, even if the worker has not reached it.
    EXPECT_TRUE(is_speaking(*speech));
    queue_speech(speech, "ok", false);
    auto log = settled_log(*speech, 2);
    ASSERT_EQ(log.size(), 2u);

    const auto& first = log[0].as_object();
    std::vector<std::string> keys;
    for (const auto& member : first) keys.emplace_back(member.key());
    // The order of the keys is part of the check.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "ms", "played", "cut", "at", "voice", "pemmo", "firstMs"}));
    EXPECT_EQ(first.at("text"), "alpha   bee   gamma");
    // The trimmed text has 19 characters with its inner blanks: 62 × 19 + 350 = 1,528 ms.
    EXPECT_EQ(first.at("ms"), 62 * 19 + 350);
    EXPECT_GE(first.at("played").to_number<std::uint64_t>(), 62u * 19 + 350);
    EXPECT_EQ(first.at("cut"), false);
    EXPECT_EQ(first.at("voice"), "none");
    EXPECT_EQ(first.at("pemmo"), true);
    EXPECT_GT(first.at("at").to_number<std::uint64_t>(), 0u);
    const auto& second = log[1].as_object();
    // "ok" would come to 62 × 2 + 350 = 474 ms, which is raised to the least length of 1 s.
    EXPECT_EQ(second.at("ms"), 1000);
    EXPECT_EQ(second.at("pemmo"), false);
    // The second line was queued while the first was being spoken, so its wait takes in the whole
    // of the first.
    EXPECT_GE(second.at("firstMs").to_number<std::uint64_t>(), 62u * 19 + 350);

    // Only the persona line is reported, with its words spread by length.
    auto reports = voices.reports_now();
    ASSERT_EQ(reports.size(), 2u);
    const auto& started = std::get<SpeechStarted>(reports[0]);
    EXPECT_EQ(started.id, 1u);
    EXPECT_EQ(started.ms, 1528u);
    // The offsets fit a weight of each word's letters plus 2: 7, 5 and 7, together 19. "bee"
    // therefore begins at 1,528 × 7 / 19 = 562 ms and "gamma" at 1,528 × 12 / 19 = 965 ms.
    EXPECT_EQ(started.words, (std::vector<std::pair<std::string, std::uint32_t>>{
                                 {"alpha", 0}, {"bee", 1528 * 7 / 19}, {"gamma", 1528 * 12 / 19}}));
    EXPECT_EQ(std::get<SpeechEnded>(reports[1]).id, 1u);
    EXPECT_FALSE(std::get<SpeechEnded>(reports[1]).cut);

    // The end is noted once the queue ran empty, not between the two lines.
    const auto end = last_speech_end(*speech);
    ASSERT_TRUE(end);
    EXPECT_GE(*end - before, std::chrono::milliseconds(1528 + 1000));
}

TEST(SpeechQueue, a_hush_cuts_the_line_being_spoken_and_drops_the_waiting_ones) {
    Voices voices(false);
    auto speech = voices.speech(true, false);
    // A hush with nothing to cut must not harm the line queued after it.
    hush_speech(*speech);
    // 48 characters make 62 × 48 + 350 = 3,326 ms, which leaves time to queue two more lines and
    // cut this one.
    queue_speech(speech, "a long line that takes a few seconds to be heard", true);
    // The first report says that the line has begun. A hush before that would drop it as a waiting
    // line and leave no entry to check.
    ASSERT_TRUE(eventually([&] { return !voices.reports_now().empty(); }));
    queue_speech(speech, "waiting one", false);
    queue_speech(speech, "waiting two", true);
    hush_speech(*speech);
    // Two reports are the start and the end of the cut line. "waiting two" is a persona line and
    // would have added its own, had it been spoken.
    ASSERT_TRUE(eventually([&] { return voices.reports_now().size() == 2 && !is_speaking(*speech); }));
    EXPECT_TRUE(std::get<SpeechEnded>(voices.reports_now()[1]).cut);
    auto log = speech_log_copy(*speech);
    // Dropped lines leave no entry in the log.
    ASSERT_EQ(log.size(), 1u) << write_json(log);
    EXPECT_EQ(log[0].as_object().at("cut"), true);
    EXPECT_LT(log[0].as_object().at("played").to_number<std::uint64_t>(),
              log[0].as_object().at("ms").to_number<std::uint64_t>());

    // The next line plays as usual.
    queue_speech(speech, "again", true);
    log = settled_log(*speech, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].as_object().at("text"), "again");
    EXPECT_EQ(log[1].as_object().at("cut"), false);
}

TEST(SpeechQueue, in_a_test_run_the_system_voice_runs_and_its_line_is_logged_at_its_real_length) {
    Voices voices;
    auto speech = voices.speech(false, true);
    queue_speech(speech, "twenty characters ok", false);
    auto log = settled_log(*speech, 1);
    ASSERT_EQ(log.size(), 1u);
    // 10 ms a character at 22,050 samples a second.
    EXPECT_EQ(log[0].as_object().at("ms"), 22050 * 200 / 1000 * 1000 / 22050);
    EXPECT_EQ(log[0].as_object().at("voice"), json::value(linux_words::kSystemVoiceName));
    EXPECT_TRUE(voices.reports_now().empty());
    const auto runs = voices.espeak_runs();
    ASSERT_EQ(runs.size(), 1u);
    auto args = json::parse(runs[0]).as_array();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "-w");
    const fs::path file(std::string(args[1].as_string()));
    EXPECT_EQ(file.parent_path(), voices.runtime_dir.path());
    EXPECT_TRUE(file.filename().string().starts_with("quorvane-say-")) << file;
    EXPECT_EQ(file.extension(), ".wav");
    // The "--" ends the options, so a text that begins with a dash is still taken as text.
    EXPECT_EQ(args[2], "--");
    EXPECT_EQ(args[3], "twenty characters ok");
    // The sound file is gone once its line has ended.
    EXPECT_TRUE(voices.sound_files().empty());
}

TEST(SpeechQueue, a_system_voice_that_fails_or_hangs_fails_its_line_and_the_queue_moves_on) {
    struct Case {
        const char* scenario;
        std::string error;
    };
    const Case cases[] = {
        {"fail", std::string(linux_words::kNoSpeechMade)},
        {"nofile", "No such file or directory (os error 2)"},
        {"hang", std::string(kSystemVoiceTooLong)},
        {"missing", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // For "missing" the program is not put on the PATH at all, so starting it is what fails.
        Voices voices(std::string_view(c.scenario) != "missing");
        voices.set_espeak(c.scenario);
        auto limits = test_limits();
        // The hanging voice runs into this limit twice, once for each line.
        limits.system_voice_limit = 1s;
        auto speech = voices.speech(false, true, limits);
        queue_speech(speech, "first", true);
        queue_speech(speech, "second", false);
        auto log = settled_log(*speech, 2);
        ASSERT_EQ(log.size(), 2u) << c.scenario;
        for (std::size_t i = 0; i < 2; ++i) {
            // Just the text and the error: a line that failed before it sounded has no times or
            // voice in its entry.
            EXPECT_EQ(log[i].as_object().size(), 2u) << c.scenario;
            EXPECT_EQ(log[i].as_object().at("text"), i == 0 ? "first" : "second") << c.scenario;
            EXPECT_EQ(log[i].as_object().at("error"), json::value(c.error)) << c.scenario;
        }
        // "first" is a persona line, but it never began, so no caption is reported for it.
        EXPECT_TRUE(voices.reports_now().empty()) << c.scenario;
        EXPECT_TRUE(voices.sound_files().empty()) << c.scenario;
        if (std::string_view(c.scenario) == "hang") {
            // The stand-in and the child it started went with their group.
            std::istringstream hung(read_text(voices.bin / "hung"));
            pid_t voice = 0, child = 0;
            hung >> voice >> child;
            // If the file could not be read, child would still be 0, and kill with 0 asks about
            // the test's own process group instead.
            ASSERT_GT(child, 0);
            // Signal 0 sends nothing and only asks whether the process exists, so a non-zero
            // answer means it is gone.
            EXPECT_TRUE(eventually([&] { return ::kill(child, 0) != 0; }));
        }
    }
}

// The sum of the samples that leave the fake speakers, block by block, until `done`.
std::size_t pull_until(testing::FakeAudioDevices& devices, const std::function<bool()>& done) {
    // Counts the samples that are not zero; their levels are not added up. Silence between lines
    // therefore does not change the result.
    std::size_t sounding = 0;
    // The outcome of the wait is not used. If done never holds, the caller gets what was pulled so
    // far and its comparison shows it.
    eventually([&] {
        if (auto block = devices.pull(960))
            for (float sample : *block) sounding += sample != 0.0f;
        return done();
    });
    return sounding;
}

TEST(SpeechQueue, a_played_line_sounds_on_the_speakers_which_close_after_a_quiet_while) {
    Voices voices;
    auto devices = std::make_shared<testing::FakeAudioDevices>();
    testing::AudioDevicesScope scope(devices);
    auto speech = voices.speech(false, false);
    // Each opening looks for the default output of the moment, so the first line can fail for want
    // of speakers and a later one can sound without a new Speech.
    speech->open_output = [] { return open_speakers(); };

    queue_speech(speech, "no speakers yet", false);
    auto log = settled_log(*speech, 1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].as_object().at("error"), "No speakers were found");

    devices->set_default_output(
        devices->add({.input = false, .output = true, .output_config = StreamConfig{2, 48000, SampleFormat::F32}}));
    // Two lines in a row share one stream: it closes only after 300 ms without a line.
    queue_speech(speech, "ten chars!", false);
    queue_speech(speech, "ten chars!", false);
    ASSERT_TRUE(eventually([&] { return !devices->streams().empty(); }));
    // Two lines of 100 ms at 48,000 frames a second, on both channels.
    EXPECT_EQ(pull_until(*devices, [&] { return !is_speaking(*speech); }), 2u * 2 * 4800);
    EXPECT_EQ(devices->streams().size(), 1u);
    // Still only the failed line, as played lines are not logged in a normal run with sound.
    EXPECT_EQ(speech_log_copy(*speech).size(), 1u);
    ASSERT_TRUE(eventually([&] { return devices->streams()[0]->dropped; }));

    // A hush empties what the speakers still hold.
    queue_speech(speech, "a line of a good many characters to be cut", true);
    // The hush must come after the line has begun on the new stream, or there would be nothing
    // left in the speakers to empty.
    ASSERT_TRUE(eventually([&] { return devices->streams().size() == 2 && voices.reports_now().size() == 1; }));
    (void)devices->pull(960);
    hush_speech(*speech);
    ASSERT_TRUE(eventually([&] { return voices.reports_now().size() == 2; }));
    EXPECT_TRUE(std::get<SpeechEnded>(voices.reports_now()[1]).cut);
    // The condition holds at once, so one more block is pulled, and it has to be all silence.
    EXPECT_EQ(pull_until(*devices, [] { return true; }), 0u);

    // Warm speakers open with no line, once.
    ASSERT_TRUE(eventually([&] { return devices->streams()[1]->dropped; }));
    warm_speakers(speech);
    ASSERT_TRUE(eventually([&] { return devices->streams().size() == 3; }));
    // The stream is already open, so the second call must not open another. The count is checked
    // again only after the stream has closed.
    warm_speakers(speech);
    EXPECT_TRUE(eventually([&] { return devices->streams()[2]->dropped; }));
    EXPECT_EQ(devices->streams().size(), 3u);
}

// A home whose Kokoro environment's Python is the stand-in.
struct KokoroHome {
    // Both the package folder and the Python program are laid out, since kokoro_paths finds
    // nothing when either is gone.
    KokoroHome() {
        fs::create_directories(venv / "bin");
        fs::create_directories(venv / "lib" / "python3.11" / "site-packages" / "kokoro");
        write_program(venv / "bin" / "python3", read_text(kFakes / "kokoro"));
    }
    void set_scenario(std::string_view scenario) { write_bytes(venv / "bin" / "scenario", scenario); }
    std::vector<std::string> lines_of(std::string_view name) const {
        std::vector<std::string> lines;
        std::istringstream text(read_text(venv / "bin" / std::string(name)));
        for (std::string line; std::getline(text, line);) lines.push_back(line);
        return lines;
    }

    TempDir home;
    fs::path venv = home.path() / std::string(kKokoroVenv);
    // The home folder is taken from this variable, which leads the search for the environment to
    // the test's own folder.
    ScopedEnv profile{"USERPROFILE", home.path().c_str()};
};

// Wraps the switch in a task with a value, so that a test can assert that it ran to its end. True
// does not mean that the helper is ready; for that, tests wait on kokoro_ready.
asio::awaitable<bool> switch_kokoro(Runtime& runtime, std::shared_ptr<Speech> speech, bool on) {
    co_await start_kokoro_helper(runtime, std::move(speech), on);
    co_return true;
}

// Copies the pointer under the lock. The copy keeps the helper alive even if it is switched off
// right after; null means that there is none.
std::shared_ptr<KokoroHelper> kokoro_of(Speech& speech) {
    std::lock_guard guard(speech.kokoro_lock);
    return speech.kokoro;
}

bool kokoro_ready(Speech& speech) {
    auto helper = kokoro_of(speech);
    return helper && kokoro_usable(*helper);
}

TEST(SpeechQueue, the_kokoro_helper_speaks_persona_lines_starts_once_and_starts_again_from_id_1) {
    Voices voices;
    KokoroHome kokoro;
    Runtime runtime;
    auto speech = voices.speech(false, true);
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true)));
    // Switched on a second time on purpose: the single line in "starts" shows that no second
    // process was started.
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true)));
    ASSERT_TRUE(eventually([&] { return kokoro_ready(*speech); }));
    EXPECT_EQ(kokoro.lines_of("starts").size(), 1u);
    EXPECT_TRUE(kokoro.lines_of("starts")[0].ends_with(" 1 1")) << kokoro.lines_of("starts")[0];

    // "hi there" is 320 ms of tone; the persona's quiet tail is cut to 150 ms.
    queue_speech(speech, "hi there", true);
    queue_speech(speech, "not the persona", false);
    auto log = settled_log(*speech, 2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].as_object().at("voice"), "kokoro");
    const auto ms = log[0].as_object().at("ms").to_number<std::uint64_t>();
    // The lower bound leaves 10 ms of play in where the quiet tail is cut.
    EXPECT_GE(ms, 320u + 140);
    EXPECT_LE(ms, 320u + 150);
    EXPECT_EQ(log[1].as_object().at("voice"), json::value(linux_words::kSystemVoiceName));
    const auto& started = std::get<SpeechStarted>(voices.reports_now().at(0));
    // 320 ms for 8 characters are 40 ms each, and "there" begins after 3 of them, at 120 ms. A
    // spread over the words by length, as for a silent line, would put it at 167 ms or later, so
    // these times come with the sound.
    EXPECT_EQ(started.words, (std::vector<std::pair<std::string, std::uint32_t>>{{"hi", 0}, {"there", 120}}));
    // The line that is not the persona's was not sent to the helper.
    EXPECT_EQ(kokoro.lines_of("heard"), (std::vector<std::string>{R"({"id":1,"text":"hi there"})"}));

    // Off stops it; on again starts a new one whose lines count from 1.
    const pid_t first = std::stoi(kokoro.lines_of("starts")[0]);
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, false)));
    EXPECT_FALSE(kokoro_of(*speech));
    EXPECT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true)));
    ASSERT_TRUE(eventually([&] { return kokoro_ready(*speech); }));
    // The notes of both processes are in one file, so the second start makes it two lines.
    EXPECT_EQ(kokoro.lines_of("starts").size(), 2u);
    queue_speech(speech, "again", true);
    log = settled_log(*speech, 3);
    EXPECT_EQ(log.at(2).as_object().at("voice"), "kokoro");
    EXPECT_EQ(kokoro.lines_of("heard").back(), R"({"id":1,"text":"again"})");
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, false)));
    runtime.stop();
}

TEST(SpeechQueue, the_system_voice_speaks_a_persona_line_that_kokoro_cannot) {
    for (const char* scenario : {"mute", "late", "rate0", "empty", "crash", "error", "slow"}) {
        Voices voices;
        KokoroHome kokoro;
        kokoro.set_scenario(scenario);
        Runtime runtime;
        auto limits = test_limits();
        // Keeps the wait short for a helper that is ready but does not give its sound in time.
        limits.kokoro_wait = 300ms;
        auto speech = voices.speech(false, true, limits);
        ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true))) << scenario;
        const std::string_view name(scenario);
        if (name == "error") {
            // The helper object stays in place after its process has ended, so a helper that is
            // present is not always usable.
            ASSERT_TRUE(eventually([&] { return kokoro_of(*speech)->child->gone(); })) << scenario;
        } else if (name != "slow") {
            ASSERT_TRUE(eventually([&] { return kokoro_ready(*speech); })) << scenario;
        }
        queue_speech(speech, "hello", true);
        auto log = settled_log(*speech, 1);
        ASSERT_EQ(log.size(), 1u) << scenario;
        EXPECT_EQ(log[0].as_object().at("voice"), json::value(linux_words::kSystemVoiceName)) << scenario;
        // Whole-number division makes this 49, not 50: 22,050 × 50 / 1,000 gives 1,102 samples,
        // and 1,102 × 1,000 / 22,050 gives 49.
        EXPECT_EQ(log[0].as_object().at("ms"), 22050 * 50 / 1000 * 1000 / 22050) << scenario;
        // A helper that was not usable was never asked.
        EXPECT_EQ(kokoro.lines_of("heard").size(), name == "error" || name == "slow" ? 0u : 1u) << scenario;
        ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, false)));
        runtime.stop();
    }
}

TEST(SpeechQueue, without_a_kokoro_environment_nothing_starts) {
    Voices voices;
    KokoroHome kokoro;
    Runtime runtime;
    auto speech = voices.speech(false, true);
    fs::remove_all(kokoro.venv / "lib");
    EXPECT_FALSE(kokoro_paths());
    // Switching on without an environment still runs to its end; it just leaves no helper behind.
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true)));
    EXPECT_FALSE(kokoro_of(*speech));
    // Another Python version than the one removed shows that the search is not tied to one folder
    // name.
    fs::create_directories(kokoro.venv / "lib" / "python3.12" / "site-packages" / "kokoro");
    EXPECT_EQ(kokoro_paths(), kokoro.venv / "bin" / "python3");
    // Now the package is there and the program is not, which must count as no environment too.
    fs::remove(kokoro.venv / "bin" / "python3");
    EXPECT_FALSE(kokoro_paths());
    EXPECT_TRUE(kokoro.lines_of("starts").empty());
    runtime.stop();
}

// A mono 16-bit WAV file of `count` samples of level 1000, stating `rate`.
std::string steady_wav(std::uint32_t rate, std::size_t count) {
    std::string bytes;
    // Writes the lowest byte first, as WAV wants its numbers: 1000 in two bytes becomes E8 03.
    const auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    bytes += "RIFF";
    // The size stated here leaves out the first 8 bytes of the file. For 800 samples it is 36 +
    // 1,600 = 1,636, and the whole file has 1,644 bytes.
    put(static_cast<std::uint32_t>(36 + count * 2), 4);
    bytes += "WAVEfmt ";
    // In turn: the length of this block, 1 for plain PCM, one channel, the rate, the bytes per
    // second, the bytes per frame and the bits per sample.
    put(16, 4), put(1, 2), put(1, 2), put(rate, 4), put(rate * 2, 4), put(2, 2), put(16, 2);
    bytes += "data";
    put(static_cast<std::uint32_t>(count * 2), 4);
    for (std::size_t i = 0; i < count; ++i) put(1000, 2);
    return bytes;
}

TEST(SpeechQueue, a_sound_at_a_rate_no_card_plays_or_too_long_is_refused_and_the_next_line_still_sounds) {
    // The speakers play 48,000 frames a second; "hello" of the system voice
    // stand-in is 1,102 samples at 22,050, which is 2,398 there.
    constexpr std::size_t kHello = 2398;
    const std::string wrong_rate = "The sound's rate of {} Hz is not one that sound cards play";
    const auto rate_text = [&](std::string_view rate) {
        std::string text = wrong_rate;
        return text.replace(text.find("{}"), 2, rate);
    };
    const std::string too_long = "The sound is longer than 5 minutes, so it was not played";
    struct Case {
        const char* name;
        bool kokoro;           // a persona line the Kokoro voice makes; else the system voice's file
        std::string scenario;  // the system voice's, when it makes the sound
        // 64 bits wide, because one row states a rate that does not fit in 32.
        std::uint64_t rate;
        std::size_t samples;
        std::string error;     // the line's failure; none when it sounds
        // On the mono speakers used here one frame is one sample. 800 samples at 8,000 Hz and
        // 19,200 at 192,000 Hz are both 100 ms, hence 4,800.
        std::size_t sounding;  // samples the speakers play
    };
    const Case cases[] = {
        {"a file at 1 Hz", false, "given", 1, 2, rate_text("1"), 0},
        {"a file at 0 Hz", false, "given", 0, 800, rate_text("0"), 0},
        {"a file just below the lowest rate", false, "given", 7999, 800, rate_text("7999"), 0},
        {"a file at the lowest rate", false, "given", 8000, 800, "", 4800},
        {"a file at the highest rate", false, "given", 192000, 19200, "", 4800},
        {"a file just above the highest rate", false, "given", 192001, 800, rate_text("192001"), 0},
        {"a file of five minutes and a sample", false, "given", 8000, 5 * 60 * 8000 + 1, too_long, 0},
        {"a FIFO for a file", false, "fifo", 0, 0, "The sound file is not a plain file, so it was not read", 0},
        {"a link to an endless file", false, "link", 0, 0, "The sound file is not a plain file, so it was not read", 0},
        {"a file of 65 MB", false, "sparse", 0, 0, "The sound file is over 64 MB, so it was not played", 0},
        // A sound Kokoro cannot give is made by the system voice.
        {"Kokoro at 1 Hz", true, "speak", 1, 24000, "", kHello},
        {"Kokoro at 4,294,967,297 Hz, which is 1 in 32 bits", true, "speak", 4'294'967'297, 24000, "", kHello},
        {"Kokoro over five minutes", true, "speak", 24000, 5 * 60 * 24000 + 1, "", kHello},
        {"Kokoro at the lowest rate", true, "speak", 8000, 800, "", 4800},
    };
    // One Speech and one helper serve all the rows, so each row also shows that the failure before
    // it did not stop the queue. The last row gives 4,800 and not kHello, which shows that Kokoro
    // itself still speaks after three refused sounds.
    Voices voices;
    KokoroHome kokoro;
    kokoro.set_scenario("given");
    auto devices = std::make_shared<testing::FakeAudioDevices>();
    devices->set_default_output(
        devices->add({.input = false, .output = true, .output_config = StreamConfig{1, 48000, SampleFormat::F32}}));
    testing::AudioDevicesScope scope(devices);
    Runtime runtime;
    auto speech = voices.speech(false, false);
    speech->open_output = [] { return open_speakers(); };
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, true)));
    ASSERT_TRUE(eventually([&] { return kokoro_ready(*speech); }));

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        voices.set_espeak(c.scenario);
        // Written before the line is queued, because the helper already runs and has to find the
        // new sound when it is asked.
        if (c.kokoro) write_bytes(kokoro.venv / "bin" / "sound", std::to_string(c.rate) + " " + std::to_string(c.samples));
        else if (c.scenario == "given") write_bytes(voices.bin / "sound.wav", steady_wav(static_cast<std::uint32_t>(c.rate), c.samples));
        const std::size_t logged = speech_log_copy(*speech).size();
        queue_speech(speech, "hello", c.kokoro);
        // The pulling goes on until the queue is done, so the count covers the whole line, and a
        // refused sound must not leave a single sample.
        EXPECT_EQ(pull_until(*devices, [&] { return !is_speaking(*speech); }), c.sounding);
        const auto log = speech_log_copy(*speech);
        if (c.error.empty()) {
            // A Kokoro sound that is refused is no failure of the line: the system voice takes
            // over and nothing is logged.
            EXPECT_EQ(log.size(), logged) << write_json(log);
        } else {
            ASSERT_EQ(log.size(), logged + 1);
            EXPECT_EQ(log.back().as_object().at("error"), json::value(c.error));
        }
    }
    // The refused files are cleared away too, the FIFO and the link included.
    EXPECT_TRUE(voices.sound_files().empty());
    ASSERT_TRUE(testing::run_task(runtime, switch_kokoro(runtime, speech, false)));
    runtime.stop();
}

}  // namespace
}  // namespace qv
