// Each pane's screen switch and pictures over an injected capture: the entry
// rules, the screen state the pages get, the shrinking and the change test,
// the looks at a still or changed screen, the global Stop, and the commands
// as a page calls them.
#include "screen/pane_screen.h"

#include "pane_fixture.h"

#include "platform/input_backend.h"
#include "screen/screen_stop.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

#include <future>

namespace qv {
namespace {

using testing::ScopedEnv;
using Kind = PaneShot::Kind;

// Builds one flat, opaque colour, four bytes per pixel. The width is widened to std::size_t before
// the multiplication, so a large picture's pixel count does not wrap at 32 bits.
RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage picture{.width = width, .height = height, .pixels = {}};
    for (std::size_t i = 0; i < std::size_t(width) * height; ++i) picture.pixels.insert(picture.pixels.end(), {r, g, b, 255});
    return picture;
}

// The fingerprint that a flat picture of this luma should give: 64 * 36 = 2304 bytes of the same
// value. The vector is built with parentheses because braces would make a list of two elements.
GrayImage gray(std::uint8_t value) {
    return GrayImage{.width = 64, .height = 36, .pixels = std::vector<std::uint8_t>(64 * 36, value)};
}

// A screen that shows what the test puts on it.
class FakeCapture : public CapturePlatform {
public:
    // Held by show() and by the overrides that touch the fields below. It is not recursive, so a
    // test that takes it to change a field must let go before it asks for a screenshot.
    std::mutex lock;
    std::optional<std::string> why_not;
    // Starts as a failure, so a test that takes a picture without calling show() first gets a
    // failed look and not an empty picture.
    std::expected<ScreenCapture, std::string> next = std::unexpected(std::string("nothing to see"));
    // Counts failed captures too. An unchanged count therefore proves that the platform was not
    // asked at all, which the test-run case relies on.
    int captures = 0;

    void show(RgbaImage picture, DisplayBounds display = {.x = 0, .y = 0, .w = 1280, .h = 800}) {
        std::scoped_lock guard(lock);
        next = ScreenCapture{.picture = std::move(picture), .display = display};
    }
    std::optional<std::string> unavailable() override {
        std::scoped_lock guard(lock);
        return why_not;
    }
    // Hands out a copy and leaves `next` in place, so repeated looks see an identical screen until
    // the test changes it. The still-screen cases depend on that.
    std::expected<ScreenCapture, std::string> capture_screen() override {
        std::scoped_lock guard(lock);
        ++captures;
        return next;
    }
    std::expected<DisplayBounds, std::string> display_under_pointer() override {
        return DisplayBounds{.x = 0, .y = 0, .w = 1280, .h = 800};
    }
};

// Input that can be reported as available or not but can't be opened: open() fails whatever check
// it is given, so these tests can exercise the switch and its OK without moving a pointer or
// pressing a key.
class FakeInput : public InputPlatform {
public:
    std::optional<std::string> why_not;
    std::optional<std::string> unavailable() override { return why_not; }
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck) override {
        return std::unexpected(std::string("not here"));
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override { return KeyboardMouse{}; }
};

// Gives the fixture the suite name that TEST_F needs, with both fakes installed before each test
// and taken out after it.
class PaneScreen : public testing::PaneTableTest<FakeCapture, FakeInput> {};


// The order matters here: the calls up to the first pane_screen_entry() must find no entry and
// leave none, including the two that would write, blank_pane_fingerprint() and
// set_pane_drive_ok(). One of them moved below screen_state_answer() would no longer prove this.
TEST_F(PaneScreen, readers_make_no_entry_and_a_new_entry_is_off_in_dry_run) {
    const std::string p = pane("p");
    EXPECT_FALSE(pane_screen_on(p));
    EXPECT_EQ(pane_screen_mode(p), ScreenMode::DryRun);
    EXPECT_FALSE(pane_drive_ok(p));
    EXPECT_FALSE(pane_picture_geometry(p));
    blank_pane_fingerprint(p);
    EXPECT_FALSE(set_pane_drive_ok(p, true));
    EXPECT_FALSE(pane_screen_entry(p));
    // Asking for the state is what makes the entry. The answer says "dry" while the entry's own
    // mode is still unset, so Dry run is the default given on reading and not a stored value.
    EXPECT_EQ(write_json(screen_state_answer(p)), R"({"on":false,"mode":"dry","driveOk":false})");
    auto made = pane_screen_entry(p);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->mode);
    EXPECT_FALSE(made->shot);
}

// Runs each list of switch changes on a pane of its own and compares the end state. The rules it
// pins: an OK lasts while the pane stays on in Drive, and any step out of that, to another mode or
// to off, takes it back.
TEST_F(PaneScreen, the_switch_mode_and_ok_follow_the_entry_rules) {
    struct Step {
        bool on;
        ScreenMode mode;
        bool give_ok = false;  // the Drive card's yes after the change
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* state;  // without "mac"
        bool drive_ok;
    };
    using M = ScreenMode;
    // In the last case Drive gets its OK, the pane goes off, which stores Dry run, and then comes
    // on in Drive again. The result is drive with driveOk false: the earlier yes does not come
    // back with the mode.
    const Case cases[] = {
        {"off in Drive stores Dry run", {{true, M::Drive, true}, {false, M::Drive}}, R"({"on":false,"mode":"dry","driveOk":false})", false},
        {"Drive again keeps the OK", {{true, M::Drive, true}, {true, M::Drive}}, R"({"on":true,"mode":"drive","driveOk":true})", true},
        {"Guide takes the OK back", {{true, M::Drive, true}, {true, M::Guide}}, R"({"on":true,"mode":"guide","driveOk":false})", false},
        {"no OK outside Drive", {{true, M::Guide, true}}, R"({"on":true,"mode":"guide","driveOk":false})", false},
        {"Drive without its OK", {{true, M::Drive}}, R"({"on":true,"mode":"drive","driveOk":false})", false},
        {"back on after off", {{true, M::Drive, true}, {false, M::Guide}, {true, M::Drive}}, R"({"on":true,"mode":"drive","driveOk":false})", false},
    };
    for (const auto& c : cases) {
        const std::string p = pane(c.name);
        json::value last;
        for (const auto& step : c.steps) {
            last = set_pane_screen(p, step.on, step.mode);
            // The OK is offered even where it must not stick, as in the Guide case, so the result
            // is ignored here and judged by the state below.
            if (step.give_ok) (void)set_pane_drive_ok(p, true);
        }
        // Read again because the answer from set_pane_screen() was made before the OK was given
        // and would still show driveOk as false.
        last = screen_state_answer(p);
        // A pane that is off has no "mac" key and one that is on has it, so removing it lets one
        // expected text serve both.
        last.as_object().erase("mac");
        EXPECT_EQ(write_json(last), c.state) << c.name;
        EXPECT_EQ(pane_drive_ok(p), c.drive_ok) << c.name;
        EXPECT_EQ(pane_screen_on(p), c.steps.back().on) << c.name;
    }
}

TEST_F(PaneScreen, turning_off_forgets_the_picture_and_answers_without_mac) {
    const std::string p = pane("p");
    capture->show(filled(640, 400, 10, 20, 30));
    (void)set_pane_screen(p, true, ScreenMode::Drive);
    ASSERT_EQ(take_pane_screenshot(p, false).kind, Kind::Picture);
    // Drive is passed along with off, yet the answer is dry: the mode argument does not survive
    // turning off.
    EXPECT_EQ(write_json(set_pane_screen(p, false, ScreenMode::Drive)), R"({"on":false,"mode":"dry","driveOk":false})");
    EXPECT_FALSE(pane_screen_entry(p)->shot);
    // The screen is the same as before, so this would be NoChange if the earlier picture were
    // still there to compare with. It also shows that a look works while the pane's switch is off.
    EXPECT_EQ(take_pane_screenshot(p, false).kind, Kind::Picture);
    // Leaving Drive while on keeps the picture.
    (void)set_pane_screen(p, true, ScreenMode::Drive);
    (void)set_pane_screen(p, true, ScreenMode::Guide);
    EXPECT_TRUE(pane_screen_entry(p)->shot);
}

// Pins where the two halves of "mac" come from: "screen" is the capture platform's reason and
// "hands" the input platform's, with null for no reason. They are independent, as the third case
// shows with a reason for the screen alone.
TEST_F(PaneScreen, the_state_says_why_the_screen_cannot_be_seen_or_used_here) {
    const std::string wayland = "This is a Wayland session: Pemmo needs an X11 session.";
    const std::string no_display = "There is no X display here: Pemmo needs an X11 session.";
    struct Case {
        std::optional<std::string> screen, hands;
        // False takes both platforms out. The fakes still hold their reasons then, but nobody asks
        // them, so both halves read null.
        bool platforms;
        std::string mac;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, R"({"screen":null,"hands":null})"},
        {wayland, wayland, true, R"({"screen":")" + wayland + R"(","hands":")" + wayland + R"("})"},
        {no_display, std::nullopt, true, R"({"screen":")" + no_display + R"(","hands":null})"},
        {wayland, wayland, false, R"({"screen":null,"hands":null})"},
    };
    for (const auto& c : cases) {
        capture->why_not = c.screen;
        input->why_not = c.hands;
        if (!c.platforms) {
            set_capture_platform(nullptr);
            set_input_platform(nullptr);
        }
        // The first and last cases expect the same "mac" text. The suffix keeps their pane names
        // apart, so the last one doesn't start from the first one's entry.
        const std::string p = pane(c.mac + (c.platforms ? "" : " none"));
        EXPECT_EQ(write_json(set_pane_screen(p, true, ScreenMode::Guide)),
                  R"({"on":true,"mode":"guide","driveOk":false,"mac":)" + c.mac + "}");
        EXPECT_EQ(write_json(screen_state_answer(p)), R"({"on":true,"mode":"guide","driveOk":false,"mac":)" + c.mac + "}");
        // Puts the fakes back after a case that took them out, or later cases would read null for
        // both reasons.
        set_capture_platform(capture);
        set_input_platform(input);
    }
}

TEST_F(PaneScreen, a_capture_is_shrunk_to_at_most_1280_on_its_long_side) {
    struct Case {
        std::uint32_t width, height, to_width, to_height;
    };
    // The short side follows the same scale: 3000x10 gives 10 * 1280 / 3000 = 4.27, so 4, and
    // 1281x700 gives 699.45, so 699. For 5000x1 the result would be 0.256, which is held at 1 so
    // that a picture never loses a side.
    const Case cases[] = {
        {1280, 800, 1280, 800}, {2560, 1600, 1280, 800}, {3000, 10, 1280, 4}, {10, 3000, 4, 1280},
        {1281, 700, 1280, 699}, {640, 1280, 640, 1280}, {5000, 1, 1280, 1},
    };
    for (const auto& c : cases) {
        RgbaImage picture = filled(c.width, c.height, 200, 100, 50);
        picture.pixels[0] = 0;  // a copy is the same picture, a resampled one is not
        RgbaImage shrunk = shrink_screenshot(picture);
        EXPECT_EQ(shrunk.width, c.to_width) << c.width << "x" << c.height;
        EXPECT_EQ(shrunk.height, c.to_height) << c.width << "x" << c.height;
        EXPECT_EQ(shrunk.pixels.size(), std::size_t(c.to_width) * c.to_height * 4);
        // Equal pictures are expected exactly when both sides already fit in 1280. The single
        // altered byte makes the two sides of this test differ for a picture that was resampled.
        EXPECT_EQ(shrunk == picture, c.width <= 1280 && c.height <= 1280) << c.width << "x" << c.height;
    }
}

TEST_F(PaneScreen, the_fingerprint_is_64_by_36_luma_bytes) {
    struct Case {
        std::uint8_t r, g, b, luma;
    };
    // The expected bytes fit the Rec. 709 luma weights: 0.2126 * 255 = 54.2, 0.7152 * 255 = 182.4
    // and 0.0722 * 255 = 18.4. White must be 255 although 54 + 182 + 18 is 254, so the channels
    // have to be summed before the result is made a whole number.
    const Case cases[] = {{255, 0, 0, 54}, {0, 255, 0, 182}, {0, 0, 255, 18}, {255, 255, 255, 255}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        // 1280x400 is not a 16:9 picture, yet the print is still 64 by 36: the size is fixed and
        // the picture is stretched to it.
        GrayImage print = screen_fingerprint(filled(1280, 400, c.r, c.g, c.b));
        EXPECT_EQ(print, gray(c.luma)) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
    // One pixel by one, a size no real print has, so comparing it with any real print counts as a
    // change even when the screen is black.
    EXPECT_EQ(blank_fingerprint(), (GrayImage{.width = 1, .height = 1, .pixels = {0}}));
}

// Two kinds of change must be seen: a strong one in a few pixels and a faint one across the whole
// screen. The cases sit on both sides of each limit: two pixels by 25 count and by 24 do not, all
// pixels by 2 count and by 1 do not, and a single pixel does not count even at 255.
TEST_F(PaneScreen, small_differences_are_no_change_and_real_ones_are) {
    struct Case {
        const char* name;
        std::size_t pixels;  // how many pixels differ from the start, by `by`
        int by;
        bool changed;
    };
    const Case cases[] = {
        {"nothing", 0, 0, false},          {"one pixel by 255", 1, 255, false}, {"two pixels by 25", 2, 25, true},
        {"two pixels by 24", 2, 24, false}, {"all by 1", 64 * 36, 1, false},     {"all by 2", 64 * 36, 2, true},
    };
    for (const auto& c : cases) {
        GrayImage old_print = gray(0), new_print = gray(0);
        // Spreads the changed pixels out: the second lands at index 7, not beside the first. As 7
        // and 2304 share no factor, the "all" cases still reach each index exactly once.
        for (std::size_t i = 0; i < c.pixels; ++i) new_print.pixels[i * 7 % new_print.pixels.size()] = std::uint8_t(c.by);
        EXPECT_EQ(screen_changed(old_print, new_print), c.changed) << c.name;
        // The pixels are unsigned bytes, so the comparison is run both ways round to catch a
        // difference that is right in one direction and wraps in the other.
        EXPECT_EQ(screen_changed(new_print, old_print), c.changed) << c.name << ", the other way";
    }
    EXPECT_TRUE(screen_changed(blank_fingerprint(), gray(0)));
    // Two empty prints have no pixels to compare and must come out as no change.
    EXPECT_FALSE(screen_changed(GrayImage{}, GrayImage{}));
}

// The looks share one pane and run in order, each starting from what the one before left.
// Inserting or moving a row changes what the later rows mean.
TEST_F(PaneScreen, a_still_screen_is_shown_once_unless_asked_again) {
    const std::string p = pane("p");
    // A display to the left of the main one has a negative x. The picture is shrunk to 1280 wide
    // while these bounds must be kept as they are, since the two together relate a point in the
    // picture to the real screen.
    const DisplayBounds display{.x = -2560, .y = 0, .w = 2560, .h = 1600};
    capture->show(filled(2560, 1600, 30, 60, 90), display);
    struct Look {
        const char* name;
        std::function<void()> before;
        bool force;
        Kind kind;
    };
    const Look looks[] = {
        {"first look", [] {}, false, Kind::Picture},
        {"still screen", [] {}, false, Kind::NoChange},
        {"asked again", [] {}, true, Kind::Picture},
        {"after real input", [&] { blank_pane_fingerprint(p); }, false, Kind::Picture},
        {"the persona's own picture", [&] {
             // This print equals the one the next capture will give, as 2560x1600 shrinks to
             // 1280x800 in the same colour. The Picture that follows is therefore not due to a
             // difference in pixels: a picture stored this way does not count as one the look has
             // already shown.
             store_pane_shot(p, ScreenShot{.fingerprint = screen_fingerprint(filled(1280, 800, 30, 60, 90)),
                                           .pixels = filled(1280, 800, 30, 60, 90), .width = 1280, .height = 800,
                                           .display = display, .fresh = true});
         }, false, Kind::Picture},
        {"still again", [] {}, false, Kind::NoChange},
        {"changed screen", [&] { capture->show(filled(2560, 1600, 200, 60, 90), display); }, false, Kind::Picture},
        {"another size", [&] { capture->show(filled(2560, 1440, 200, 60, 90), display); }, false, Kind::Picture},
    };
    for (const auto& look : looks) {
        look.before();
        PaneShot shot = take_pane_screenshot(p, look.force);
        ASSERT_EQ(shot.kind, look.kind) << look.name << ": " << shot.failure;
        if (shot.kind == Kind::Picture) {
            // FF D8 are the two bytes every JPEG begins with, enough to tell that an encoded
            // picture came back.
            EXPECT_EQ(shot.jpeg.substr(0, 2), "\xFF\xD8") << look.name;
            EXPECT_EQ(shot.width, 1280u) << look.name;
            auto geometry = pane_picture_geometry(p);
            ASSERT_TRUE(geometry);
            EXPECT_EQ(geometry->width, shot.width);
            EXPECT_EQ(geometry->height, shot.height);
            EXPECT_EQ(geometry->display, display);
            EXPECT_TRUE(pane_screen_entry(p)->shot->fresh);
        }
    }
    // The last row goes from 1600 to 1440 high in the same flat colour, so its 64 by 36 print is
    // unchanged and the size alone makes it a new picture. 1440 is halved with the width, giving
    // 720.
    EXPECT_EQ(pane_picture_geometry(p)->height, 720u);
}

TEST_F(PaneScreen, a_failed_look_changes_nothing_and_test_runs_see_no_screen) {
    const std::string p = pane("p");
    capture->show(filled(800, 600, 1, 2, 3));
    ASSERT_EQ(take_pane_screenshot(p, false).kind, Kind::Picture);
    // A copy, not a reference into the table, so it still holds the old pixels if the failed look
    // below were to replace them.
    const ScreenShot before = *pane_screen_entry(p)->shot;
    {
        std::scoped_lock guard(capture->lock);
        capture->next = std::unexpected(std::string("The screen could not be seen: no reply."));
    }
    // Forced, so the look can't end early as NoChange and must meet the capture's failure. The
    // failure text is passed on word for word.
    PaneShot failed = take_pane_screenshot(p, true);
    EXPECT_EQ(failed.kind, Kind::Failed);
    EXPECT_EQ(failed.failure, "The screen could not be seen: no reply.");
    EXPECT_EQ(pane_screen_entry(p)->shot->pixels, before.pixels);

    capture->show(filled(800, 600, 1, 2, 3));
    // Taken before the hidden look, which must be refused before it reaches the capture platform.
    // A screen is on show at this point, so a look that slipped through would succeed and raise
    // the count.
    const int captures = capture->captures;
    {
        testing::TestRunScope hidden(true);
        PaneShot hidden_shot = take_pane_screenshot(pane("hidden"), true);
        EXPECT_EQ(hidden_shot.kind, Kind::Failed);
        EXPECT_EQ(hidden_shot.failure, "The real screen is off in test runs");
    }
    EXPECT_EQ(capture->captures, captures);
    set_capture_platform(nullptr);
    // With no platform set the answer is the same as in a test run, even for a pane that already
    // has a picture.
    EXPECT_EQ(take_pane_screenshot(p, true).failure, "The real screen is off in test runs");
}

TEST_F(PaneScreen, the_stop_ends_every_run_puts_drive_back_to_dry_run_and_wakes_waiters) {
    const std::string drive = pane("drive"), guide = pane("guide"), dry = pane("dry"), off = pane("off");
    (void)set_pane_screen(drive, true, ScreenMode::Drive);
    ASSERT_TRUE(set_pane_drive_ok(drive, true));
    (void)set_pane_screen(guide, true, ScreenMode::Guide);
    (void)set_pane_screen(dry, true, ScreenMode::DryRun);
    (void)set_pane_screen(off, false, ScreenMode::Drive);

    auto running = std::make_shared<RunControl>(), other = std::make_shared<RunControl>(),
         ended = std::make_shared<RunControl>();
    for (const auto& control : {running, other, ended}) screen_runs().add(control);
    // A run that has left the list must not be reached by a later stop, which is checked below
    // through its untouched flag.
    screen_runs().remove(ended);

    // Read before the thread starts. If the stop comes before the waiter begins to wait, the count
    // already differs from `seen` and the waiter still sees the change.
    const std::uint64_t seen = screen_stop_count().value();
    // The future of std::async waits for its thread when destroyed, so the deadline inside also
    // keeps a failed assertion below from hanging the whole program.
    auto waiter = std::async(std::launch::async, [seen] {
        return screen_stop_count().wait_change(seen, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    });
    stop_all_screen_work();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the waiter was not woken";
    // One stop moves the count by exactly one, however many runs and panes it touches.
    EXPECT_EQ(waiter.get(), seen + 1);
    EXPECT_EQ(screen_stop_count().value(), seen + 1);

    EXPECT_TRUE(running->stop);
    EXPECT_TRUE(other->stop);
    EXPECT_FALSE(ended->stop);
    // The list of runs is shared by the whole program and a stop doesn't have to empty it, so the
    // test takes its own runs out again.
    screen_runs().remove(running);
    screen_runs().remove(other);

    struct Case {
        std::string pane;
        const char* state;
    };
    // Only the Drive pane changes: it falls to Dry run and loses its OK but stays on. Guide stays
    // Guide, and the pane that is off isn't switched on.
    const Case cases[] = {
        {drive, R"({"on":true,"mode":"dry","driveOk":false})"},
        {guide, R"({"on":true,"mode":"guide","driveOk":false})"},
        {dry, R"({"on":true,"mode":"dry","driveOk":false})"},
        {off, R"({"on":false,"mode":"dry","driveOk":false})"},
    };
    for (const auto& c : cases) {
        json::value state = screen_state_answer(c.pane);
        state.as_object().erase("mac");
        EXPECT_EQ(write_json(state), c.state) << c.pane;
    }
    // Without a stop, a wait ends at its deadline with the same value.
    EXPECT_EQ(screen_stop_count().wait_change(seen + 1, std::chrono::steady_clock::now()), seen + 1);
}

TEST_F(PaneScreen, the_pages_read_and_set_the_switch_and_close_panes) {
    testing::AppFixture fixture;
    const std::string p = pane("p");
    // The page's read makes the entry, as screen_state_answer() does, which the next line checks.
    EXPECT_EQ(fixture.answer_text("screen_get", json::object{{"pane", p}}), R"({"on":false,"mode":"dry","driveOk":false})");
    EXPECT_TRUE(pane_screen_entry(p));
    EXPECT_EQ(fixture.answer_text("screen_set", json::object{{"pane", p}, {"on", false}, {"mode", "drive"}}),
              R"({"on":false,"mode":"dry","driveOk":false})");
    EXPECT_EQ(fixture.answer_text("screen_set", json::object{{"pane", p}, {"on", true}, {"mode", "drive"}}),
              R"({"on":true,"mode":"drive","driveOk":false,"mac":{"screen":null,"hands":null}})");
    ASSERT_TRUE(set_pane_drive_ok(p, true));
    // The page's Stop has the same effect as the global one: Drive falls to Dry run while the pane
    // stays on.
    EXPECT_EQ(fixture.answer_text("pemmobar_stop"), "null");
    EXPECT_EQ(pane_screen_mode(p), ScreenMode::DryRun);
    EXPECT_TRUE(pane_screen_on(p));

    const std::string none = pane("never seen");
    // Closing a pane that has no entry is answered like any other close and must not make one.
    // Both names are also removed again at the end of the test, so removal has to accept a missing
    // pane.
    for (const std::string& closed : {p, none}) {
        EXPECT_EQ(fixture.answer_text("drop_pane", json::object{{"pane", closed}}), "null");
        EXPECT_FALSE(pane_screen_entry(closed)) << closed;
    }
}

TEST_F(PaneScreen, screen_set_refuses_wrong_arguments_before_anything_changes) {
    testing::AppFixture fixture;
    const std::string p = pane("p");
    struct Case {
        json::object args;
        std::string error;
    };
    // A missing key, a wrong type and an unknown value each have their own message, naming the
    // argument at fault. Mode names are matched by case, so "Drive" is refused although "drive" is
    // valid.
    const Case cases[] = {
        {{{"on", true}, {"mode", "guide"}}, "invalid args `pane` for command `screen_set`: command screen_set missing required key pane"},
        {{{"pane", p}, {"mode", "guide"}}, "invalid args `on` for command `screen_set`: command screen_set missing required key on"},
        {{{"pane", p}, {"on", true}}, "invalid args `mode` for command `screen_set`: command screen_set missing required key mode"},
        {{{"pane", p}, {"on", true}, {"mode", "fly"}},
         "invalid args `mode` for command `screen_set`: unknown variant `fly`, expected one of `dry`, `guide`, `drive`"},
        {{{"pane", p}, {"on", true}, {"mode", "Drive"}},
         "invalid args `mode` for command `screen_set`: unknown variant `Drive`, expected one of `dry`, `guide`, `drive`"},
        {{{"pane", p}, {"on", true}, {"mode", 2}},
         "invalid args `mode` for command `screen_set`: invalid type: integer `2`, expected a string"},
        {{{"pane", p}, {"on", "yes"}, {"mode", "drive"}},
         "invalid args `on` for command `screen_set`: invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixture.error_of("screen_set", c.args), c.error);
    // Most of the refused calls named this pane, so an entry here would mean that one of them
    // acted before all its arguments were checked.
    EXPECT_FALSE(pane_screen_entry(p));
    EXPECT_EQ(fixture.error_of("screen_get", json::object()),
              "invalid args `pane` for command `screen_get`: command screen_get missing required key pane");
}

}  // namespace
}  // namespace qv
