// Voice typing through the whole program: the page's microphone is the test's
// own PulseAudio source, the words are made by the real helper script in a
// Python with stand-ins for Whisper, and they land in the real window's box.
#include "support/private_pulse.h"
#include "support/program.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace qv {
namespace {

using testing::PrivatePulse;
using testing::Program;
using testing::TempDir;
using testing::wait_for_page;

const std::filesystem::path kWhisperVenv =
    std::filesystem::path(__FILE__).parent_path() / "../fixtures/whisper-venv/make";
constexpr auto kHearLimit = std::chrono::seconds(30);

using testing::page_until;

std::string page_notes(Program& program) {
    auto notes = program.eval("return [...document.querySelectorAll('.bad')].map((n) => n.textContent).join(' | ')");
    return notes.ok ? write_json(*notes.ok) : notes.error.value_or("");
}

int run(const std::string& command) { return std::system(command.c_str()); }

TEST(VoiceTypingInProgram, words_said_into_the_microphone_go_in_after_the_typed_text) {
    TempDir home, data, sound;
    const auto venv = sound / "venv";
    ASSERT_EQ(run("'" + kWhisperVenv.string() + "' '" + venv.string() + "' '" + home.path().string() + "'"), 0);
    const auto said = sound / "said.wav";
    ASSERT_EQ(run("espeak-ng -w '" + said.string() + "' 'open the settings page'"), 0);
    PrivatePulse pulse(sound / "pulse");
    ASSERT_TRUE(pulse.ready());

    const char* path = std::getenv("PATH");
    Program program(home.path(), data.path(),
                    {{"PULSE_SERVER", pulse.server()},
                     {"PATH", (venv / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(program.connected());
    wait_for_page(program);
    // WebKit opens the microphone only for a page that is seen.
    ASSERT_TRUE(program.show().ok);
    ASSERT_TRUE(page_until(program, "return !!view && !view.mic.hidden", kHearLimit));

    auto pressed = program.eval("view.text.value = 'Please '; view.text.focus(); view.text.setSelectionRange(7, 7);"
                                " view.mic.click(); return 1");
    ASSERT_TRUE(pressed.ok) << pressed.error.value_or("");
    // Listening: the turn is known, the recogniser is ready and a second of
    // the microphone's sound has come through, so the first word is not cut.
    ASSERT_TRUE(page_until(program, "return !!talk && talk.turn > 0 && talk.ready && talk.levels.length >= 10",
                           kHearLimit))
        << page_notes(program);
    ASSERT_TRUE(pulse.play(said));
    ASSERT_TRUE(program.eval("view.mic.click(); return 1").ok);
    ASSERT_TRUE(page_until(program, "return talk === null", kHearLimit)) << page_notes(program);

    auto box = program.eval("return view.text.value");
    ASSERT_TRUE(box.ok) << box.error.value_or("");
    EXPECT_EQ(box.ok->as_string(), "Please open the settings page") << page_notes(program);
}

}  // namespace
}  // namespace qv
