/*
 * Tests the bar as a whole: which pane it serves, when its two windows exist and where they sit,
 * what the pill says, and how bubbles appear and go. A test changes panes or reports answers and
 * runs, lets queued work go with `run_jobs`, and then reads the state, the window records or the
 * emitted events. Pane changes go through the real table, and time moves only when a test moves
 * it. Expected positions are in pixels for windows and in points from the screen's corner for
 * bubbles.
 */
#include "screen/bar/bar_state.h"

#include "bar_fixture.h"
#include "util/json.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using testing::BarTest;

// Gives the suite its name. Inside this unnamed namespace `PersonaBar` means this fixture, not the
// bar class that `the_bar()` returns.
class PersonaBar : public BarTest {};

// A null pane in the state means that none is served, and becomes an empty optional.
std::optional<std::string> served(const json::object& state) {
    const json::value& pane = state.at("pane");
    if (pane.is_null()) return std::nullopt;
    return std::string(pane.get_string());
}

std::string pill_text(const json::object& state) {
    return std::string(state.at("pill").as_object().at("text").get_string());
}

// The display does not start at 0, 0, so a bubble placed without subtracting the origin gives
// wrong numbers.
const PictureGeometry kGeometry{.width = 1280, .height = 720, .display = {.x = 100, .y = 50, .w = 1280, .h = 720}};

TEST_F(PersonaBar, follows_the_pane_last_put_in_guide_or_drive_then_the_typed_pane) {
    const std::string first = pane("first"), second = pane("second");
    // Before any pane is set the state still has its keys, with nulls for pane and mode.
    EXPECT_EQ(state().at("shown"), false);
    EXPECT_TRUE(state().at("pane").is_null());
    EXPECT_TRUE(state().at("mode").is_null());

    set_screen(first, true, ScreenMode::Guide);
    set_screen(second, true, ScreenMode::Drive);
    // Both panes qualify here; the one set last wins.
    EXPECT_EQ(served(state()), second);
    EXPECT_EQ(state().at("mode"), "Drive");

    // The second's run left steps and bubbles; going back to the first starts them empty.
    the_bar().run_starts(second, ScreenMode::Guide, kGeometry, {BarStep{.text = "Click", .point = BarPoint{200, 100}}});
    // Makes sure there is something to clear before the pane changes.
    ASSERT_EQ(the_bar().copy().bubbles.size(), 1u);
    set_screen(second, true, ScreenMode::DryRun);
    // The second no longer qualifies in Dry run, and the first is still in Guide, so the bar falls
    // back to it.
    EXPECT_EQ(served(state()), first);
    EXPECT_TRUE(the_bar().copy().steps.empty());
    EXPECT_TRUE(the_bar().copy().bubbles.empty());

    // Typed to while in Dry run, the pane stays served until its switch goes off.
    set_screen(first, true, ScreenMode::DryRun);
    EXPECT_EQ(served(state()), std::nullopt);
    set_screen(first, true, ScreenMode::Guide);
    // Marks the served pane as typed to. The same change to Dry run that ended its service above
    // now leaves it served.
    ASSERT_TRUE(the_bar().take_typed_pane());
    set_screen(first, true, ScreenMode::DryRun);
    EXPECT_EQ(served(state()), first);
    EXPECT_EQ(state().at("mode"), "Dry run");
    // Only the switch differs from the step before, which shows that the switch, and not the mode,
    // ends a typed pane's service.
    set_screen(first, false, ScreenMode::DryRun);
    EXPECT_EQ(served(state()), std::nullopt);
    EXPECT_EQ(write_json(last("pemmobar").as_object().at("shown")), "false");
}

TEST_F(PersonaBar, both_windows_exist_exactly_while_a_pane_is_served_and_only_the_overlay_for_captions) {
    const std::string p = pane("p");
    // Lets any queued work run first, so the empty map shows that no window is made without a
    // pane.
    run_jobs();
    EXPECT_TRUE(windows->windows.empty());

    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    EXPECT_TRUE(windows->exists(PersonaWindow::Bar));
    EXPECT_TRUE(windows->exists(PersonaWindow::Overlay));
    // A test run makes and places them, and never shows them.
    EXPECT_FALSE(windows->record(PersonaWindow::Bar).shown);
    EXPECT_TRUE(windows->record(PersonaWindow::Bar).at);
    EXPECT_EQ(state().at("up"), true);

    set_screen(p, true, ScreenMode::DryRun);
    run_jobs();
    // Dry run without typing ends the service, and both windows are destroyed, not only hidden.
    EXPECT_TRUE(windows->windows.empty());
    EXPECT_EQ(state().at("up"), false);

    // Captions on and a switch on: the overlay alone, and the bar state says no pane.
    talk = std::make_shared<TalkState>(TalkSetup{});
    // The earlier bar was built without talk back, so it has to be replaced to get the new state.
    new_bar();
    {
        std::lock_guard guard(talk->lock);
        talk->captions = true;
    }
    // The pane already has this switch and mode; setting it again is what tells the new bar about
    // it.
    set_screen(p, true, ScreenMode::DryRun);
    run_jobs();
    EXPECT_FALSE(windows->exists(PersonaWindow::Bar));
    EXPECT_TRUE(windows->exists(PersonaWindow::Overlay));
    // `shown` follows the served pane, not the overlay, so it stays false although a window
    // exists.
    EXPECT_EQ(state().at("shown"), false);
    set_screen(p, false, ScreenMode::DryRun);
    run_jobs();
    EXPECT_TRUE(windows->windows.empty());
}

TEST_F(PersonaBar, shows_the_windows_outside_a_test_run_and_reports_a_window_that_does_not_open) {
    // Has to come before the first `the_bar()`, which passes it on.
    test_run = false;
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    EXPECT_TRUE(windows->record(PersonaWindow::Bar).shown);
    EXPECT_TRUE(windows->record(PersonaWindow::Overlay).shown);

    // `refuse` acts only when a window is made, so the existing ones must go before the next part
    // can see a failure.
    set_screen(p, false, ScreenMode::DryRun);
    run_jobs();
    windows->refuse = true;
    ::testing::internal::CaptureStderr();
    set_screen(p, true, ScreenMode::Drive);
    run_jobs();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Both windows are tried: the failure of the first does not keep the second from being made
    // and reported.
    EXPECT_NE(said.find("Pemmo's pemmobar window did not open: no display"), std::string::npos) << said;
    EXPECT_NE(said.find("Pemmo's pemmobubble window did not open: no display"), std::string::npos) << said;
    // `up` tells whether the windows are there and `shown` whether a pane is served, so the two
    // differ after a failure.
    EXPECT_EQ(state().at("up"), false);
    EXPECT_EQ(state().at("shown"), true);

    // Made but not shown: said in the log as well.
    set_screen(p, false, ScreenMode::DryRun);
    run_jobs();
    // Making works again and only showing fails, so a record exists but is not marked as shown.
    windows->refuse = false;
    windows->refuse_show = true;
    ::testing::internal::CaptureStderr();
    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    const std::string unshown = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(unshown.find("Pemmo's pemmobar window did not show: the window manager said no"), std::string::npos)
        << unshown;
    EXPECT_FALSE(windows->record(PersonaWindow::Bar).shown);
}

TEST_F(PersonaBar, places_the_bar_by_its_saved_centre_within_the_screen_and_the_overlay_one_pixel_short) {
    struct Case {
        const char* name;
        BarScreenRect screen;
        double scale;
        // Any JSON value, so malformed settings can be written too; empty means that the key is
        // removed.
        std::optional<json::value> saved;
        std::pair<std::int32_t, std::int32_t> bar;
    };
    // The left edge is the screen's left plus the saved fraction of its width, less half the bar,
    // kept within the screen. At scale 1 the bar is 520 wide: 0.25 on the second screen gives 1920
    // + 480 - 260 = 2140, and 7 stops at 1920 - 520 = 1400. When the bar does not fit, the left
    // edge wins, so 10 + 150 - 260 becomes 10. Unusable settings count as the middle, and a scale
    // of 0 counts as 1.
    const Case cases[] = {
        // 1040 wide, its centre in the middle, 12 pixels below the top.
        {"scale 2, none saved", {0, 0, 1920, 1080}, 2, std::nullopt, {440, 12}},
        {"scale 1 on a second screen", {1920, 0, 1920, 1080}, 1, json::object{{"x", 0.25}}, {1920 + 480 - 260, 6}},
        {"saved at the left edge", {0, 0, 1920, 1080}, 1, json::object{{"x", 0}}, {0, 6}},
        {"saved past the right edge", {0, 0, 1920, 1080}, 1, json::object{{"x", 7}}, {1400, 6}},
        {"a screen narrower than the bar", {10, 20, 300, 200}, 1, json::object{{"x", 0.5}}, {10, 26}},
        {"malformed", {0, 0, 1920, 1080}, 1, json::value("left"), {700, 6}},
        {"x not a number", {0, 0, 1920, 1080}, 1, json::object{{"x", "0.1"}}, {700, 6}},
        {"a scale that cannot be read", {0, 0, 1920, 1080}, 0, std::nullopt, {700, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh layer for each case, so no record from the case before can satisfy the checks;
        // `new_bar()` then lets the next bar use it.
        windows = std::make_shared<testing::FakeWindowLayer>();
        windows->monitor = c.screen;
        windows->window_scale = c.scale;
        new_bar();
        // Written before the bar is made again, as the saved place is read at its first placement.
        // Without the erase, a case that saves nothing would get the previous case's value.
        ASSERT_TRUE(update_store_file(*store, "settings", [&](json::object& settings) {
            if (c.saved) settings["pemmobar"] = *c.saved;
            else settings.erase("pemmobar");
        }));
        const std::string p = pane(c.name);
        set_screen(p, true, ScreenMode::Guide);
        run_jobs();
        EXPECT_EQ(windows->record(PersonaWindow::Bar).at, c.bar);
        EXPECT_EQ(windows->record(PersonaWindow::Overlay).at, std::pair(c.screen.x, c.screen.y));
        // On a screen 1080 high the overlay is 1079 high, while its width stays full.
        EXPECT_EQ(windows->record(PersonaWindow::Overlay).size, std::pair(c.screen.w, c.screen.h - 1));
        // The pane table outlives the bar, so the pane is switched off before the next case
        // starts.
        set_screen(p, false, ScreenMode::DryRun);
        run_jobs();
    }
}

TEST_F(PersonaBar, the_screen_is_the_main_windows_monitor_else_the_main_display_else_full_hd) {
    // Only the display is set, so this is the second choice, with no monitor known.
    windows->display = BarScreenRect{.x = 5, .y = 6, .w = 800, .h = 600};
    EXPECT_EQ(the_bar().screen_rect(), (BarScreenRect{5, 6, 800, 600}));
    // Cached: a monitor found later does not move it.
    windows->monitor = BarScreenRect{.x = 0, .y = 0, .w = 100, .h = 100};
    EXPECT_EQ(the_bar().screen_rect(), (BarScreenRect{5, 6, 800, 600}));
    // The remembered screen belongs to the bar, so a new one asks the window layer again.
    new_bar();
    windows->display.reset();
    windows->monitor.reset();
    EXPECT_EQ(the_bar().screen_rect(), kFallbackScreen);
    // The state gives the screen as left, top, width and height.
    EXPECT_EQ(write_json(state().at("rect")), "[0,0,1920,1080]");
}

TEST_F(PersonaBar, a_drag_moves_from_where_it_began_stays_on_the_screen_and_saves_only_at_its_end) {
    windows->monitor = BarScreenRect{.x = 0, .y = 0, .w = 1920, .h = 1080};
    windows->window_scale = 2;
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    // At scale 2 the bar is 1040 pixels wide, so centred it starts at 960 - 520 = 440. The
    // distances below count from here.
    ASSERT_EQ(windows->record(PersonaWindow::Bar).at, std::pair(440, 12));

    // Every call places the bar from the drag's start; points become pixels at scale 2.
    EXPECT_EQ(write_json(*the_bar().drag(50, false)), R"({"x":540,"y":12})");
    // The distance is the whole way since the drag began, not since the last call: 100.25 points
    // are 200.5 pixels, and 440 + 200.5 rounds to 641, with nothing added from the 540 before.
    EXPECT_EQ(write_json(*the_bar().drag(100.25, false)), R"({"x":641,"y":12})");
    // The two moves so far were not the end of the drag, so nothing is in the store yet.
    EXPECT_FALSE(read_setting(*store, "pemmobar"));
    // Far past either edge it stops at the edge.
    EXPECT_EQ(write_json(*the_bar().drag(-5000, false)), R"({"x":0,"y":12})");
    // The furthest left edge is 1920 - 1040 = 880. This call ends the drag and saves the centre,
    // (880 + 520) / 1920 = 0.729.
    EXPECT_EQ(write_json(*the_bar().drag(5000, true)), R"({"x":880,"y":12})");
    EXPECT_EQ(write_json(*read_setting(*store, "pemmobar")), R"({"x":0.729})");

    // The next drag starts anew from where this one ended; the centre's fraction has 3 decimals.
    EXPECT_EQ(write_json(*the_bar().drag(-100.5, true)), R"({"x":679,"y":12})");
    // The drag began at 880 and went 201 pixels left to 679, so the centre is 1199 / 1920, which
    // is 0.6245 before the cut to three decimals.
    EXPECT_EQ(write_json(*read_setting(*store, "pemmobar")), R"({"x":0.624})");

    // Placed again (as after a restart), the bar comes back where it was saved, within the rounding of its centre.
    new_bar();
    // Empties the records, so that the new bar has to make and place both windows again.
    windows->windows.clear();
    set_screen(p, true, ScreenMode::Drive);
    run_jobs();
    // 0.624 of 1920 is 1198.08, less 520 gives 678: one pixel off 679, because only the fraction
    // was saved.
    EXPECT_EQ(windows->record(PersonaWindow::Bar).at, std::pair(678, 12));

    windows->readable = false;
    // When the window cannot be read, the drag fails with the window layer's own message.
    EXPECT_EQ(the_bar().drag(10, true).error(), "The window is gone");
}

TEST_F(PersonaBar, a_drag_asks_the_window_for_its_scale_and_frame_once_at_its_start) {
    windows->monitor = BarScreenRect{.x = 0, .y = 0, .w = 1920, .h = 1080};
    windows->window_scale = 2;
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    // Placing the windows may read them too, so only the reads after this point are counted.
    const int scales = windows->scale_reads, frames = windows->frame_reads;
    for (double dx : {10.0, 20.0, 30.0}) ASSERT_TRUE(the_bar().drag(dx, false));
    ASSERT_TRUE(the_bar().drag(40, true));
    // Four calls, one drag: the later ones work from the scale and frame kept since its start.
    EXPECT_EQ(windows->scale_reads - scales, 1);
    EXPECT_EQ(windows->frame_reads - frames, 1);
    // The next drag reads them again: the window may have moved to another screen.
    ASSERT_TRUE(the_bar().drag(5, true));
    // The drag before ended with `true`, so this single call is a drag of its own and reads once
    // more.
    EXPECT_EQ(windows->scale_reads - scales, 2);
    EXPECT_EQ(windows->frame_reads - frames, 2);
}

TEST_F(PersonaBar, the_windows_made_together_are_placed_once_from_the_place_read_at_the_first_placement) {
    windows->monitor = BarScreenRect{.x = 0, .y = 0, .w = 1920, .h = 1080};
    // Written before the bar exists, so its first placement finds it.
    ASSERT_TRUE(update_store_file(*store, "settings", [](json::object& s) { s["pemmobar"] = json::object{{"x", 0.25}}; }));
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    run_jobs();
    // Two windows are made in one go, and neither is placed a second time on the other's account.
    EXPECT_EQ(windows->record(PersonaWindow::Bar).moves, 1);
    EXPECT_EQ(windows->record(PersonaWindow::Overlay).moves, 1);
    EXPECT_EQ(windows->record(PersonaWindow::Bar).at, std::pair(480 - 260, 6));

    // The settings file is not read again for the next placement; a drag's end sets the place.
    ASSERT_TRUE(update_store_file(*store, "settings", [](json::object& s) { s["pemmobar"] = json::object{{"x", 0.9}}; }));
    the_bar().place_windows();
    // Still the place from 0.25. With the 0.9 now in the file the bar would stand at the right
    // edge.
    EXPECT_EQ(windows->record(PersonaWindow::Bar).at, std::pair(480 - 260, 6));
    // Starts from 220 and adds 100 at scale 1. Ending the drag replaces the remembered centre with
    // (320 + 260) / 1920 = 0.302.
    ASSERT_EQ(write_json(*the_bar().drag(100, true)), R"({"x":320,"y":6})");
    // Placing from 0.302 gives a centre of 579.84; less 260 and without the fraction that is 319,
    // not 320.
    the_bar().place_windows();
    // Within the rounding of its centre.
    EXPECT_EQ(windows->record(PersonaWindow::Bar).at, std::pair(319, 6));
}

TEST_F(PersonaBar, the_pill_says_what_the_persona_really_does_first_row_first) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Drive);
    // With nothing going on, the pill has both its state and its text empty.
    EXPECT_EQ(state().at("pill"), (json::object{{"state", ""}, {"text", ""}}));
    // The listening belongs to a pane the bar does not serve, and the pill tells of it all the
    // same.
    the_bar().talk_event(json::object{{"pane", "elsewhere"}, {"level", 0.5}}, {});
    EXPECT_EQ(pill_text(state()), "Listening");
    the_bar().pane_busy(p, true);
    // The level from before still holds; being busy simply ranks above listening.
    EXPECT_EQ(pill_text(state()), "Thinking");
    const std::string long_text(100, 'x');
    the_bar().run_starts(p, ScreenMode::Drive, kGeometry, {BarStep{.text = long_text, .point = std::nullopt}});
    // The step's text is cut to 80 characters, without dots and not counting the words in front.
    EXPECT_EQ(pill_text(state()), "Doing: " + std::string(80, 'x'));
    EXPECT_EQ(state().at("pill").as_object().at("state"), "doing");
    the_bar().run_ends(p, true);
    // The answer is still busy here, so a pause outranks Thinking.
    EXPECT_EQ(pill_text(state()), "Paused (you moved the mouse)");
    the_bar().run_ends(p, false);
    // An end without a pause clears the paused text, and the busy answer shows again.
    EXPECT_EQ(pill_text(state()), "Thinking");
}

TEST_F(PersonaBar, the_last_bubbles_and_a_pause_stay_six_seconds_after_the_last_busy_change) {
    const std::string p = pane("p"), other = pane("other");
    set_screen(p, true, ScreenMode::Guide);
    // One whole answer with a single bubble; its last call is the busy change that the six seconds
    // count from.
    const auto show_one = [&] {
        the_bar().pane_busy(p, true);
        the_bar().run_starts(p, ScreenMode::Guide, kGeometry, {BarStep{.text = "Click", .point = BarPoint{300, 300}}});
        the_bar().pane_busy(p, false);
    };
    show_one();
    run_jobs(std::chrono::milliseconds(5999));
    // One millisecond short of the six seconds, the bubble is still there.
    EXPECT_EQ(the_bar().copy().bubbles.size(), 1u);
    run_jobs(std::chrono::milliseconds(1));
    EXPECT_TRUE(the_bar().copy().bubbles.empty());
    // The windows are told as well, with an empty list, not only the bar's own state.
    EXPECT_EQ(write_json(last("bubbles")), R"({"list":[],"talk":false})");

    // Another pane's answer within the six seconds keeps them six seconds past its own start and end.
    show_one();
    run_jobs(std::chrono::milliseconds(3000));
    the_bar().pane_busy(other, true);
    run_jobs(std::chrono::milliseconds(3000));
    // Six seconds after its own answer the bubble stays, since the other pane's answer is still
    // running. It began at three seconds, before the first wait was over.
    EXPECT_EQ(the_bar().copy().bubbles.size(), 1u);
    // The end of the other answer starts a new six seconds, so the bubble goes at twelve seconds
    // after its own answer ended.
    the_bar().pane_busy(other, false);
    run_jobs(std::chrono::milliseconds(5999));
    EXPECT_EQ(the_bar().copy().bubbles.size(), 1u);
    run_jobs(std::chrono::milliseconds(1));
    EXPECT_TRUE(the_bar().copy().bubbles.empty()) << "they do not outstay the answers for good";

    // A run the user paused says so after its answer ended, then the pill goes quiet with the bubbles.
    the_bar().pane_busy(p, true);
    the_bar().run_starts(p, ScreenMode::Guide, kGeometry, {BarStep{.text = "Click", .point = BarPoint{300, 300}}});
    the_bar().run_ends(p, true);
    the_bar().pane_busy(p, false);
    // The answer is over, so without the kept pause the pill would be empty.
    EXPECT_EQ(pill_text(state()), "Paused (you moved the mouse)");
    run_jobs(std::chrono::milliseconds(6000));
    EXPECT_EQ(pill_text(state()), "");
    EXPECT_TRUE(the_bar().copy().bubbles.empty());
}

TEST_F(PersonaBar, bubbles_are_numbered_from_the_answer_start_and_placed_from_the_screens_origin) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    the_bar().pane_busy(p, true);
    // The run's display becomes the screen; its origin is the overlay's top-left.
    the_bar().run_starts(p, ScreenMode::Guide, kGeometry,
                         {BarStep{.text = std::nullopt, .point = BarPoint{150, 80}},
                          BarStep{.text = "Click \"Save\"", .point = BarPoint{500, 300}},
                          BarStep{.text = "Type \"hi\"", .point = std::nullopt},
                          BarStep{.text = "Point", .point = BarPoint{110, 60}}});
    // Taken from the run's geometry, though the bar had no monitor set and would else use its
    // fallback screen.
    EXPECT_EQ(the_bar().copy().rect, (BarScreenRect{100, 50, 1280, 720}));
    // The first step has no text, so it gets neither a bubble nor a number. Save is at 500 - 100 =
    // 400 and 300 - 50 = 250. The typing step has no point of its own, so it takes over the place
    // of the bubble before and shows no dot.
    EXPECT_EQ(write_json(last("bubbles")),
              R"({"list":[{"id":1,"n":1,"text":"Click \"Save\"","x":400,"y":250,"dot":true},)"
              R"({"id":2,"n":2,"text":"Type \"hi\"","x":400,"y":250,"dot":false},)"
              R"({"id":3,"n":3,"text":"Point","x":10,"y":10,"dot":true}],"talk":false})");

    // The next run of the same answer goes on counting; a new answer starts at 1, ids never do.
    the_bar().run_starts(p, ScreenMode::DryRun, kGeometry, {BarStep{.text = "Would scroll down", .point = std::nullopt}});
    // The answer has not ended, so counting goes on after the three bubbles of its first run.
    EXPECT_EQ(the_bar().copy().bubbles.at(0).n, 4);
    // A step without a point takes the last point of the previous run: 110 - 100 = 10.
    EXPECT_EQ(the_bar().copy().bubbles.at(0).x, 10);
    // Ending and starting the answer is what sets the numbers back; the id still goes on, to 5.
    the_bar().pane_busy(p, false);
    the_bar().pane_busy(p, true);
    the_bar().run_starts(p, ScreenMode::Guide, kGeometry, {BarStep{.text = "Here", .point = BarPoint{100, 50}}});
    EXPECT_EQ(the_bar().copy().bubbles.at(0), (Bubble{.id = 5, .n = 1, .text = "Here", .x = 0, .y = 0, .dot = true}));
}

TEST_F(PersonaBar, a_first_step_without_any_point_sits_below_the_screens_middle) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Guide);
    the_bar().run_starts(p, ScreenMode::Guide, kGeometry, {BarStep{.text = "Press Cmd+S", .point = std::nullopt}});
    // Half of the 1280 wide display. Both numbers count from the display's corner, so its origin
    // of 100, 50 is not in them.
    EXPECT_EQ(the_bar().copy().bubbles.at(0).x, 640);
    EXPECT_EQ(the_bar().copy().bubbles.at(0).y, 140);
    // The dot marks a step's real point, and this step has none.
    EXPECT_FALSE(the_bar().copy().bubbles.at(0).dot);
}

TEST_F(PersonaBar, a_drive_run_shows_one_step_at_a_time_as_the_runner_reports_lines) {
    const std::string p = pane("p");
    set_screen(p, true, ScreenMode::Drive);
    the_bar().run_starts(p, ScreenMode::Drive, kGeometry,
                         {BarStep{.text = "Click", .point = BarPoint{200, 100}}, BarStep{},
                          BarStep{.text = "Type \"x\"", .point = std::nullopt}});
    // Pairs the single bubble's text with the step being done, as the two should agree. A "?"
    // stands for any other number of bubbles.
    const auto shown = [&] {
        const BarState copy = the_bar().copy();
        return std::pair(copy.bubbles.size() == 1 ? copy.bubbles[0].text : "?", copy.doing.value_or(""));
    };
    EXPECT_EQ(shown(), std::pair(std::string("Click"), std::string("Click")));
    // Counted after the start of the run, so only what the reports cause is measured.
    const std::size_t sends = sent_of("bubbles").size();
    the_bar().step_reported(p);  // the line without text: the next with text shows
    // The report moves on to the empty second line; the bar looks ahead to the third and does not
    // go blank.
    EXPECT_EQ(shown(), std::pair(std::string("Type \"x\""), std::string("Type \"x\"")));
    the_bar().step_reported(p);  // still the same step: nothing is sent again
    // The first report sent one update and the second none, since the current line is now the one
    // already shown.
    EXPECT_EQ(sent_of("bubbles").size(), sends + 1);
    // Another pane's report does nothing.
    the_bar().step_reported(pane("other"));
    the_bar().run_ends(p, false);
    // Ending the run clears the step being done.
    EXPECT_EQ(shown().second, "");
}

TEST_F(PersonaBar, a_run_of_a_pane_the_bar_does_not_serve_changes_nothing) {
    const std::string p = pane("p"), other = pane("other");
    set_screen(p, true, ScreenMode::Guide);
    the_bar().run_starts(p, ScreenMode::Guide, kGeometry, {BarStep{.text = "Click", .point = BarPoint{200, 100}}});
    const BarState before = the_bar().copy();
    // Another display with another size and origin, so the screen would visibly change if the bar
    // took up this run.
    const PictureGeometry elsewhere{.width = 640, .height = 480, .display = {.x = 2000, .y = 0, .w = 640, .h = 480}};
    the_bar().run_starts(other, ScreenMode::Guide, elsewhere, {BarStep{.text = "Here", .point = BarPoint{1, 1}}});
    const BarState after = the_bar().copy();
    EXPECT_EQ(after.rect, before.rect);
    EXPECT_EQ(after.steps, before.steps);
    EXPECT_EQ(after.bubbles, before.bubbles);

    // While no pane is served, any run's display becomes the screen, and the windows are placed on it.
    set_screen(p, false, ScreenMode::DryRun);
    run_jobs();
    // An empty list of steps is enough: the screen comes from the geometry alone.
    the_bar().run_starts(other, ScreenMode::Guide, elsewhere, {});
    EXPECT_EQ(the_bar().copy().rect, (BarScreenRect{2000, 0, 640, 480}));
}

TEST_F(PersonaBar, the_bars_stop_puts_its_guide_panes_in_dry_run_forgets_the_typed_pane_and_goes) {
    const std::string guide = pane("guide"), typed = pane("typed");
    set_screen(typed, true, ScreenMode::Guide);
    // Typing to it keeps this pane a candidate in Dry run, so the bar would return to it if
    // stopping only changed the other pane.
    ASSERT_TRUE(the_bar().take_typed_pane());
    set_screen(typed, true, ScreenMode::DryRun);
    set_screen(guide, true, ScreenMode::Guide);
    run_jobs();
    the_bar().stop();
    run_jobs();
    // The mode falls back but the switch stays on, so stopping does not take the screen away from
    // the pane.
    EXPECT_EQ(pane_screen_mode(guide), ScreenMode::DryRun);
    EXPECT_TRUE(pane_screen_on(guide));
    // The typed pane is still switched on in Dry run, so an empty answer means that the bar has
    // forgotten the typing.
    EXPECT_EQ(served(state()), std::nullopt);
    EXPECT_TRUE(windows->windows.empty());
    const json::value switches = last("pemmobar-screen");
    const json::array& listed = switches.as_object().at("panes").as_array();
    // Both panes are listed, also the one whose mode did not change. The order is not the order of
    // setting: `typed` was set first and comes second.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].as_object().at("pane"), json::value(guide));
    // The settings use the short word "dry", where the bar's own state says "Dry run".
    EXPECT_EQ(listed[0].as_object().at("settings").as_object().at("mode"), "dry");
    EXPECT_EQ(listed[1].as_object().at("pane"), json::value(typed));
    EXPECT_EQ(sent_of("pemmobar-screen").at(0).window, "");
}

}  // namespace
}  // namespace qv
