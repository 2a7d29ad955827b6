// Sentences run on a pane's screen at once, over an injected display and
// input backend: what each mode does with them, where the line acts, what
// the recording backend was made to do, the failures a taken sentence
// answers, the scroll that "more" repeats, and the page's command.
#include "screen/spoken_command.h"

#include "pane_fixture.h"

#include "platform/headless/recording_input.h"
#include "platform/input_backend.h"
#include "platform/screen_capture.h"
#include "screen/instant_commands.h"
#include "screen/pane_screen.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

#include <mutex>

namespace qv {
namespace {

using testing::ScopedEnv;

// A display that tells where it lies and never gives pixels.
class FakeDisplay : public CapturePlatform {
public:
    // Held as an expected so a case can put either a display or an error text here. The default is
    // 1280 by 800, whose centre is the 640 400 seen in the expected lines.
    std::expected<DisplayBounds, std::string> bounds = DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 800};
    // Counts the attempts at a picture, failed as they all are, so a test can show that a sentence
    // was run without one.
    int pictures = 0;

    std::optional<std::string> unavailable() override { return std::nullopt; }
    std::expected<ScreenCapture, std::string> capture_screen() override {
        ++pictures;
        return std::unexpected(std::string("no pictures here"));
    }
    std::expected<DisplayBounds, std::string> display_under_pointer() override { return bounds; }
};

// The recording backend with the pointer where the test puts it; it keeps
// what every backend it opened was made to do.
class FakeHands : public InputPlatform {
public:
    // Copied into a backend when it is opened, so it has to be set before the sentence runs. Empty
    // means that the backend reports no pointer position.
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
    // When set, open() fails with this text and no backend is made.
    std::optional<std::string> open_error;
    // Shared with every backend opened here, because a backend writes into it only as it is
    // destroyed. Tests clear the vector rather than replace it.
    std::shared_ptr<std::vector<std::string>> done = std::make_shared<std::vector<std::string>>();

    class Hands : public RecordingInput {
    public:
        Hands(std::optional<std::pair<std::int32_t, std::int32_t>> pointer,
              std::shared_ptr<std::vector<std::string>> done) :
            m_pointer(pointer), m_done(std::move(done)) {}
        // The recorded lines reach the shared list only here, so they can be read once the run has
        // let go of its backend. The base class is still whole while this body runs, which keeps
        // lines() usable.
        ~Hands() override { m_done->insert(m_done->end(), lines().begin(), lines().end()); }
        // Global screen points, not points of one display; the cases rely on the code under test
        // to convert them.
        std::optional<std::pair<std::int32_t, std::int32_t>> cursor_position() override { return m_pointer; }

    private:
        std::optional<std::pair<std::int32_t, std::int32_t>> m_pointer;
        std::shared_ptr<std::vector<std::string>> m_done;
    };

    std::optional<std::string> unavailable() override { return std::nullopt; }
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck) override {
        if (open_error) return std::unexpected(*open_error);
        return std::make_unique<Hands>(pointer, done);
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override { return KeyboardMouse{}; }
};

class ScreenSpoken : public testing::PaneTableTest<FakeDisplay, FakeHands> {};

// Drive and DriveOk differ only in the pane's OK, which is kept apart from the mode and decides
// whether a sentence may act.
enum class Switch { Off, Dry, Guide, Drive, DriveOk };

// Brings a pane into the given state through the same setters for each test. Off makes no call and
// leaves the pane as it was created.
void set_switch(const std::string& pane, Switch state) {
    switch (state) {
    case Switch::Off: break;
    case Switch::Dry: (void)set_pane_screen(pane, true, ScreenMode::DryRun); break;
    case Switch::Guide: (void)set_pane_screen(pane, true, ScreenMode::Guide); break;
    case Switch::Drive: (void)set_pane_screen(pane, true, ScreenMode::Drive); break;
    case Switch::DriveOk:
        (void)set_pane_screen(pane, true, ScreenMode::Drive);
        (void)set_pane_drive_ok(pane, true);
        break;
    }
}

// The whole answer for a sentence that is passed on: it has no mode, line or error.
const std::string kNotTaken = R"({"matched":false,"sendToChat":true})";
// Ends inside the opened report string. A case adds the report's own line and then kLookAgain,
// which closes the quote. These are raw strings, so the \n in them is the two-character JSON
// escape and not a line feed.
const std::string kDriveDone = R"("ran":true,"report":")";
const std::string kLookAgain = R"(Look at the screen again before the next step.\n")";
// Its origin is 0,0, so global points and points of the display are the same here; only
// kRightDisplay can show that the two are converted.
const DisplayBounds kMainDisplay{.x = 0, .y = 0, .w = 1280, .h = 800};
// Right of the main one.
const DisplayBounds kRightDisplay{.x = 1280, .y = 0, .w = 1280, .h = 900};

// Runs each sentence in a pane of its own and compares both the answer and the backend's record,
// so a line that is only told can't pass for one that was carried out.
TEST_F(ScreenSpoken, each_mode_takes_or_passes_on_a_sentence_and_the_line_acts_where_it_should) {
    using Point = std::optional<std::pair<std::int32_t, std::int32_t>>;
    struct Case {
        const char* sentence;
        Switch state;
        std::string answer;
        // Empty means that nothing may reach the backend, which is the rule for dry runs,
        // passed-on sentences and errors.
        std::vector<std::string> done = {};  // what the backend was made to do
        DisplayBounds bounds = kMainDisplay;
        // Compared with the bounds of the same case: a point outside them counts as no pointer.
        Point pointer = std::nullopt;  // global screen points
    };
    // The line holds display points and the backend gets global ones: on the right display the
    // pointer at 1380 50 gives 100 50 in the line, since 1380 - 1280 = 100, and the move goes back
    // to 1380 50. Its centre, 640 450, is 1920 450 globally. A page is 85 percent of the display's
    // height, 765 of 900, while a plain scroll is 360 on both displays. The backend counts in
    // steps of 120, so 360 arrives as 3.
    const Case cases[] = {
        // Dry run tells the line, at the display's centre: the pointer is not read.
        {"scroll down", Switch::Dry, R"({"matched":true,"mode":"dry","line":"scroll 640 400 0 360"})", {}, kMainDisplay, Point{{10, 10}}},
        {"page down", Switch::Dry, R"({"matched":true,"mode":"dry","line":"scroll 640 450 0 765"})", {}, kRightDisplay},
        {"undo that", Switch::Dry, R"({"matched":true,"mode":"dry","line":"press control+z"})"},
        {"open example.org", Switch::Dry, R"({"matched":true,"mode":"dry","line":"open \"https://example.org\""})"},
        {"click", Switch::Dry, R"({"matched":true,"error":")" + std::string(kPointFirstText) + R"("})"},
        // An unknown sentence, Guide and Drive before its OK pass it on.
        {"what is on my screen", Switch::Dry, kNotTaken},
        {"scroll down", Switch::Guide, kNotTaken},
        {"scroll down", Switch::Drive, kNotTaken, {}, kMainDisplay, Point{{10, 10}}},
        // Lines the gate would ask about are for the model and its cards.
        {"press control+q", Switch::DriveOk, kNotTaken, {}, kMainDisplay, Point{{10, 10}}},
        // Drive acts at the pointer, in points of the display under it.
        {"scroll down", Switch::DriveOk,
         R"({"matched":true,"mode":"drive","line":"scroll 100 50 0 360",)" + kDriveDone +
             R"(scroll 100 50 0 360  ->  done\n)" + kLookAgain + "}",
         {"move 1380 50", "scroll 0 3"}, kRightDisplay, Point{{1380, 50}}},
        {"right click", Switch::DriveOk,
         R"({"matched":true,"mode":"drive","line":"click 100 50 right \"where you point\"",)" + kDriveDone +
             R"(click 100 50 right \"where you point\"  ->  done\n)" + kLookAgain + "}",
         {"move 1380 50", "click right x1"}, kRightDisplay, Point{{1380, 50}}},
        {"zoom in", Switch::DriveOk,
         R"({"matched":true,"mode":"drive","line":"press control+=",)" + kDriveDone +
             R"(press control+=  ->  done\n)" + kLookAgain + "}",
         {"key control down", "key = down", "key = up", "key control up"}},
        // A pointer on another display is no pointer: the centre, and no click.
        {"scroll up", Switch::DriveOk,
         R"({"matched":true,"mode":"drive","line":"scroll 640 450 0 -360",)" + kDriveDone +
             R"(scroll 640 450 0 -360  ->  done\n)" + kLookAgain + "}",
         {"move 1920 450", "scroll 0 -3"}, kRightDisplay, Point{{20, 50}}},
        {"double click", Switch::DriveOk, R"({"matched":true,"error":")" + std::string(kPointFirstText) + R"("})", {},
         kRightDisplay, Point{{20, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        // The state is part of the name because "scroll down" comes back under several states, and
        // each case needs a pane that no earlier one has switched.
        const std::string p = pane(std::string(c.sentence) + " " + std::to_string(int(c.state)));
        set_switch(p, c.state);
        capture->bounds = c.bounds;
        input->pointer = c.pointer;
        // Drops what the backends of earlier cases left in the shared list, so the comparison
        // below sees this case alone.
        input->done->clear();
        // Compared as text, so the order of the keys in the answer is held fixed as well as their
        // values.
        EXPECT_EQ(write_json(run_spoken_screen_command(p, c.sentence)), c.answer);
        // Read after the run has returned, because the record is filled in by the backend's
        // destructor.
        EXPECT_EQ(*input->done, c.done);
        // The switch stays on.
        EXPECT_TRUE(pane_screen_on(p));
    }
    // Checked once for the whole table: no case, in any mode, asked for a picture.
    EXPECT_EQ(capture->pictures, 0);
}

// A sentence that is recognised but can't run is still matched: it answers with an error and is
// not sent on to the chat.
TEST_F(ScreenSpoken, a_taken_sentence_that_cannot_run_answers_why) {
    struct Case {
        const char* name;
        const char* sentence;
        Switch state;
        std::string error;
        // Makes the sentence run inside a test run, which is refused in Dry run as well as in
        // Drive.
        bool test_run = false;
        // Either a display or the error that the platform gives in its place.
        std::expected<DisplayBounds, std::string> bounds = DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 800};
        std::optional<std::string> open_error = std::nullopt;
    };
    // A display error is answered word for word, while the backend's "XTEST is missing" comes back
    // behind a sentence saying what can't be used. A display with a width of 0 counts as no
    // picture, although its height is valid.
    const Case cases[] = {
        {"a test run", "scroll down", Switch::Dry, std::string(kScreenOffInTests), true},
        {"a test run in Drive", "scroll down", Switch::DriveOk, std::string(kScreenOffInTests), true},
        {"no display", "scroll down", Switch::Dry, "There is no X display here: Pemmo needs an X11 session.", false,
         std::unexpected(std::string("There is no X display here: Pemmo needs an X11 session."))},
        {"an empty display", "scroll down", Switch::Dry, std::string(kNoScreenPictureText), false,
         DisplayBounds{.x = 0, .y = 0, .w = 0, .h = 800}},
        {"a program file", "open notes.exe", Switch::Dry, "open takes the app's name without .exe or another ending"},
        {"no mouse and keyboard", "scroll down", Switch::DriveOk,
         "Quorvane cannot use the mouse and keyboard here: XTEST is missing", false,
         DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 800}, "XTEST is missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = pane(c.name);
        set_switch(p, c.state);
        // Opened after the switch is set and closed at the end of each round, so it covers the
        // sentence but neither the setup nor the next case.
        testing::TestRunScope hidden(c.test_run);
        capture->bounds = c.bounds;
        // Assigned in every round, so an empty value also removes the error of an earlier case.
        input->open_error = c.open_error;
        // The expected text goes through the same writer, so any escaping in the message is the
        // same on both sides.
        EXPECT_EQ(write_json(run_spoken_screen_command(p, c.sentence)),
                  write_json(json::object{{"matched", true}, {"error", c.error}}));
        // The list is not cleared between these cases, so one stray action would fail every later
        // round too.
        EXPECT_TRUE(input->done->empty());
    }
}

// The pane is off but has Drive stored as its mode. Being switched on by a sentence must not bring
// that mode back, and it happens even for a sentence that is no command.
TEST_F(ScreenSpoken, a_sentence_to_a_pane_that_is_off_switches_it_on_in_dry_run) {
    for (const char* sentence : {"scroll down", "tell me a joke"}) {
        const std::string p = pane(sentence);
        (void)set_pane_screen(p, false, ScreenMode::Drive);
        (void)run_spoken_screen_command(p, sentence);
        EXPECT_TRUE(pane_screen_on(p)) << sentence;
        EXPECT_EQ(pane_screen_mode(p), ScreenMode::DryRun) << sentence;
    }
}

// All steps share one pane, and their order matters: each scroll replaces the remembered one that
// the next step starts from.
TEST_F(ScreenSpoken, more_repeats_the_last_scroll_only_while_it_is_recent) {
    const std::string p = pane("p");
    set_switch(p, Switch::Dry);
    // Gives the line alone when there is one, else the whole answer, so a passed-on sentence can
    // be compared with kNotTaken.
    auto line_of = [&](const char* sentence) {
        const json::value answer = run_spoken_screen_command(p, sentence);
        const auto* line = answer.as_object().if_contains("line");
        return line ? std::string(line->as_string()) : write_json(answer);
    };
    // A scroll in Dry run is remembered as one that ran.
    EXPECT_EQ(line_of("scroll up"), "scroll 640 400 0 -360");
    // The direction is repeated too: the remembered amount is negative, so "more" goes up again.
    EXPECT_EQ(line_of("more"), "scroll 640 400 0 -360");
    // Half of the remembered scroll, which is then remembered itself: 360, 180, 90, 45.
    EXPECT_EQ(line_of("a little more"), "scroll 640 400 0 -180");
    EXPECT_EQ(line_of("a little more"), "scroll 640 400 0 -90");
    EXPECT_EQ(line_of("a little more"), "scroll 640 400 0 -45");
    // Half of 45 would be about 22, but the amount does not go below 40. The sign is kept.
    EXPECT_EQ(line_of("a little more"), "scroll 640 400 0 -40");
    // Other lines leave it alone.
    EXPECT_EQ(line_of("zoom out"), "press control+-");
    // The key press in between did not replace the remembered scroll, so the last amount of 40 is
    // repeated.
    EXPECT_EQ(line_of("again"), "scroll 640 400 0 -40");
    // Too old: "more" is passed on, "another page" scrolls a page down.
    set_pane_last_scroll(p, std::chrono::steady_clock::now() - std::chrono::seconds(16), 0, -40);
    // The remembered scroll was set 16 seconds back, which is already past the time for which
    // "more" holds.
    EXPECT_EQ(line_of("more"), kNotTaken);
    // A full page, 85 percent of 800, and downwards although the remembered scroll went up:
    // nothing is taken from the old one.
    EXPECT_EQ(line_of("another page"), "scroll 640 400 0 680");
}

// Goes through the command by name, with JSON arguments, to show that the page gets the same
// object as a direct call.
TEST_F(ScreenSpoken, the_page_command_answers_the_sentences_value_unchanged) {
    testing::AppFixture fixture;
    const std::string p = pane("p");
    set_switch(p, Switch::Dry);
    EXPECT_EQ(fixture.answer_text("screen_spoken", json::object{{"pane", p}, {"text", "scroll down"}}),
              R"({"matched":true,"mode":"dry","line":"scroll 640 400 0 360"})");
    // A passed-on sentence is an ordinary answer to the page, not a command error.
    EXPECT_EQ(fixture.answer_text("screen_spoken", json::object{{"pane", p}, {"text", "hello"}}), kNotTaken);
    // Missing or wrongly typed arguments do fail as command errors, and the message names the
    // argument at fault.
    EXPECT_EQ(fixture.error_of("screen_spoken", json::object{{"pane", p}}),
              "invalid args `text` for command `screen_spoken`: command screen_spoken missing required key text");
    // A number is not turned into a pane name; the type has to be right.
    EXPECT_EQ(fixture.error_of("screen_spoken", json::object{{"pane", 1}, {"text", "scroll down"}}),
              "invalid args `pane` for command `screen_spoken`: invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace qv
