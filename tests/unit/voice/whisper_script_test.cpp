// The helper script itself, run by a real Python whose `whisper` and `torch`
// are the stand-ins of tests/fixtures/whisper-venv: pocketsphinx hears
// espeak-ng's sentences, and each look the script asks for is logged.
#include "voice/whisper_helper.h"

#include "support/run_task.h"
#include "support/temp_dir.h"
#include "voice/whisper_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qv {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::LineRecorder;
using testing::ScopedEnv;
using testing::TempDir;

// Each text is what is spoken, the key to its sound and the answer a test expects, so it has to be
// written as the recogniser gives it back: small letters and no punctuation.
constexpr const char* kFirst = "open the settings page";
constexpr const char* kSecond = "please read the last message";
constexpr const char* kThird = "stop the music now";
constexpr const char* kFourth = "the quick brown fox jumps over the lazy dog";
constexpr const char* kFifth = "send it to the team";

// The environment with the stand-ins and the spoken sentences, made once for
// the whole run and removed at its end.
struct ScriptVenv {
    ScriptVenv() {
        const std::string make = testing::kWhisperVenvMaker.string() + " '" + (folder.path() / "env").string() +
                                 "' '" + (folder.path() / "home").string() + "'";
        // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
        // constructor. The command is shown on failure so that it can be run by hand.
        EXPECT_EQ(std::system(make.c_str()), 0) << make;
        for (const char* sentence : {kFirst, kSecond, kThird, kFourth, kFifth})
            spoken[sentence] = testing::spoken_sentence(folder.path(), sentence);
    }
    TempDir folder;
    std::map<std::string, std::vector<std::int16_t>> spoken;
};

// Built by the first test that asks and then shared, so the slow work is done once per run and a
// failure in it shows up in that first test. It is const because every later test relies on the
// same sounds.
const ScriptVenv& script_venv() {
    static const ScriptVenv venv;
    return venv;
}

// A helper running the real script in a home of its own.
class RealScript {
public:
    // None leaves the model file out, so the script starts but its load fails.
    enum class Model { Small, None };

    // PATH holds nothing but the made environment and fixed_pythons is empty, so no other
    // interpreter on the machine can be chosen.
    explicit RealScript(Model model = Model::Small) :
        m_path("PATH", (script_venv().folder.path() / "env/bin").string().c_str()) {
        // The file has to be in the home before the start, as the script looks for its model while
        // it loads.
        if (model == Model::Small) testing::write_bytes(m_home.path() / ".cache/whisper/base.pt", "stand-in model\n");
        voice = std::make_shared<Voice>(m_runtime, WhisperLimits{.answer_wait = 60s, .fixed_pythons = {}});
        voice->typing_sink->sink = typed.sink();
        auto started = testing::run_task(m_runtime, start_whisper_helper(*voice), 60s);
        // The test keeps its own handle, so it can send lines and still ask gone() after the
        // helper has ended.
        if (started && *started) helper = **started;
        EXPECT_TRUE(helper);
        // Without a model no ready line ever comes, and waiting for it would only use up the 60 s
        // and fail.
        if (model == Model::Small) {
            EXPECT_TRUE(typed.wait_for(R"({"ready":true,"card":false})", 60s)) << ::testing::PrintToString(typed.lines());
        }
    }
    // The test's handle goes first, then the helper is stopped while the runtime still runs, and
    // the runtime ends last.
    ~RealScript() {
        helper.reset();
        stop_whisper_helper(*voice);
        m_runtime.stop();
    }

    // An unknown sentence makes at() throw, where operator[] would not even compile on the const
    // map.
    static const std::vector<std::int16_t>& spoken(const char* sentence) { return script_venv().spoken.at(sentence); }

    // The turn's sound in chunks of a quarter second, as a page sends it.
    void send_audio(const std::vector<std::int16_t>& sound) {
        // The last chunk is whatever remains: 9,000 samples go out as 4,000, 4,000 and 1,000. An
        // empty sound sends nothing.
        for (std::size_t at = 0; at < sound.size(); at += 4000) {
            std::vector<std::int16_t> chunk(sound.begin() + at, sound.begin() + std::min(sound.size(), at + 4000));
            send_line(helper, json::object{{"audio", testing::pcm_text(chunk)}});
        }
    }
    // The finished line of that turn, waited for.
    std::string finished(std::uint64_t turn) {
        // The comma ends the number, so turn 1 does not match a line of turn 10.
        const std::string start = R"({"turn":)" + std::to_string(turn) + ",";
        auto found = typed.wait_for_match(
            [&](const std::string& line) { return line.starts_with(start) && line.find("\"finished\"") != line.npos; },
            60s);
        // A turn that never finishes gives this text instead, so the caller's comparison fails and
        // shows it.
        return found.value_or("<none>");
    }
    // The looks the stand-in was asked for, in order.
    std::vector<json::object> looks() const {
        std::vector<json::object> found;
        const std::string text = testing::read_text(m_home.path() / ".cache/whisper/looks.jsonl");
        for (std::size_t at = 0; at < text.size();) {
            // With no newline left, end is npos: substr then takes the rest of the text, and `at`
            // moves to its end to stop the loop.
            auto end = text.find('\n', at);
            // The script may be writing while a test polls this file, so a last line that is only
            // half there fails to parse and is left out until the next read.
            if (auto value = parse_json(text.substr(at, end - at)); value && value->is_object())
                found.push_back(value->get_object());
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return found;
    }
    // A look is known only by its length, so this tells sounds apart only while their sample
    // counts differ.
    bool looked_at(std::size_t samples) const {
        for (const auto& look : looks())
            if (look.at("samples").to_number<std::size_t>() == samples) return true;
        return false;
    }

    static std::vector<std::int16_t> joined(std::initializer_list<std::vector<std::int16_t>> parts) {
        std::vector<std::int16_t> sound;
        for (const auto& part : parts) sound.insert(sound.end(), part.begin(), part.end());
        return sound;
    }

    // The home comes before the variable that names it, and all the variables before the runtime,
    // so whatever the runtime starts sees this environment.
    TempDir m_home;
    ScopedEnv m_home_env{"HOME", m_home.path().c_str()};
    ScopedEnv m_runtime_env{"XDG_RUNTIME_DIR", nullptr};
    ScopedEnv m_path;
    Runtime m_runtime;
    std::shared_ptr<Voice> voice;
    WhisperHelper helper;
    LineRecorder typed;
};

TEST(WhisperHelper, the_real_script_spoken_sentences_are_heard_word_for_word_in_a_turn_and_as_a_piece) {
    RealScript script;
    // The number sent with "clear" names the turn, and the script's lines about it carry the same
    // number.
    send_line(script.helper, json::object{{"clear", 1}});
    script.send_audio(RealScript::joined({RealScript::spoken(kFirst), testing::silence(1.0)}));
    // The words so far come while the user still talks.
    EXPECT_TRUE(script.typed.wait_for_match([](const std::string& line) {
        return line.starts_with(R"({"turn":1,"done":)") && line.find("open the settings page") != line.npos;
    }));
    // Sent only once the first sentence was seen in a line, which proves that those words came
    // before the turn had ended.
    script.send_audio(RealScript::spoken(kSecond));
    send_line(script.helper, json::object{{"end", true}});
    EXPECT_EQ(script.finished(1),
              R"({"turn":1,"done":"open the settings page please read the last message","live":"","finished":true})");

    // The piece goes to the helper that has just finished a turn, so words carried over from the
    // turn would show in its text.
    auto piece = testing::run_task(script.m_runtime, whisper_transcribe_segment(*script.voice, RealScript::spoken(kThird), false), 60s);
    ASSERT_TRUE(piece && *piece) << (piece ? piece->error() : "");
    EXPECT_EQ((*piece)->text, kThird);
    // Pieces of voice mode never get a prompt; every look is in English, in full-size floats.
    for (const auto& look : script.looks()) {
        EXPECT_EQ(write_json(look.at("language")), "\"en\"");
        EXPECT_EQ(write_json(look.at("fp16")), "false");
    }
    // The piece was the last thing asked for, so the last look is its own. The looks of the turn
    // are not checked for a prompt.
    EXPECT_EQ(write_json(script.looks().back().at("prompt")), "null");
}

// Turns one after another on one helper: what each sends, and its finished line.
TEST(WhisperHelper, the_real_script_odd_turns_end_as_they_should_and_bad_lines_are_passed_over) {
    // One script serves all the cases, so each turn also shows that the one before left nothing
    // behind.
    RealScript script;
    struct Case {
        const char* name;
        std::function<void()> send;
        std::uint64_t turn;
        const char* done;
    };
    const Case cases[] = {
        {"a zero clear is ignored",
         [&] {
             send_line(script.helper, json::object{{"clear", 5}});
             script.send_audio(RealScript::spoken(kFirst));
             // It comes after the sound and before the end on purpose: had it begun a turn, the
             // sentence would be lost or the finished line would not carry the number 5.
             send_line(script.helper, json::object{{"clear", 0}});
             send_line(script.helper, json::object{{"end", true}});
         },
         5, kFirst},
        {"an end with no sound",
         [&] {
             send_line(script.helper, json::object{{"clear", 6}});
             send_line(script.helper, json::object{{"end", true}});
         },
         6, ""},
        {"lines that are not JSON objects and chunks that are not whole samples",
         [&] {
             // The first two bad lines below go through the helper's own send_line, as the free
             // function is given JSON objects here and neither line is one.
             send_line(script.helper, json::object{{"clear", 7}});
             (void)script.helper->send_line("not json");
             (void)script.helper->send_line("[1, 2]");
             // None of these may add to the turn's sound or stop the script, so the sentence sent
             // after them has to come back alone.
             send_line(script.helper, json::object{{"audio", "abc"}});
             send_line(script.helper, json::object{{"audio", "AAAA"}});
             send_line(script.helper, json::object{{"audio", 5}});
             send_line(script.helper, json::object{{"seg", 40}, {"pcm", "A"}, {"live", false}});
             script.send_audio(RealScript::spoken(kSecond));
             send_line(script.helper, json::object{{"end", true}});
         },
         7, kSecond},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        EXPECT_EQ(script.finished(c.turn), write_json(json::object{{"turn", c.turn}, {"done", c.done}, {"live", ""},
                                                            {"finished", true}}));
    }
    // Right answers are not enough: the script must still be running, and must not have reported
    // the bad lines as errors.
    EXPECT_FALSE(script.helper->gone());
    for (const auto& line : script.typed.lines()) EXPECT_EQ(line.find("error"), std::string::npos) << line;
}

TEST(WhisperHelper, the_real_script_of_two_live_looks_in_one_batch_only_the_newer_is_heard) {
    RealScript script;
    // Every sentence once, long enough to work on while the looks come in.
    std::vector<std::int16_t> busy;
    std::string busy_words;
    for (const char* sentence : {kFourth, kFirst, kFifth, kSecond, kThird}) {
        // joined() builds a new sound from copies, so busy can be both a part of it and the place
        // it is stored. The short silence keeps neighbouring sentences apart.
        busy = RealScript::joined({busy, RealScript::spoken(sentence), testing::silence(0.4)});
        busy_words += busy_words.empty() ? sentence : " " + std::string(sentence);
    }
    // Sent as not live, so it is not passed over for a newer look and its full text is still
    // expected at the end.
    auto first = testing::start_task(script.m_runtime, whisper_transcribe_segment(*script.voice, busy, false));
    // The newer looks come while the script works on the first piece.
    ASSERT_TRUE(eventually([&] { return script.looked_at(busy.size()); }, 60s));
    auto older = testing::start_task(script.m_runtime, whisper_transcribe_segment(*script.voice, RealScript::spoken(kSecond), true));
    // Pieces are numbered from 1 as they are sent, so the older look is number 2. Waiting for its
    // slot fixes the order; otherwise the two tasks could swap places and the wrong one would be
    // skipped.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(script.voice->waiting->lock);
        return script.voice->waiting->slots.contains(2);
    }));
    auto newer = testing::start_task(script.m_runtime, whisper_transcribe_segment(*script.voice, RealScript::spoken(kThird), true));
    auto newer_heard = testing::wait_for(newer, 60s);
    auto older_heard = testing::wait_for(older, 60s);
    auto first_heard = testing::wait_for(first, 60s);
    // For the older look only the outer result is required, since it is meant to end with an
    // error.
    ASSERT_TRUE(first_heard && *first_heard && older_heard && newer_heard && *newer_heard);
    EXPECT_EQ((*first_heard)->text, busy_words);
    EXPECT_EQ(*older_heard ? "<heard>" : older_heard->error(), "skipped");
    EXPECT_EQ((*newer_heard)->text, kThird);
    // The skipped look never reached the model at all, which is more than its answer being thrown
    // away.
    EXPECT_FALSE(script.looked_at(RealScript::spoken(kSecond).size()));
}

// 26 seconds that never pause: half-second swells and lulls, one lull
// softer for a tenth of a second at 21.6 s.
std::vector<std::int16_t> sound_without_a_pause() {
    std::vector<std::int16_t> sound;
    // 26 s at 16,000 samples a second are 416,000 samples, enough to pass 24 s with some to spare.
    for (std::size_t at = 0; at < 26 * 16000; ++at) {
        const double seconds = at / 16000.0;
        const bool swell = std::fmod(seconds, 1.0) < 0.5;
        // 345,600 / 16,000 is 21.6 s and 347,200 / 16,000 is 21.7 s. Both lie in the second half
        // of their second, so the block falls in a lull; the swell is tested first and would win
        // otherwise.
        const bool softest = at >= 345'600 && at < 347'200;
        const double level = swell ? 0.3 : softest ? 0.02 : 0.05;
        // A 200 Hz tone whose peak is about 9,830 in a swell, 1,638 in a lull and 655 in the
        // softest tenth, so even the quietest part is not silence.
        sound.push_back(static_cast<std::int16_t>(level * 32767 * std::sin(2 * M_PI * 200 * seconds)));
    }
    return sound;
}

TEST(WhisperHelper, the_real_script_a_turn_past_24_seconds_without_a_pause_is_cut_in_its_softest_tenth) {
    RealScript script;
    send_line(script.helper, json::object{{"clear", 1}});
    script.send_audio(sound_without_a_pause());
    send_line(script.helper, json::object{{"end", true}});
    (void)script.finished(1);
    // The first piece ends in the middle of the softest block.
    EXPECT_TRUE(script.looked_at(346'400));
    // The whole 416,000 samples must never be looked at in one go, which is what would happen
    // without a cut.
    EXPECT_FALSE(script.looked_at(26 * 16000));
}

TEST(WhisperHelper, the_real_script_seconds_of_near_silence_before_anyone_speaks_are_cut_to_the_last_one) {
    RealScript script;
    std::vector<std::int16_t> hush;
    // A fixed pattern from -20 to 20, beginning -20, -14, so each run hears the same faint noise:
    // not digital silence, yet tiny beside the 32,767 a sample can reach.
    for (std::size_t at = 0; at < 4 * 16000; ++at) hush.push_back(static_cast<std::int16_t>((at * 7919) % 41) - 20);
    send_line(script.helper, json::object{{"clear", 3}});
    send_line(script.helper, json::object{{"audio", testing::pcm_text(hush)}});
    // Speech is sent only after this empty line, so the script has dealt with all four seconds
    // before the sentence arrives.
    ASSERT_TRUE(script.typed.wait_for(R"({"turn":3,"done":"","live":""})", 60s));
    script.send_audio(RealScript::spoken(kFirst));
    send_line(script.helper, json::object{{"end", true}});
    EXPECT_EQ(script.finished(3), R"({"turn":3,"done":"open the settings page","live":"","finished":true})");
    // back() on an empty list would be undefined, so the test ends here if no look was logged.
    ASSERT_FALSE(script.looks().empty());
    // Of the 64,000 samples of hush just 16,000, the last second, are left in front of the
    // sentence.
    EXPECT_EQ(script.looks().back().at("samples").to_number<std::size_t>(), 16000 + RealScript::spoken(kFirst).size());
}

TEST(WhisperHelper, the_real_script_without_a_model_file_says_so_and_ends) {
    RealScript script(RealScript::Model::None);
    // The closed line comes last, so after it the list is complete and can be compared whole: one
    // error, no ready line and one close.
    ASSERT_TRUE(script.typed.wait_for(R"({"closed":true})", 60s));
    EXPECT_EQ(script.typed.lines(),
              (std::vector<std::string>{R"({"error":"RuntimeError: Whisper has no model on this computer"})",
                                        R"({"closed":true})"}));
    EXPECT_TRUE(script.helper->gone());
}

}  // namespace
}  // namespace qv
