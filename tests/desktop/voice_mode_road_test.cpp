// Voice mode through the whole program: sound fed in place of the microphone
// is heard by the listen loop, the real helper script in a Python with
// stand-ins for Whisper writes the words, and the page sends them, answers
// the agent's change card by a spoken yes and stops an answer by a spoken stop.
#include "support/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::Program;
using testing::TempDir;
using testing::wait_for_page;

const fs::path kWhisperVenv = fs::path(__FILE__).parent_path() / "../fixtures/whisper-venv/make";
constexpr auto kHearLimit = std::chrono::seconds(40);

int run(const std::string& command) { return std::system(command.c_str()); }

std::string read_file(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The stand-in hears only the sentences its list holds; this road's own.
bool hear_only(const fs::path& venv, const std::string& sentences) {
    for (const auto& entry : fs::recursive_directory_iterator(venv / "lib")) {
        if (entry.path().filename() == "sentences.txt" && entry.path().parent_path().filename() == "whisper") {
            std::ofstream(entry.path()) << sentences;
            return true;
        }
    }
    return false;
}

// The page's waits here allow for a sentence heard through Whisper.
bool page_shows(Program& program, const std::string& body) { return testing::page_until(program, body, kHearLimit); }

// What the page shows and what the program said, for a failure's message.
std::string seen(Program& program) {
    auto notes = program.eval("return [...document.querySelectorAll('.bad, .cnote')].map((n) => n.textContent)"
                              ".concat(paneOf(view.chat).messages.map((m) => m.role + ': ' + (m.text || m.error || '')))"
                              ".join(' | ')");
    auto spoken = program.call("voice_test_log");
    return (notes.ok ? write_json(*notes.ok) : notes.error.value_or("")) + "\nspoken: " +
           (spoken.ok ? write_json(*spoken.ok) : spoken.error.value_or(""));
}

// Plays a WAV file into the listen loop once the program is quiet, so the loop hears it.
void feed(Program& program, const fs::path& wav) {
    auto deadline = std::chrono::steady_clock::now() + kHearLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto speaking = program.call("voice_speaking");
        if (speaking.ok && *speaking.ok == json::value(false)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The loop stays deaf a little after the last line.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto fed = program.call("voice_test_feed", json::object{{"path", wav.string()}, {"gain", 1.0}});
    ASSERT_TRUE(fed.ok) << fed.error.value_or("");
}

bool said(Program& program, std::string_view words) {
    auto log = program.call("voice_test_log");
    if (!log.ok || !log.ok->is_object()) return false;
    const auto* spoken = log.ok->as_object().if_contains("spoken");
    if (!spoken || !spoken->is_array()) return false;
    for (const auto& line : spoken->as_array()) {
        const auto* text = line.is_object() ? line.as_object().if_contains("text") : nullptr;
        if (text && text->is_string() && text->as_string() == words) return true;
    }
    return false;
}

bool said_within(Program& program, std::string_view words) {
    auto deadline = std::chrono::steady_clock::now() + kHearLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (said(program, words)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(VoiceModeInProgram, a_spoken_sentence_is_sent_a_spoken_yes_allows_the_change_and_stop_ends_the_next_answer) {
    TempDir home, data, sound;
    const auto venv = sound / "venv";
    ASSERT_EQ(run("'" + kWhisperVenv.string() + "' '" + venv.string() + "' '" + home.path().string() + "'"), 0);
    ASSERT_TRUE(hear_only(venv, "please fix the test\nyes\nstop\n"));
    for (const auto* words : {"please fix the test", "yes", "stop"}) {
        const auto wav = sound / (std::string(words) + ".wav");
        ASSERT_EQ(run("espeak-ng -w '" + wav.string() + "' '" + words + "'"), 0);
    }
    const fs::path folder = home.path() / "site";
    fs::create_directories(folder);
    std::ofstream(folder / "notes.txt") << "old line\n";
    std::ofstream(data.path() / "settings.json") << write_json(json::object{{"folders", json::array{folder.string()}}});

    const char* path = std::getenv("PATH");
    testing::install_fake_claude(home.path());
    Program program(home.path(), data.path(),
                    {{"PATH", (venv / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
                     {"FAKE_CLAUDE_TURN", "edit"},
                     {"FAKE_CLAUDE_EDIT", R"({"path":"notes.txt","old_text":"old","new_text":"new"})"}});
    ASSERT_TRUE(program.connected());
    wait_for_page(program);
    ASSERT_TRUE(page_shows(program, "return typeof all === 'function' && all().length > 0 && !!view.voiceButton"));

    // Voice mode on in a chat of the folder, on Claude.
    auto started = program.eval("view.chat.folder = " + write_json(json::value(folder.string())) +
                                "; paneOf(view.chat).pick = {kind: 'claude', model: 'sonnet', fast: false};"
                                " view.voiceButton.click(); return paneOf(view.chat).id");
    ASSERT_TRUE(started.ok) << started.error.value_or("");
    const std::string pane(started.ok->as_string());
    ASSERT_TRUE(page_shows(program, "return view.voiceButton.classList.contains('on')")) << seen(program);

    feed(program, sound / "please fix the test.wav");
    auto waiting = program.wait_event([](const auto& e) { return testing::change_state_is(e, "waiting"); }, kHearLimit);
    ASSERT_TRUE(waiting) << seen(program);
    EXPECT_EQ(waiting->payload.at("pane").as_string(), pane);
    auto sent = program.eval("return paneOf(view.chat).messages[0].text");
    ASSERT_TRUE(sent.ok);
    EXPECT_EQ(sent.ok->as_string(), "please fix the test");
    ASSERT_TRUE(said_within(program, "Change notes.txt. Allow?")) << seen(program);

    // A yes waits two seconds, in which a stop could still take it back.
    feed(program, sound / "yes.wav");
    ASSERT_TRUE(page_shows(program, "return !!document.querySelector('.cnote.heard')"
                                    " && document.querySelector('.cnote.heard').textContent.startsWith('Heard')"))
        << seen(program);
    EXPECT_EQ(read_file(folder / "notes.txt"), "old line\n") << "written before the two seconds were over";
    auto end = program.wait_event(
        [&](const auto& e) {
            return e.event == "reply" && e.payload.as_object().contains("end") && e.payload.at("pane").as_string() == pane;
        },
        kHearLimit);
    ASSERT_TRUE(end) << seen(program);
    EXPECT_EQ(read_file(folder / "notes.txt"), "new line\n") << seen(program);

    // The next answer hangs after its first words until the spoken stop. The page
    // hears the end after the harness may: a click while it still shows the answer would stop it.
    ASSERT_TRUE(page_shows(program, "return !busy[paneOf(view.chat).id]")) << seen(program);
    auto next = program.eval("view.text.value = 'scenario:stream_then_hang'; view.text.dispatchEvent(new Event('input'));"
                             " view.go.click(); return 1");
    ASSERT_TRUE(next.ok) << next.error.value_or("");
    ASSERT_TRUE(page_shows(program, "return !!busy[paneOf(view.chat).id] && busy[paneOf(view.chat).id].m.text === 'half an answer'"))
        << seen(program);
    feed(program, sound / "stop.wav");
    ASSERT_TRUE(page_shows(program, "const ms = paneOf(view.chat).messages;"
                                    " return !busy[paneOf(view.chat).id] && ms[ms.length - 1].error === 'Stopped'"))
        << seen(program);
    EXPECT_EQ(read_file(folder / "notes.txt"), "new line\n");
}

}  // namespace
}  // namespace qv
