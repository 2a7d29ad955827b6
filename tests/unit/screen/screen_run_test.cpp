// The agents' screen tools through the real tool server and its waiting-card
// wait, over an injected screen and a recording mouse and keyboard: the
// looks, Dry run and Guide reports with their step items and pictures, the
// Drive card and the step cards with the user's answers and the global Stop.
// Nothing here touches the real screen.
#include "screen/screen_run.h"
#include "screen/screen_tools.h"

#include "platform/headless/recording_input.h"
#include "screen/bar/bar_state.h"
#include "screen/pane_screen.h"
#include "screen/screen_stop.h"
#include "core/store.h"
#include "tools/approval.h"
#include "tools/sessions.h"
#include "tools/tools_fixture.h"
#include "util/base64.h"
#include "util/scope_guard.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

using testing::ScopedEnv;

// Every byte, alpha included, gets `value`, so filled(…, 0) is fully transparent black and not
// opaque black. The std::size_t cast makes the byte count be worked out in that type instead of in
// 32 bits.
RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    return RgbaImage{.width = width, .height = height,
                     .pixels = std::vector<std::uint8_t>(std::size_t(width) * height * 4, value)};
}

// A screen that shows what the test puts on it.
class FakeCapture : public CapturePlatform {
public:
    // Guards `next`, which a test may swap for an error after tool calls have begun to read it.
    std::mutex lock;
    // The picture is half the size of its display in both directions, so picture point 320,200
    // lies at 640,400 on the display. The bar test relies on this factor of two.
    std::expected<ScreenCapture, std::string> next =
        ScreenCapture{.picture = filled(640, 400, 90), .display = {.x = 0, .y = 0, .w = 1280, .h = 800}};

    std::optional<std::string> unavailable() override { return std::nullopt; }
    // The same picture comes back until a test changes `next`, which is what makes a second look
    // count as unchanged.
    std::expected<ScreenCapture, std::string> capture_screen() override {
        std::scoped_lock guard(lock);
        return next;
    }
    std::expected<DisplayBounds, std::string> display_under_pointer() override {
        return DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 800};
    }
};

// A mouse and keyboard that record what a Drive run does, and a user who
// never touches them. The keyboard is in window 42 before a card.
class FakeInput : public InputPlatform {
public:
    std::optional<std::string> unavailable() override { return std::nullopt; }
    // Each open gets a fresh recorder and the target check is not called, so a Drive run goes
    // ahead without a real window behind it.
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck) override {
        return std::make_unique<RecordingInput>();
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override { return KeyboardMouse{}; }
    unsigned long keyboard_window() override { return 42; }
    // Kept in call order with repeats, so a test can tell both which window got the keyboard and
    // how many times.
    void return_keyboard(unsigned long window) override {
        std::scoped_lock guard(lock);
        given_back.push_back(window);
    }
    std::vector<unsigned long> returned() {
        std::scoped_lock guard(lock);
        return given_back;
    }

private:
    std::mutex lock;
    std::vector<unsigned long> given_back;
};

// The expected texts are spelled out here instead of being taken from the program, so a changed
// word in what the agent reads fails these tests.
constexpr std::string_view kDryHead =
    "Dry run: nothing was done on the screen. The user sees these lines and what would happen. To really do them, "
    "the user has to switch this chat to Drive.\n";
constexpr std::string_view kGuideHead = "Guide mode: nothing was done on the screen. Points were shown to the user.\n";
constexpr std::string_view kLookAgain = "Look at the screen again before the next step.\n";

class ScreenRun : public ::testing::Test {
protected:
    void SetUp() override {
        set_capture_platform(capture);
        set_input_platform(input);
        hand_screen_to_tools(tools.files());
        session = tools.session_of(tools.url(pane, "claude"));
        live = open_tool_session(tools.files(), pane, tools.folder(), news.sink());
    }
    // The pane's screen state and the two platforms are held outside the fixture, and all these
    // tests use the same pane name. Without this clean-up a mode, picture or Drive OK would carry
    // over into the next test.
    void TearDown() override {
        remove_pane_screen(pane);
        set_capture_platform(nullptr);
        set_input_platform(nullptr);
    }

    // The pane on, in `mode`, with a picture of the screen.
    void screen_in(ScreenMode mode, bool drive_ok = false) {
        (void)set_pane_screen(pane, true, mode);
        // A picture has to come back even if this pane had one before, because some tests call
        // this several times over an unchanged screen. A failed ASSERT leaves just this helper;
        // the test that called it goes on.
        ASSERT_EQ(take_pane_screenshot(pane, true).kind, PaneShot::Kind::Picture);
        if (drive_ok) {
            // With the OK already given, a Drive run starts without the Drive card, so a test can
            // go straight to the step cards or the lines.
            ASSERT_TRUE(set_pane_drive_ok(pane, true));
        }
    }
    // Returns while the call is still running, so the test can answer cards or press Stop before
    // it collects the answer with answer_of.
    testing::ToolsFixture::CallPending screen_do(std::string lines, std::string goal = "the goal") {
        return tools.start_call(session, "screen_do", json::object{{"lines", lines}, {"goal", goal}});
    }
    // Unlike screen_do this waits for the answer, since a look shows no card that the test would
    // have to answer in between.
    ContentResult look(json::value arguments = json::object()) {
        auto pending = tools.start_call(session, "look_at_screen", std::move(arguments));
        EXPECT_EQ(pending.wait_for(testing::kToolWaitLimit), std::future_status::ready);
        return pending.get();
    }
    // The news values that carry a step, as JSON, in order.
    std::vector<std::string> steps() const {
        // Starts from the beginning of the test's news each time, so a test that needs the items
        // of one run takes the size before it and counts from there.
        std::vector<std::string> found;
        for (const auto& value : news.all())
            if (value.as_object().contains("step")) found.push_back(write_json(value));
        return found;
    }
    // The states a card went through, in order.
    std::vector<std::string> states_of(std::string_view id) const {
        // The news holds one value per state change, so one card appears several times under the
        // same id, for example first as "waiting" and then as "done".
        std::vector<std::string> states;
        for (const auto& card : news.cards())
            if (card.at("id").as_string() == id) states.emplace_back(card.at("state").as_string());
        return states;
    }

    // Shared with the program through set_capture_platform, so a test can change the screen, or
    // read what was recorded, after the platform has been handed over.
    std::shared_ptr<FakeCapture> capture = std::make_shared<FakeCapture>();
    std::shared_ptr<FakeInput> input = std::make_shared<FakeInput>();
    testing::ToolsFixture tools;
    testing::NewsLog news;
    const std::string pane = "screen-run-pane";
    std::shared_ptr<ToolSession> session;
    // The tests cancel its stop token to play a stopped chat, and read allow_all to see that an
    // "all" on a screen card does not spread to the other tools.
    std::shared_ptr<LiveAnswer> live;
};

TEST_F(ScreenRun, a_look_hands_out_the_screen_once_until_it_is_asked_again) {
    (void)set_pane_screen(pane, true, ScreenMode::Guide);
    // The size named to the agent is that of the picture, 640 x 400, and not the 1280 x 800 of the
    // display, because the agent's lines use picture pixels.
    const std::string picture_text = "The screen, 640 x 400 pixels. Mode: Guide. Use these pixels in screen_do.";
    const std::string still_text = "The screen has not changed since your last look. Use the picture you already have.";
    struct Case {
        json::value arguments;
        std::string text;
    };
    // The order matters: the first look hands out the picture that makes the later ones
    // "unchanged". For `again` just a JSON true counts; "yes" and 1 are no error, they are treated
    // as if nothing had been asked.
    const Case cases[] = {
        {json::object(), picture_text},
        {json::object(), still_text},
        {json::object{{"again", "yes"}}, still_text},
        {json::object{{"again", 1}}, still_text},
        {json::object{{"again", true}}, picture_text},
    };
    for (const auto& c : cases) {
        auto result = look(c.arguments);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->at(0).at("text"), json::value(c.text)) << write_json(c.arguments);
        // An answer with a picture has two items, the text and the image; an unchanged screen
        // gives the text alone.
        EXPECT_EQ(result->size(), c.text == picture_text ? 2u : 1u) << write_json(c.arguments);
        if (result->size() == 2) {
            EXPECT_EQ(result->at(1).at("mimeType"), json::value("image/jpeg"));
            // FF D8 are the two bytes a JPEG starts with. If the base64 cannot be decoded,
            // value_or("") leaves an empty string, which fails the check too.
            EXPECT_TRUE(base64_decode(result->at(1).at("data").as_string()).value_or("").starts_with("\xFF\xD8"));
        }
    }
    const auto shown = steps();
    // One item per look, also for the three that found no change, so the user sees that the agent
    // looked.
    ASSERT_EQ(shown.size(), 5u);
    const auto first = parse_json(shown[0]).value();
    const std::string path(first.at("step").at("pics").at(0).at("path").as_string());
    // The path differs from run to run, so it is read from the item first and put back into the
    // expected text. Everything else, with the order of the keys, is compared exactly.
    EXPECT_EQ(shown[0], R"({"status":"Looking at the screen","step":{"id":"file0","kind":"look","text":"the screen",)"
                        R"("done":true,"pics":[{"name":"The screen","path":")" + path + R"("}]}})");
    EXPECT_TRUE(read_file_string(path).value().value_or("").starts_with("\xFF\xD8"));
    EXPECT_EQ(shown[1], R"({"step":{"id":"file1","kind":"look","text":"the screen: no change","done":true}})");

    // A Gemini turn's own picture is always a new one.
    auto jpeg = tools.files().screen.get()->screenshot(pane);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_TRUE(jpeg->starts_with("\xFF\xD8"));

    {
        std::scoped_lock guard(capture->lock);
        capture->next = std::unexpected(std::string("The screen could not be seen: gone"));
    }
    // The platform's own error text reaches the agent unchanged.
    EXPECT_EQ(look(json::object{{"again", true}}).error(), "The screen could not be seen: gone");
    stop_pane_tools(tools.files(), pane);
    // Calls the task directly instead of through the tool server, after the pane's tools were
    // stopped, so the closed screen is what answers.
    EXPECT_EQ(look_at_screen_task(tools.files(), pane, json::object()).error(), kScreenClosedText);
}

TEST_F(ScreenRun, calls_that_cannot_run_answer_why_before_any_line_runs) {
    struct Case {
        const char* what;
        // Without a mode the pane is still switched on, in Dry run, but no screenshot is taken.
        // That is the one difference that leads to kLookFirstText.
        std::optional<ScreenMode> mode;  // none: no picture yet
        bool hidden;
        std::string lines;
        std::string error;
        bool step_items;  // the start item and the failure item
    };
    // Twelve moves are exactly the limit and the last line makes 13. That line, "click 5", has one
    // number where a click elsewhere has two, yet the answer is about the count.
    std::string thirteen;
    for (int i = 0; i < 12; ++i) thirteen += "move 1 1\n";
    thirteen += "click 5\n";
    const Case cases[] = {
        {"blank", ScreenMode::DryRun, false, " \n\t", "Give the command lines", false},
        {"no picture", std::nullopt, false, "move 1 1", std::string(kLookFirstText), true},
        {"only prose", ScreenMode::DryRun, false, "I will now look around.", std::string(kNoLinesText), true},
        {"thirteen", ScreenMode::Guide, false, thirteen, "That is 13 lines. Send at most 12, then look again.", true},
        {"a test run", ScreenMode::Drive, true, "move 1 1", "The real screen is off in test runs", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        remove_pane_screen(pane);
        if (c.mode) {
            // The Drive case needs the OK in advance; otherwise its run could stop at the Drive
            // card, which nobody answers here.
            screen_in(*c.mode, *c.mode == ScreenMode::Drive);
        } else {
            (void)set_pane_screen(pane, true, ScreenMode::DryRun);
        }
        // The news is not cleared between cases, so the two items of this case are found at
        // `before` and `before + 1`.
        const std::size_t before = steps().size();
        testing::TestRunScope hidden(c.hidden);
        auto pending = screen_do(c.lines);
        EXPECT_EQ(testing::ToolsFixture::answer_of(pending), "ERROR: " + c.error);
        const auto shown = steps();
        // Blank lines are turned down before the run announces itself, so they leave no item. The
        // other refusals come after the start item and have to close it.
        ASSERT_EQ(shown.size() - before, c.step_items ? 2u : 0u);
        if (!c.step_items) continue;
        const std::string id = std::string(parse_json(shown[before]).value().at("step").at("id").as_string());
        EXPECT_TRUE(shown[before].ends_with(R"(,"step":{"id":")" + id + R"(","kind":"screen","text":")" +
                                            std::string(screen_mode_name(c.mode.value_or(ScreenMode::DryRun))) +
                                            R"(: the goal"}})"));
        // The closing item carries the id of the start item, so the same entry is marked done and
        // its text replaced by the reason.
        EXPECT_EQ(shown[before + 1],
                  write_json(json::object{{"step", json::object{{"id", id}, {"done", true}, {"text", "Screen: " + c.error}}}}));
    }
}

TEST_F(ScreenRun, the_bar_shows_the_steps_of_a_run_that_passed_its_checks_only) {
    std::mutex sent_lock;
    std::vector<std::string> bubbles;
    // `emit` can be called from a thread other than the test's, hence the lock. `later` drops its
    // work, so nothing the bar puts off to a later time happens in this test.
    auto bar = std::make_shared<PersonaBar>(BarSetup{
        .emit = [&](std::string_view, std::string_view event, const json::value& payload) {
            std::lock_guard guard(sent_lock);
            if (event == "bubbles") bubbles.push_back(write_json(payload.at("list")));
        },
        .later = [](std::chrono::milliseconds, std::function<void()>) {},
    });
    set_program_bar(bar);
    // The callback refers to local variables of this test. The guard is declared after them and so
    // runs before they are destroyed, also when an ASSERT leaves the test early.
    ScopeGuard unset([] { set_program_bar(nullptr); });
    // Hands out a copy made under the lock, so comparing it later does not race with a new event.
    const auto sent = [&] {
        std::lock_guard guard(sent_lock);
        return bubbles;
    };
    std::string thirteen;
    for (int i = 0; i < 13; ++i) thirteen += "move 1 1\n";
    struct Case {
        const char* what;
        bool picture;
        std::string lines;
    };
    const Case refused[] = {
        {"no picture", false, "click 1 1"},
        {"only prose", true, "I will now look around."},
        {"thirteen", true, thirteen},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        remove_pane_screen(pane);
        if (c.picture) screen_in(ScreenMode::Guide);
        else (void)set_pane_screen(pane, true, ScreenMode::Guide);
        // Has to come before `sent()` is read: what the bar sends because of the new mode belongs
        // to the state before the call, and only the refused run itself must add nothing.
        bar->screen_changed(pane);
        const auto before = sent();
        auto pending = screen_do(c.lines);
        EXPECT_TRUE(testing::ToolsFixture::answer_of(pending).starts_with("ERROR: "));
        EXPECT_EQ(sent(), before);
        EXPECT_TRUE(bar->copy().steps.empty());
    }

    // A run that goes ahead shows its steps, all at once in Guide, at the picture's display.
    screen_in(ScreenMode::Guide);
    bar->screen_changed(pane);
    auto pending = screen_do("point 320 200 \"Here\"\nmove 10 10");
    EXPECT_TRUE(testing::ToolsFixture::answer_of(pending).starts_with(std::string(kGuideHead)));
    const BarState state = bar->copy();
    EXPECT_FALSE(state.one_by_one);
    EXPECT_EQ(state.steps.size(), 2u);
    EXPECT_EQ(state.rect, (BarScreenRect{.x = 0, .y = 0, .w = 1280, .h = 800}));
    ASSERT_FALSE(sent().empty());
    // Bubble places are display points: 320,200 becomes 320 x 1280 / 640 = 640 and 200 x 800 / 400
    // = 400, and 10,10 becomes 20,20. A move has no label of its own and gets a set text.
    EXPECT_EQ(sent().back(), R"([{"id":1,"n":1,"text":"Here","x":640,"y":400,"dot":true},)"
                             R"({"id":2,"n":2,"text":"Move the pointer here","x":20,"y":20,"dot":true}])");

    // A chat put from Drive to Guide while the Drive card waits runs in Guide, and the bar shows it so.
    remove_pane_screen(pane);
    screen_in(ScreenMode::Drive);
    bar->screen_changed(pane);
    auto asked = screen_do("move 10 10\nmove 1 1");
    // Index 0 is the first card of this test, as the Guide runs above showed none. The mode is
    // changed only once the card is up, so the change falls inside the wait.
    const std::string card = news.waiting_id(0);
    (void)set_pane_screen(pane, true, ScreenMode::Guide);
    answer_waiting_card(tools.files(), card, "yes");
    EXPECT_TRUE(testing::ToolsFixture::answer_of(asked).starts_with(std::string(kGuideHead)));
    EXPECT_FALSE(bar->copy().one_by_one);
    EXPECT_EQ(bar->copy().bubbles.size(), 2u);
}

TEST_F(ScreenRun, dry_run_and_guide_report_every_line_and_guide_shows_its_points) {
    screen_in(ScreenMode::DryRun);
    // An empty goal is shown as "screen steps" in the start item.
    auto dry = screen_do("move 10 10\npress return", "");
    EXPECT_EQ(testing::ToolsFixture::answer_of(dry),
              std::string(kDryHead) + "move 10 10  ->  would run\n" +
                  "press return  ->  would ask the user first (Return can send or confirm something)\n");
    auto shown = steps();
    // The start item, one output item for each of the two lines, and the closing item.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0], R"({"status":"Planning on the screen","step":{"id":"file0","kind":"screen","text":"Dry run: screen steps"}})");
    EXPECT_EQ(shown[1], R"({"step":{"id":"file0","out":"move 10 10  (would run)\n"}})");
    EXPECT_EQ(shown[3], R"({"step":{"id":"file0","done":true}})");
    EXPECT_TRUE(news.cards().empty());

    // The persona's way in keeps the first 200 characters of its trimmed goal.
    ScreenDoResult persona = tools.run(
        screen_do_for_persona(tools.shared_files(), pane, "move 1 1", "  " + std::string(250, 'g') + "\n"));
    ASSERT_TRUE(persona) << persona.error();
    EXPECT_EQ(*persona, (ScreenDoAnswer{std::string(kDryHead) + "move 1 1  ->  would run\n", std::nullopt}));
    EXPECT_TRUE(steps().at(4).ends_with(R"("text":"Dry run: )" + std::string(200, 'g') + R"("}})")) << steps().at(4);
    EXPECT_EQ(tools.run(screen_do_for_persona(tools.shared_files(), "no-such-pane", "move 1 1", "")).error(),
              kPersonaStoppedText);

    screen_in(ScreenMode::Guide);
    // Covers a labelled point, a point with an empty label, whose picture is then named "Here",
    // and a move, which is reported but gives no picture.
    auto guide = screen_do("point 5 5 \"Corner\"\npoint 320 200 \"\"\nmove 10 10");
    const std::string report = testing::ToolsFixture::answer_of(guide);
    EXPECT_TRUE(report.starts_with(std::string(kGuideHead) + "point 5 5 \"Corner\"  ->  shown to the user\n")) << report;
    EXPECT_TRUE(report.ends_with("Guide mode never acts: use point X Y \"label\" and say \"...\" to show the user what "
                                 "to do.\n"))
        << report;
    // The pictures come with the last item of the run, the one that closes it, in the order of the
    // point lines.
    const auto done = parse_json(steps().back()).value().at("step").as_object();
    ASSERT_TRUE(done.contains("pics")) << write_json(done);
    const auto& pics = done.at("pics").as_array();
    ASSERT_EQ(pics.size(), 2u);
    EXPECT_EQ(pics[0].at("name"), json::value("Corner"));
    EXPECT_EQ(pics[1].at("name"), json::value("Here"));
    // The screen is 640 x 400 and each file is 480 x 300, also for the point at 5,5 near the
    // corner, where a crop centred on the point would reach outside the picture.
    for (const auto& pic : pics) {
        auto png = decode_png(read_file_string(std::string(pic.at("path").as_string())).value().value_or(""));
        ASSERT_TRUE(png) << png.error();
        // The picture is smaller than a crop, so it is used whole.
        EXPECT_EQ(png->width, 480u);
        EXPECT_EQ(png->height, 300u);
    }
}

TEST(ScreenRunPictures, a_guide_crop_lies_inside_the_picture_with_a_dot_and_a_ring_at_its_point) {
    const RgbaImage picture = filled(1000, 700, 0);
    struct Case {
        std::int32_t x, y;
        std::uint32_t width, height;
        std::int32_t dot_x, dot_y;  // the point within the crop
    };
    // The crop is centred on the point and then pushed back inside the picture. For x 500 it
    // starts at 500 - 240 = 260, so the dot is at 240. For x 3 it starts at 0, not -237. For x 998
    // it starts at 1000 - 480 = 520, so the dot is at 478; likewise y 699 gives 699 - 400 = 299.
    const Case cases[] = {
        {500, 350, 480, 300, 240, 150},
        {3, 4, 480, 300, 3, 4},
        {998, 699, 480, 300, 478, 299},
    };
    for (const auto& c : cases) {
        auto png = guide_crop_png(picture, c.x, c.y);
        ASSERT_TRUE(png);
        auto crop = decode_png(*png).value();
        ASSERT_EQ(crop.width, c.width);
        ASSERT_EQ(crop.height, c.height);
        // Four bytes per pixel, row after row, so pixel x,y starts at (y x width + x) x 4.
        auto pixel = [&](std::int32_t x, std::int32_t y) {
            const std::size_t at = (std::size_t(y) * crop.width + std::size_t(x)) * 4;
            return std::vector<std::uint8_t>(crop.pixels.begin() + std::ptrdiff_t(at),
                                             crop.pixels.begin() + std::ptrdiff_t(at + 4));
        };
        // The untouched background has alpha 0 because `filled` writes 0 into all four bytes.
        const std::vector<std::uint8_t> yellow{250, 204, 21, 255}, black{0, 0, 0, 0};
        EXPECT_EQ(pixel(c.dot_x, c.dot_y), yellow) << c.x << " " << c.y;
        // Going right from the point: 10 pixels away lies between dot and ring, 22 is on the ring
        // and 26 is beyond it. For the dot at 478 the ring would fall outside the 480 wide crop,
        // so that case skips these checks.
        if (c.dot_x + 22 < std::int32_t(crop.width)) {
            EXPECT_EQ(pixel(c.dot_x + 10, c.dot_y), black);
            EXPECT_EQ(pixel(c.dot_x + 22, c.dot_y), yellow);
            EXPECT_EQ(pixel(c.dot_x + 26, c.dot_y), black);
        }
    }
    // A picture smaller than the crop in both directions keeps its own size; nothing is padded or
    // scaled.
    auto small = decode_png(guide_crop_png(filled(200, 100, 7), 50, 50).value()).value();
    EXPECT_EQ(small.width, 200u);
    EXPECT_EQ(small.height, 100u);
}

TEST_F(ScreenRun, the_drive_card_is_answered_once_per_stay_in_drive) {
    const std::string granted = "move 10 10  ->  done\nmove 1 1  ->  done\n" + std::string(kLookAgain);
    struct Case {
        const char* what;
        std::function<void(const std::string& id)> answer;
        std::string text;  // the answer begins with it
        // Whether the pane keeps its OK for Drive afterwards. That differs from whether the run
        // went ahead: a yes given after Drive was left lets the lines run in Guide but grants
        // nothing.
        bool drive_ok;
        ScreenMode mode_after;
    };
    const Case cases[] = {
        {"yes", [&](const std::string& id) { answer_waiting_card(tools.files(), id, "yes"); }, granted, true,
         ScreenMode::Drive},
        {"all", [&](const std::string& id) { answer_waiting_card(tools.files(), id, "all"); }, granted, true,
         ScreenMode::Drive},
        {"no", [&](const std::string& id) { answer_waiting_card(tools.files(), id, "no"); },
         std::string(kDriveNotAllowedText), false, ScreenMode::Drive},
        {"the chat stopped", [&](const std::string&) { live->stop.cancel(); }, std::string(kDriveNotAllowedText),
         false, ScreenMode::Drive},
        {"the global Stop", [&](const std::string&) { stop_all_screen_work(); }, std::string(kDriveStoppedText), false,
         ScreenMode::DryRun},
        {"Drive left, then yes",
         [&](const std::string& id) {
             (void)set_pane_screen(pane, true, ScreenMode::Guide);
             answer_waiting_card(tools.files(), id, "yes");
         },
         std::string(kGuideHead), false, ScreenMode::Guide},
    };
    // Counts on across the cases, since the news keeps the cards of earlier ones and waiting_id
    // takes the card's place in the whole test.
    std::size_t cards = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case "the chat stopped" cancels the stop token of its live answer, so each case
        // opens a new one; the later cases would otherwise start already stopped.
        live = open_tool_session(tools.files(), pane, tools.folder(), news.sink());
        // Takes away the OK a granted case left behind. With it the next run would show no card
        // and waiting_id would have nothing to find.
        remove_pane_screen(pane);
        screen_in(ScreenMode::Drive);
        const std::size_t before = steps().size();
        // The empty line and the one with two spaces must not appear on the card or in the report,
        // and they are not counted as steps.
        auto pending = screen_do("move 10 10\n\n  \nmove 1 1", "");
        const std::string id = news.waiting_id(cards++);
        const auto waiting = news.cards().back();
        EXPECT_EQ(write_json(waiting),
                  R"({"id":")" + id + R"(","file":"Use your mouse and keyboard","act":"screen","state":"waiting","note":")" +
                      std::string(kDriveCardNote) +
                      R"(","diff":[["@","First lines"],[" ","move 10 10"],[" ","move 1 1"]],"manual":true})");
        c.answer(id);
        EXPECT_TRUE(testing::ToolsFixture::answer_of(pending).starts_with(c.text));
        EXPECT_EQ(states_of(id), (std::vector<std::string>{"waiting", c.drive_ok || c.mode_after == ScreenMode::Guide
                                                                          ? "done"
                                                                          : "refused"}));
        EXPECT_EQ(pane_drive_ok(pane), c.drive_ok);
        EXPECT_EQ(pane_screen_mode(pane), c.mode_after);
        // "all" on the Drive card works like "yes": it must not switch on the allow-all of the
        // chat's other tools.
        EXPECT_FALSE(live->allow_all.load());
        // A refused card sends no screen step; a granted one runs (Guide stops at its first move).
        const std::size_t step_items = c.text == granted ? 4u : c.mode_after == ScreenMode::Guide ? 3u : 0u;
        EXPECT_EQ(steps().size() - before, step_items);
        // However the wait ended, by an answer, a cancel or the Stop, its card has to be gone from
        // the waiting list.
        std::scoped_lock guard(tools.files().waiting_lock);
        EXPECT_TRUE(tools.files().waiting.empty());
    }
    // Only the answers that let the run go on gave the keyboard back to the window that had it before the card.
    EXPECT_EQ(input->returned(), (std::vector<unsigned long>{42, 42, 42}));
    // While the chat stays in Drive with its OK, no card is shown again.
    screen_in(ScreenMode::Drive, true);
    const std::size_t shown = news.cards().size();
    auto again = screen_do("move 2 2");
    EXPECT_EQ(testing::ToolsFixture::answer_of(again), "move 2 2  ->  done\n" + std::string(kLookAgain));
    EXPECT_EQ(news.cards().size(), shown);
}

TEST_F(ScreenRun, lines_that_only_point_or_speak_need_no_drive_card) {
    screen_in(ScreenMode::Drive);
    const std::size_t shown = news.cards().size();
    auto pointing = screen_do("point 10 10 \"Here\"\nsay \"Look here\"\nwait 10");
    EXPECT_EQ(testing::ToolsFixture::answer_of(pointing),
              "point 10 10 \"Here\"  ->  done\nsay \"Look here\"  ->  done\nwait 10  ->  done\n" + std::string(kLookAgain));
    EXPECT_EQ(news.cards().size(), shown);
    // A run that needed no card must not leave an OK behind either, or the move below would go
    // through unasked.
    EXPECT_FALSE(pane_drive_ok(pane));
    // The first line that uses the mouse asks.
    auto moving = screen_do("point 10 10 \"Here\"\nmove 1 1");
    // Index 0 also shows that the pointing run put up no card. The card comes before any line
    // runs, although the first line alone would not need it.
    const std::string id = news.waiting_id(0);
    answer_waiting_card(tools.files(), id, "yes");
    EXPECT_EQ(testing::ToolsFixture::answer_of(moving),
              "point 10 10 \"Here\"  ->  done\nmove 1 1  ->  done\n" + std::string(kLookAgain));
    EXPECT_TRUE(pane_drive_ok(pane));
}

TEST_F(ScreenRun, a_risky_line_waits_on_its_own_card_and_the_stop_ends_the_run) {
    const std::string refused_return =
        "press return  ->  NOT DONE: the user said no (Return can send or confirm something)\n";
    const std::string esc_note = "The user pressed Esc twice: everything stopped, and this chat is back to Dry run. Do "
                                 "not try again unless the user asks.\n";
    struct Case {
        const char* what;
        // One answer per expected card, in order. If the run showed fewer cards than there are
        // answers, waiting_id would look for one that does not come.
        std::string lines;
        // Called with the next waiting card's id, or "" for a run without one.
        std::vector<std::function<void(const std::string& id)>> answers;
        std::string report;
        ScreenMode mode_after;
    };
    // `word` is kept as a pointer, which is fine for the string literals passed here as they last
    // for the whole program.
    auto say = [&](const char* word) {
        return [this, word](const std::string& id) { answer_waiting_card(tools.files(), id, word); };
    };
    auto stop = [](const std::string&) { stop_all_screen_work(); };
    // "all" on a step card covers that one line, so the second "press return" asks again. After
    // the no, the remaining move is reported as "not run", and the closing text differs from the
    // one after a Stop.
    const Case cases[] = {
        {"all, then no", "press return\npress return\nmove 5 5",
         {say("all"), say("no")},
         "press return  ->  done\n" + refused_return + "move 5 5  ->  not run\n" +
             "Do not try it another way. Say what was left out.\n",
         ScreenMode::Drive},
        {"the Stop while a card waits", "move 5 5\npress return\nmove 6 6", {stop},
         "move 5 5  ->  done\npress return  ->  not run\nmove 6 6  ->  not run\n" + esc_note,
         ScreenMode::DryRun},
    };
    std::size_t cards = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the pane back in Drive with its OK for each case, so the cards counted below are
        // step cards and never the Drive card.
        screen_in(ScreenMode::Drive, true);
        auto pending = screen_do(c.lines);
        std::vector<std::string> ids;
        for (const auto& answer : c.answers) {
            ids.push_back(news.waiting_id(cards++));
            answer(ids.back());
        }
        EXPECT_EQ(testing::ToolsFixture::answer_of(pending), c.report);
        EXPECT_EQ(pane_screen_mode(pane), c.mode_after);
        // By the time the answer arrives the run must have taken itself off the list; the wait
        // further down counts on finding exactly one.
        EXPECT_EQ(screen_runs().size(), 0u);
        for (const auto& id : ids) EXPECT_EQ(states_of(id).size(), 2u) << id;
        EXPECT_FALSE(live->allow_all.load());
    }
    EXPECT_EQ(states_of(news.cards().back().at("id").as_string()), (std::vector<std::string>{"waiting", "refused"}));
    EXPECT_EQ(input->returned(), (std::vector<unsigned long>{42})) << "only the yes gives the keyboard back";

    // A long wait ended by the Stop (Esc twice) also ends as stopped.
    screen_in(ScreenMode::Drive, true);
    auto waiting = screen_do("wait 5000\nmove 1 1");
    // The Stop has to land while the run is waiting, so the test first holds until the run is
    // listed. The cut-off wait then counts as "not run", the same as the line after it.
    ASSERT_TRUE(testing::wait_until([] { return screen_runs().size() == 1; }, "the run to start"));
    stop_all_screen_work();
    EXPECT_EQ(testing::ToolsFixture::answer_of(waiting), "wait 5000  ->  not run\nmove 1 1  ->  not run\n" + esc_note);
    EXPECT_EQ(pane_screen_mode(pane), ScreenMode::DryRun);
    // After real input the next look hands out a picture even if nothing changed.
    auto next = look();
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->size(), 2u);
}

TEST_F(ScreenRun, a_stop_that_came_before_the_wait_ends_a_card_at_once) {
    // Read before the Stop and handed to the wait, which can then see that the count has moved on
    // although the Stop came before the wait began. Nobody answers this card, so without that
    // comparison nothing would end it.
    const std::uint64_t before = screen_stop_count().value();
    stop_all_screen_work();
    ScreenCard card = step_card("card-before", "press return", "Return can send or confirm something", "");
    CardWaitEnd end = tools.run(wait_screen_card(tools.shared_files(), live, CancelToken(), card, before));
    EXPECT_FALSE(end.answer);
    EXPECT_NE(end.stop_count_after, end.stop_count_before);
    // An end without an answer is decided as a no and the card is shown as refused; a missing
    // answer must never let the line run.
    EXPECT_EQ(decide_step_card(end), (StepCardDecision{.yes = false, .state = CardState::Refused}));
    std::scoped_lock guard(tools.files().waiting_lock);
    EXPECT_TRUE(tools.files().waiting.empty());
}

}  // namespace
}  // namespace qv
