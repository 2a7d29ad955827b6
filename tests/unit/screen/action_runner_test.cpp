// The action runner over the recording backend: how picture pixels become
// screen points and wheel notches, what each mode does with a line, the
// questions it asks and how the user's answers, Esc twice, a pause, our own
// windows and a failing backend end a run; and the real backend's refusals.
#include "screen/action_runner.h"

#include "platform/headless/recording_input.h"
#include "screen/screen_input.h"
#include "support/temp_dir.h"
#include "support/test_run_scope.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace qv {
namespace {

using Kind = LineOutcome::Kind;
using Point = std::pair<std::int32_t, std::int32_t>;

// Picture pixel (x, y) is screen point (100 + 2x, y).
const PictureGeometry kGeometry{.width = 200, .height = 100, .display = {.x = 100, .y = 0, .w = 400, .h = 100}};

// Spelled out by hand so a failed comparison prints words, not numbers. The switch has no default,
// so a compiler that warns about unhandled enumerators can point here when a Kind is added; the
// return after it covers a value outside the list.
std::string kind_name(Kind kind) {
    switch (kind) {
    case Kind::WouldRun: return "WouldRun";
    case Kind::WouldAsk: return "WouldAsk";
    case Kind::WouldRefuse: return "WouldRefuse";
    case Kind::Performed: return "Performed";
    case Kind::Shown: return "Shown";
    case Kind::NotDone: return "NotDone";
    case Kind::RefusedByRules: return "RefusedByRules";
    case Kind::NotUnderstood: return "NotUnderstood";
    case Kind::Failed: return "Failed";
    case Kind::NotRun: return "NotRun";
    }
    return "?";
}

// Joins the kind and its text so the tables below can compare one string per line: a Failed
// outcome with text "x" reads "Failed: x", and a Performed one without text is just "Performed".
std::string outcome_text(const LineOutcome& outcome) {
    return outcome.text.empty() ? kind_name(outcome.kind) : kind_name(outcome.kind) + ": " + outcome.text;
}

// An empty stop means the run went through to its end, shown as "none". Otherwise the tests
// compare the reason's code, such as "stopped", "paused" or "refused".
std::string stop_text(const RunReport& report) {
    return report.stop ? std::string(stop_reason_code(*report.stop)) : "none";
}

// The recording backend with what a screen can answer besides: element
// names, a password field, operations that fail (by their recorded line, a
// number of times) and a hook that plays the user while a line happens.
class ScriptedInput : public RecordingInput {
public:
    using RecordingInput::RecordingInput;

    // Keys are screen points, not picture pixels: an element meant for picture pixel (10, 10) is
    // entered at {120, 10}.
    std::map<Point, std::string> names;  // the element under a screen point
    bool password_focus = false;
    // How many more times each recorded line fails. The count goes down with each failure, so 1
    // fails once and then works, 2 also defeats one retry, and 0 never fails.
    std::map<std::string, int> failures;
    // Called after the line is recorded but before the runner gets its result, so a flag set here
    // looks as if the user acted while the operation was under way.
    std::function<void(const std::string& line)> during;
    // The stop flags the runner last passed to type_text and scroll_wheel. Tests compare the
    // addresses with the run's own flag, which shows that the backend could break off halfway.
    const std::atomic<bool>* typing_stop = nullptr;
    const std::atomic<bool>* scroll_stop = nullptr;

    // Each operation calls the recording base first and passes its result through after(). That
    // order matters, because after() finds out which operation it is handling from the last
    // recorded line.
    InputResult move_mouse(std::int32_t x, std::int32_t y) override { return after(RecordingInput::move_mouse(x, y)); }
    InputResult mouse_button(MouseButton button, bool down) override {
        return after(RecordingInput::mouse_button(button, down));
    }
    InputResult click_button(MouseButton button, std::uint8_t count) override {
        return after(RecordingInput::click_button(button, count));
    }
    InputResult scroll_wheel(std::int32_t dx, std::int32_t dy, const std::atomic<bool>* stop) override {
        scroll_stop = stop;
        return after(RecordingInput::scroll_wheel(dx, dy, stop));
    }
    InputResult key_action(std::string_view key, bool down) override {
        return after(RecordingInput::key_action(key, down));
    }
    InputResult type_text(std::string_view text, const std::atomic<bool>* stop) override {
        typing_stop = stop;
        return after(RecordingInput::type_text(text, stop));
    }
    InputResult open_target(std::string_view target) override { return after(RecordingInput::open_target(target)); }
    // A point missing from the map gives no element at all, while a point mapped to "" gives an
    // element with an empty name. Both must stay possible, since the runner has to cope with each.
    std::optional<ScreenElement> element_at(std::int32_t x, std::int32_t y) override {
        const auto found = names.find({x, y});
        if (found == names.end()) return std::nullopt;
        return ScreenElement{.name = found->second};
    }
    std::optional<ScreenElement> focused_element() override {
        if (!password_focus) return std::nullopt;
        return ScreenElement{.name = "Password", .password = true};
    }
    std::optional<std::uint64_t> terminal;  // the terminal window that has the keyboard
    std::set<std::string> terminal_apps;    // "open" targets whose menu entry is a terminal
    std::optional<std::uint64_t> keyboard_terminal() override { return terminal; }
    bool opens_terminal(std::string_view target) override { return terminal_apps.contains(std::string(target)); }

private:
    // Needs at least one recorded line, so an override calls it only on the result of its base
    // method. The hook runs first and the scripted failure is looked up afterwards; a failure
    // replaces the base result, but the line stays recorded. That is why the expected records
    // below include operations that failed.
    InputResult after(InputResult result) {
        const std::string& line = lines().back();
        if (during) during(line);
        if (auto left = failures.find(line); left != failures.end() && left->second > 0) {
            --left->second;
            return std::unexpected("The mouse or keyboard did not respond: " + line);
        }
        return result;
    }
};

// GoogleTest builds a new fixture for each test, but not for each row of a table inside a test.
// Tests that loop over cases therefore replace the input and the control and clear the collected
// questions themselves.
class ActionRunner : public ::testing::Test {
protected:
    struct Asked {
        std::string line, reason;
    };

    // Parses the text against the size of the test picture and runs it with the current control,
    // input and mode. The parsed lines stay in the fixture so a test can compare them with the
    // report. They are replaced on each call, whereas asked and reported keep growing until a test
    // clears them.
    RunReport run(ScreenMode mode, std::string_view text, std::string goal = "") {
        lines = parse_action_lines(text, PictureSize{.width = kGeometry.width, .height = kGeometry.height});
        RunSetup setup{.goal = std::move(goal), .geometry = kGeometry, .control = control, .mode = mode};
        // The question is recorded first, then the hook plays what the user does while it is open,
        // and only then is the answer read.
        auto ask = [this](std::string_view line, std::string_view reason) {
            asked.push_back({std::string(line), std::string(reason)});
            if (while_asking) while_asking();
            return answer;
        };
        // Collects what the runner tells while it works, apart from the report it returns, so the
        // two can be checked against each other.
        auto told = [this](std::string_view line, const LineOutcome& outcome) {
            reported.push_back(std::string(line) + " = " + outcome_text(outcome));
        };
        return run_action_lines(setup, lines, input, ask, told);
    }

    static std::vector<std::string> outcomes(const RunReport& report) {
        std::vector<std::string> texts;
        for (const auto& line : report.lines) texts.push_back(outcome_text(line.outcome));
        return texts;
    }

    // Flags set on a control stay set after a run, so a test that needs a clean start puts a new
    // one here. Hooks that read this member at call time then act on the new control.
    std::shared_ptr<RunControl> control = std::make_shared<RunControl>();
    ScriptedInput input;
    std::vector<ParsedLine> lines;
    // The reply to every question until a test changes it. Yes is the default, so a test about
    // refusing has to set it to false.
    bool answer = true;
    std::function<void()> while_asking;
    std::vector<Asked> asked;
    std::vector<std::string> reported;
};

TEST_F(ActionRunner, picture_pixels_map_to_screen_points_with_halves_away_from_zero) {
    struct Case {
        PictureGeometry geometry;
        Point pixel, point;
    };
    const Case cases[] = {
        // A picture half as wide as a display left of the main one.
        {{.width = 1280, .height = 720, .display = {.x = -2560, .y = 0, .w = 2560, .h = 1440}},
         {640, 360},
         {-1280, 720}},
        // 2.5 and -2.5 before the origin is added.
        {{.width = 2, .height = 2, .display = {.x = 10, .y = 20, .w = 5, .h = 5}}, {1, -1}, {13, 17}},
        // A picture of width 0 or 1 divides by 1.
        {{.width = 0, .height = 1, .display = {.x = 0, .y = 0, .w = 3, .h = 4}}, {2, 2}, {6, 8}},
        {kGeometry, {10, 10}, {120, 10}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map_point(c.geometry, c.pixel.first, c.pixel.second), c.point)
            << c.pixel.first << "," << c.pixel.second;
}

// A notch is 120 units, rounded with halves away from zero: 179 is 1.49 notches and gives 1, 180
// is 1.5 and gives 2, and -300 is -2.5 and gives -3. An amount other than zero turns at least one
// notch, so 30 gives 1 and -1 gives -1. The limit comes last: 12060 would round to 101 and is held
// at 100.
TEST_F(ActionRunner, wheel_amounts_become_whole_notches_that_keep_their_sign) {
    const std::pair<std::int32_t, std::int32_t> cases[] = {
        {60, 1}, {-60, -1}, {30, 1}, {-1, -1}, {0, 0}, {120, 1}, {179, 1}, {180, 2}, {300, 3}, {-300, -3},
        // One line turns the wheel a bounded number of notches.
        {12000, kMaxScrollNotches}, {12060, kMaxScrollNotches}, {120000000, kMaxScrollNotches},
        {-999999999, -kMaxScrollNotches},
    };
    for (const auto& [amount, expected] : cases) EXPECT_EQ(notches(amount), expected) << amount;
}

TEST_F(ActionRunner, drive_performs_each_line_on_the_mapped_screen) {
    struct Case {
        std::string text;
        std::vector<std::string> recorded;
    };
    // Picture x 10 is recorded as 100 + 2 * 10 = 120. A click is two operations, the move and then
    // the button. The drag presses at its start and then makes eight moves, where move i lies at 7
    // * i / 8 with the fraction dropped: 0, 1, 2 and so on up to 7, which is screen x 100 to 114.
    // In the last row only "open" reaches the backend.
    const Case cases[] = {
        {"move 10 10\nclick 10 20 right x2 \"Menu\"\ndouble 0 5 \"File\"",
         {"move 120 10", "move 120 20", "click right x2", "move 100 5", "click left x2"}},
        // Truncated eighths: the drag passes every picture x from 0 to 7.
        {"drag 0 0 7 0",
         {"move 100 0", "down left", "move 100 0", "move 102 0", "move 104 0", "move 106 0", "move 108 0",
          "move 110 0", "move 112 0", "move 114 0", "up left"}},
        {"scroll 5 5 0 60\nscroll 5 5 30 -60\nscroll 5 5 0 300\nscroll 5 5 0 0",
         {"move 110 5", "scroll 0 1", "move 110 5", "scroll 1 -1", "move 110 5", "scroll 0 3", "move 110 5",
          "scroll 0 0"}},
        // Keys come up in the reverse order.
        {"type \"héllo\"\npress ctrl+shift+t",
         {"text héllo", "key control down", "key shift down", "key t down", "key t up", "key shift up",
          "key control up"}},
        // What the run still holds is let go at its end.
        {"hold shift\nhold mouse", {"key shift down", "down left", "key shift up", "up left"}},
        {"hold shift\nrelease shift\nhold mouse right\nrelease mouse right",
         {"key shift down", "key shift up", "down right", "up right"}},
        {"hold shift\nrelease all\nsay done", {"key shift down", "key shift up"}},
        {"open Files\nwait 0\npoint 1 1\nnote n", {"open Files"}},
    };
    for (const auto& c : cases) {
        // A new backend is swapped in because the recorded lines would otherwise pile up from case
        // to case. The used one leaves with the local variable at the end of the iteration.
        ScriptedInput fresh;
        std::swap(input, fresh);
        control = std::make_shared<RunControl>();
        const RunReport report = run(ScreenMode::Drive, c.text);
        EXPECT_EQ(input.lines(), c.recorded) << c.text;
        EXPECT_EQ(stop_text(report), "none") << c.text;
        for (const auto& line : report.lines)
            EXPECT_EQ(line.outcome.kind, Kind::Performed) << c.text << ": " << line.text;
        // Checked on the control as well as in the record: the list of held keys must be empty
        // after the run, or a later run on the same control would start with keys it did not
        // press.
        EXPECT_TRUE(control->held_keys_copy().empty()) << c.text;
    }
}

// The left and top edges belong to the window and the right and bottom edges do not, so the
// rectangle covers x 150 to 199 and y 10 to 99. The cases sit directly on each side of these
// edges. Without a rectangle no point is ours, not even (0, 0).
TEST_F(ActionRunner, the_recording_backend_knows_our_window_by_its_edges) {
    RecordingInput none;
    EXPECT_FALSE(none.is_own_window_at(0, 0));
    EXPECT_FALSE(none.is_own_app_focused());
    RecordingInput ours(ScreenRect{.left = 150, .top = 10, .right = 200, .bottom = 100}, true);
    const std::pair<Point, bool> cases[] = {
        {{150, 10}, true},  {{199, 99}, true}, {{149, 50}, false},
        {{200, 50}, false}, {{160, 9}, false}, {{160, 100}, false},
    };
    for (const auto& [point, inside] : cases)
        EXPECT_EQ(ours.is_own_window_at(point.first, point.second), inside) << point.first << "," << point.second;
    EXPECT_TRUE(ours.is_own_app_focused());
    // Negative coordinates are valid, since a display may lie left of the main one, and the cursor
    // is reported exactly where it was last moved.
    ASSERT_TRUE(ours.move_mouse(-5, 7));
    EXPECT_EQ(ours.cursor_position(), (Point{-5, 7}));
}

TEST_F(ActionRunner, the_watch_expects_the_pointer_where_the_run_last_moved_it) {
    (void)run(ScreenMode::Drive, "click 10 10\ndrag 1 2 7 9");
    // The end of the drag counts, not the earlier click: picture (7, 9) is screen (100 + 2 * 7, 9)
    // = (114, 9). The values are screen points, so they can be compared directly with a real
    // pointer position.
    EXPECT_EQ(control->expected_x.load(), 114);
    EXPECT_EQ(control->expected_y.load(), 9);
}

TEST_F(ActionRunner, dry_run_tells_what_the_gate_would_do_and_never_acts) {
    struct Case {
        std::string text, goal;
        std::vector<std::string> outcomes;
    };
    // The outcomes come from the same gate a real run uses, with its reason attached. The second
    // case shows the goal at work: clicking "OK" raises no question by itself, but does when the
    // goal is to send an email. Held keys are tracked although none is pressed, so "q" after "hold
    // control" is judged as control+q, and either form of release ends that.
    const Case cases[] = {
        {"wait 5000\ntype \"rm -rf ~/x\"\nclick 10 10 \"Send\"",
         "",
         {"WouldRun",
          "WouldRefuse: it types a command that can wipe files, run code from the web or turn protection off",
          "WouldAsk: it clicks \"Send\""}},
        {"click 10 10 \"OK\"", "send the email", {"WouldAsk: this is part of a risky step"}},
        // Keys held by earlier lines count.
        {"hold control\npress q", "", {"WouldRun", "WouldAsk: this key closes or quits"}},
        {"hold control\nrelease control\npress q", "", {"WouldRun", "WouldRun", "WouldRun"}},
        {"hold control\nrelease all\npress q", "", {"WouldRun", "WouldRun", "WouldRun"}},
        // A wrong line is told and the run goes on.
        {"wait 10001\nsay hi", "", {"NotUnderstood: wait must be 0 to 10000 ms", "WouldRun"}},
    };
    for (const auto& c : cases) {
        const RunReport report = run(ScreenMode::DryRun, c.text, c.goal);
        EXPECT_EQ(outcomes(report), c.outcomes) << c.text;
        EXPECT_EQ(stop_text(report), "none") << c.text;
    }
    // The input is not replaced between the cases, so this one check covers all of them: nothing
    // reached the backend and no question was put to the user.
    EXPECT_TRUE(input.lines().empty());
    EXPECT_TRUE(asked.empty());
}

// Three kinds of ending are told apart here: a point is Shown, lines that need no input are
// Performed, and the first line that would act is NotDone with the reason. That line ends the run,
// so "say after" is NotRun and its text is missing from what was said.
TEST_F(ActionRunner, guide_points_and_explains_and_stops_at_the_first_line_that_would_act) {
    const RunReport report = run(ScreenMode::Guide, "point 10 10\nsay hi\nwait 0\nclick 10 10\nsay after");
    EXPECT_EQ(outcomes(report), (std::vector<std::string>{"Shown", "Performed", "Performed",
                                                          "NotDone: Guide mode points and explains, and never acts",
                                                          "NotRun"}));
    EXPECT_EQ(stop_text(report), "guide");
    EXPECT_EQ(report.said, std::vector<std::string>{"hi"});
    EXPECT_TRUE(input.lines().empty());

    // With the flag already up, the first "say" is still performed in Guide mode. It is the wait
    // that notices the stop, so the wait and the line after it are left unrun.
    control->stop = true;
    const RunReport stopped = run(ScreenMode::Guide, "say hi\nwait 50\nsay bye");
    EXPECT_EQ(outcomes(stopped), (std::vector<std::string>{"Performed", "NotRun", "NotRun"}));
    EXPECT_EQ(stop_text(stopped), "stopped");
}

TEST_F(ActionRunner, a_flag_set_before_a_drive_line_leaves_it_and_the_rest_unrun) {
    // Pointers to the flag members let one loop raise each flag in turn. A cancelled run is
    // reported with the same code as a paused one.
    const std::pair<std::atomic<bool> RunControl::*, std::string> cases[] = {
        {&RunControl::stop, "stopped"}, {&RunControl::paused, "paused"}, {&RunControl::cancelled, "paused"}};
    for (const auto& [flag, reason] : cases) {
        // A new control for each flag, so that only the flag under test is up; a stop left over
        // from the first case would hide the other two.
        control = std::make_shared<RunControl>();
        (*control).*flag = true;
        reported.clear();
        const RunReport report = run(ScreenMode::Drive, "click 10 10 \"OK\"\nsay hi");
        EXPECT_EQ(outcomes(report), (std::vector<std::string>{"NotRun", "NotRun"})) << reason;
        EXPECT_EQ(stop_text(report), reason);
        // A line that was never started is not told while the run goes on. It shows up only in the
        // returned report, as NotRun.
        EXPECT_TRUE(reported.empty()) << reason;
    }
    EXPECT_TRUE(input.lines().empty());
}

TEST_F(ActionRunner, drive_asks_first_and_the_answer_or_the_user_decides_what_follows) {
    // Each row gives the reply and what the user does while the question is open, then the reasons
    // asked, the outcome per line, the stop code and what reached the backend. An empty record
    // after a no shows that the gate is consulted before the pointer moves.
    struct Case {
        std::string name, text, goal;
        bool answer;
        std::function<void(RunControl&)> while_asking;
        std::vector<std::string> asked, outcomes;
        std::string stop;
        std::vector<std::string> recorded;
    };
    // Esc twice during a question outranks a yes: the line is left as NotRun, not performed.
    const auto esc_twice = [](RunControl& c) { c.stop = true; };
    // A pause raised while the question is open must not end the run. The runner drops it, which
    // is why the paused flag is expected to be down after each case.
    const auto to_the_card = [](RunControl& c) { c.paused = true; };
    const std::string send = "it clicks \"Send\"";
    const Case cases[] = {
        {"yes", "click 10 10 \"Send\"", "", true, {}, {send}, {"Performed"}, "none", {"move 120 10", "click left x1"}},
        {"no", "click 10 10 \"Send\"\nsay hi", "", false, {}, {send}, {"NotDone: " + send, "NotRun"}, "refused", {}},
        {"Esc twice during the question", "click 10 10 \"Send\"\nsay hi", "", true, esc_twice, {send},
         {"NotRun", "NotRun"}, "stopped", {}},
        // Moving the mouse to the card is not touching the screen.
        {"mouse to the card", "click 10 10 \"Send\"", "", true, to_the_card, {send}, {"Performed"}, "none",
         {"move 120 10", "click left x1"}},
        {"refused", "type \"sudo ls\"\nsay hi", "", true, {}, {},
         {"RefusedByRules: it types a command that can wipe files, run code from the web or turn protection off",
          "NotRun"},
         "denied", {}},
        {"bad line", "wait 10001\nsay hi", "", true, {}, {}, {"NotUnderstood: wait must be 0 to 10000 ms", "NotRun"},
         "bad", {}},
        // The keys the run holds count, and are let go after the no.
        {"held control", "hold control\npress q", "", false, {}, {"this key closes or quits"},
         {"Performed", "NotDone: this key closes or quits"}, "refused", {"key control down", "key control up"}},
        {"held control typing", "hold control\ntype \"w\"", "", false, {}, {"this key closes or quits"},
         {"Performed", "NotDone: this key closes or quits"}, "refused", {"key control down", "key control up"}},
    };
    for (const auto& c : cases) {
        ScriptedInput fresh;
        std::swap(input, fresh);
        control = std::make_shared<RunControl>();
        asked.clear();
        answer = c.answer;
        // The wrapper looks up the control when it is called, so it acts on the one made for this
        // case. Cases without a hook need a truly empty function here, because a wrapper around an
        // empty one would look callable and throw when called.
        while_asking = c.while_asking ? std::function<void()>([this, &c] { c.while_asking(*control); })
                                      : std::function<void()>();
        const RunReport report = run(ScreenMode::Drive, c.text, c.goal);
        std::vector<std::string> reasons;
        for (const auto& question : asked) reasons.push_back(question.reason);
        EXPECT_EQ(reasons, c.asked) << c.name;
        EXPECT_EQ(outcomes(report), c.outcomes) << c.name;
        EXPECT_EQ(stop_text(report), c.stop) << c.name;
        EXPECT_EQ(input.lines(), c.recorded) << c.name;
        // The asking flag must be down again however the question ended, whether by yes, by no or
        // by a stop.
        EXPECT_FALSE(control->asking.load()) << c.name;
        EXPECT_FALSE(control->paused.load()) << c.name;
    }
}

TEST_F(ActionRunner, the_stop_set_during_a_huge_scroll_ends_the_run_there) {
    bool escape_counted = false;
    // The click line's move is recorded first and also reaches this hook, so the hook filters for
    // the wheel. Raising the stop at the move would end the run before the scroll that is being
    // tested.
    input.during = [&](const std::string& line) {
        if (!line.starts_with("scroll")) return;
        escape_counted = control->typing;
        control->stop = true;
    };
    const RunReport report = run(ScreenMode::Drive, "scroll 5 5 0 120000000\nmove 1 1");
    // The huge amount reaches the backend as 100 notches. The scroll was recorded, yet its line
    // counts as NotRun, because a stop raised during a line takes the place of that line's own
    // outcome.
    EXPECT_EQ(input.lines(), (std::vector<std::string>{"move 110 5", "scroll 0 100"}));
    EXPECT_EQ(input.scroll_stop, &control->stop);
    EXPECT_TRUE(escape_counted) << "Esc twice is not seen while the wheel turns";
    EXPECT_EQ(stop_text(report), "stopped");
    EXPECT_EQ(outcomes(report), (std::vector<std::string>{"NotRun", "NotRun"}));
}

TEST_F(ActionRunner, in_a_terminal_the_key_that_ends_a_line_asks_with_the_command_it_would_run) {
    // Builds the expected question, which quotes the text gathered on the terminal's current line
    // and not merely the key that ends it.
    const auto runs = [](std::string_view command) {
        return "it runs \"" + std::string(command) + "\" in the terminal";
    };
    struct Case {
        std::string name, text;
        std::optional<std::uint64_t> terminal;
        bool answer;
        std::vector<std::string> asked;
        std::string stop;
        std::vector<std::string> recorded;
    };
    // Control+j ends a line just as Return does, whether pressed as a chord or typed as "j" while
    // control is held. In "pieces" the two texts join to "rm -r -f ~", which is refused at the
    // second "type", so only the first is recorded. In "next line" the text holds a line break:
    // "a" is asked about at once, and "b" stays behind as the new line that control+o is asked
    // about.
    const Case cases[] = {
        {"control j", "type \"touch x\"\npress ctrl+j", 7, false, {runs("touch x")}, "refused", {"text touch x"}},
        {"held control", "type \"touch x\"\nhold control\ntype \"j\"\nrelease control", 7, false,
         {runs("touch x")}, "refused", {"text touch x", "key control down", "key control up"}},
        {"line break", "type \"touch x\\n\"", 7, false, {runs("touch x")}, "refused", {}},
        {"not a terminal", "type \"touch x\"\npress ctrl+o", std::nullopt, false, {"this key can send"}, "refused",
         {"text touch x"}},
        // The pieces of one line are judged together, and a line starts again after its end.
        {"pieces", "type \"rm -r\"\ntype \" -f ~\"\npress return", 7, true, {}, "denied", {"text rm -r"}},
        {"next line", "type \"ls\"\npress return\ntype \"a\\nb\"\npress ctrl+o", 7, true,
         {runs("ls"), runs("a"), runs("b")}, "none",
         {"text ls", "key return down", "key return up", "text a\nb", "key control down", "key o down", "key o up",
          "key control up"}},
    };
    for (const auto& c : cases) {
        ScriptedInput fresh;
        std::swap(input, fresh);
        // Set after the swap, since the swap would replace the terminal together with the rest of
        // the old backend.
        input.terminal = c.terminal;
        control = std::make_shared<RunControl>();
        asked.clear();
        answer = c.answer;
        const RunReport report = run(ScreenMode::Drive, c.text);
        std::vector<std::string> reasons;
        for (const auto& question : asked) reasons.push_back(question.reason);
        EXPECT_EQ(reasons, c.asked) << c.name;
        EXPECT_EQ(stop_text(report), c.stop) << c.name;
        EXPECT_EQ(input.lines(), c.recorded) << c.name;
    }

    // What was typed belongs to the terminal it was typed in.
    ScriptedInput fresh;
    std::swap(input, fresh);
    input.terminal = 7;
    // Moves the keyboard to another terminal window as soon as the first text is in, as if the
    // user had switched windows between two lines.
    input.during = [&](const std::string& line) {
        if (line == "text rm -r") input.terminal = 8;
    };
    control = std::make_shared<RunControl>();
    asked.clear();
    answer = false;
    const RunReport report = run(ScreenMode::Drive, "type \"rm -r\"\ntype \"ls -f\"\npress return");
    // Had the text been carried over to window 8, the question would quote "rm -rls -f". The
    // single question with "ls -f" shows that the gathered text starts empty there.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].reason, runs("ls -f"));
    EXPECT_EQ(stop_text(report), "refused");
}

// The name "Shell Window" is only known to be a terminal because the backend says so. The no ends
// the run, so "Notes" is not opened either.
TEST_F(ActionRunner, an_app_whose_menu_entry_is_a_terminal_asks_before_it_opens) {
    input.terminal_apps = {"Shell Window"};
    answer = false;
    const RunReport refused = run(ScreenMode::Drive, "open \"Shell Window\"\nopen \"Notes\"");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].reason, "it opens a terminal");
    EXPECT_EQ(stop_text(refused), "refused");
    EXPECT_TRUE(input.lines().empty());
    control = std::make_shared<RunControl>();
    // The answer is still no at this point, so a question about "Notes" would have ended the run
    // as refused. That the app opens shows none was asked.
    const RunReport opened = run(ScreenMode::Drive, "open \"Notes\"");
    EXPECT_EQ(stop_text(opened), "none");
    EXPECT_EQ(input.lines(), (std::vector<std::string>{"open Notes"}));
}

TEST_F(ActionRunner, what_the_screen_says_under_a_click_or_a_text_adds_a_question) {
    struct Case {
        std::string name, text;
        std::map<Point, std::string> names;
        bool password;
        std::vector<std::string> asked;
        std::string outcome;
    };
    // The element under the pointer can add a question but not remove one, and a line gets one
    // question at most: when its own label is already risky, that reason is used. A refusal by the
    // rules comes before the password question, so the wiping command is not asked about at all.
    // Only the last line's outcome is compared, since "hold mouse" needs a move before it.
    const Case cases[] = {
        {"a harmless name over a risky button", "click 10 10 \"Cancel\"", {{{120, 10}, "Delete account"}}, false,
         {"it clicks \"Delete account\""}, "Performed"},
        {"the line's own reason first", "double 10 10 \"Send\"", {{{120, 10}, "Delete account"}}, false,
         {"it clicks \"Send\""}, "Performed"},
        {"an element without a name", "click 10 10 \"Cancel\"", {{{120, 10}, ""}}, false, {}, "Performed"},
        {"a harmless element", "click 10 10 \"Cancel\"", {{{120, 10}, "Close"}}, false, {}, "Performed"},
        // A mouse hold is asked about where the pointer is.
        {"a mouse hold", "move 10 10\nhold mouse", {{{120, 10}, "Remove"}}, false, {"it clicks \"Remove\""},
         "Performed"},
        {"a password field", "type \"hello\"", {}, true, {"it may type a password, key or code"}, "Performed"},
        {"a password field and a wiping command", "type \"rm -rf ~/x\"", {}, true, {},
         "RefusedByRules: it types a command that can wipe files, run code from the web or turn protection off"},
        {"a line break in a password field", "type \"a\\nb\"", {}, true,
         {"the text has a line break, which presses Return and can send it"}, "Performed"},
    };
    for (const auto& c : cases) {
        ScriptedInput fresh;
        std::swap(input, fresh);
        input.names = c.names;
        input.password_focus = c.password;
        control = std::make_shared<RunControl>();
        asked.clear();
        const RunReport report = run(ScreenMode::Drive, c.text);
        std::vector<std::string> reasons;
        for (const auto& question : asked) reasons.push_back(question.reason);
        EXPECT_EQ(reasons, c.asked) << c.name;
        EXPECT_EQ(outcome_text(report.lines.back().outcome), c.outcome) << c.name;
    }
}

TEST_F(ActionRunner, our_own_windows_and_keyboard_are_left_to_the_user) {
    const std::string window =
        "one of Quorvane's own windows is at that place, and only the user clicks in those. Use another window, or "
        "ask the user to move Quorvane away";
    const std::string keyboard =
        "one of Quorvane's own windows has the keyboard, and only the user types in those. Open or click the window "
        "you mean first";
    struct Case {
        std::string text;
        bool focused;
        std::vector<std::string> outcomes, recorded;
    };
    const std::string no_window = "RefusedByRules: " + window, no_keyboard = "RefusedByRules: " + keyboard;
    // Our window covers screen x 150 to 199: picture x 25 to 49.
    const Case cases[] = {
        {"click 30 10 \"OK\"\nsay hi", false, {no_window, "NotRun"}, {"move 160 10"}},
        {"drag 0 0 40 10\nsay hi", false, {no_window, "NotRun"}, {"move 100 0"}},
        {"move 30 10\nhold mouse\nsay hi", false, {"Performed", no_window, "NotRun"}, {"move 160 10"}},
        {"press cmd+a\nsay hi", true, {no_keyboard, "NotRun"}, {}},
        {"type \"x\"\nsay hi", true, {no_keyboard, "NotRun"}, {}},
        {"hold shift\nsay hi", true, {no_keyboard, "NotRun"}, {}},
    };
    // Picture x 30 is screen x 160, inside our window. For a click the pointer has moved by the
    // time the window is checked, so the move is recorded and the button is not. The drag ends at
    // 40, which is screen x 180, and is refused before its button goes down at the harmless start.
    // With our keyboard focus even holding shift is refused. The trailing "say hi" shows that each
    // refusal ends the run.
    for (const auto& c : cases) {
        ScriptedInput fresh(ScreenRect{.left = 150, .top = 0, .right = 200, .bottom = 100}, c.focused);
        std::swap(input, fresh);
        control = std::make_shared<RunControl>();
        const RunReport report = run(ScreenMode::Drive, c.text);
        EXPECT_EQ(outcomes(report), c.outcomes) << c.text;
        EXPECT_EQ(stop_text(report), "ours") << c.text;
        EXPECT_EQ(input.lines(), c.recorded) << c.text;
    }
}

TEST_F(ActionRunner, a_failing_backend_ends_the_run_and_held_keys_are_still_let_go) {
    struct Case {
        std::string text;
        std::map<std::string, int> failures;
        std::vector<std::string> outcomes;
        std::string stop;
        std::vector<std::string> recorded;
    };
    // A failed operation still appears in the record, because it is recorded before it fails. "key
    // a down" has no matching "key a up", since a key counts as held only once it went down. In
    // the drag the second of the eight moves fails, so the later ones are not sent and the button
    // comes up in the final release. Failures in that final release change neither the outcomes
    // nor the stop code.
    const Case cases[] = {
        {"hold shift\nclick 10 10 \"OK\"\nsay hi",
         {{"click left x1", 1}},
         {"Performed", "Failed: The mouse or keyboard did not respond: click left x1", "NotRun"},
         "failed",
         {"key shift down", "move 120 10", "click left x1", "key shift up"}},
        // The keys already down come up in reverse; the failing one was never down.
        {"press ctrl+shift+a",
         {{"key a down", 1}},
         {"Failed: The mouse or keyboard did not respond: key a down"},
         "failed",
         {"key control down", "key shift down", "key a down", "key shift up", "key control up"}},
        // A key that did not come up is let go at the end, and the press still counts.
        {"press ctrl+q\nsay hi",
         {{"key q up", 1}},
         {"Performed", "Performed"},
         "none",
         {"key control down", "key q down", "key q up", "key control up", "key q up"}},
        // The final releases are tried twice.
        {"hold shift\nhold mouse",
         {{"key shift up", 1}, {"up left", 2}},
         {"Performed", "Performed"},
         "none",
         {"key shift down", "down left", "key shift up", "key shift up", "up left", "up left"}},
        // A drag cut short leaves its button to the end.
        {"drag 0 0 7 0", {{"move 102 0", 1}}, {"Failed: The mouse or keyboard did not respond: move 102 0"}, "failed",
         {"move 100 0", "down left", "move 100 0", "move 102 0", "up left"}},
    };
    for (const auto& c : cases) {
        ScriptedInput fresh;
        std::swap(input, fresh);
        input.failures = c.failures;
        control = std::make_shared<RunControl>();
        const RunReport report = run(ScreenMode::Drive, c.text);
        EXPECT_EQ(outcomes(report), c.outcomes) << c.text;
        EXPECT_EQ(stop_text(report), c.stop) << c.text;
        EXPECT_EQ(input.lines(), c.recorded) << c.text;
        // Holds for the cases with failed releases too: a key is taken off the list once the run
        // has finished trying, whether or not it came up.
        EXPECT_TRUE(control->held_keys_copy().empty()) << c.text;
    }
}

TEST_F(ActionRunner, release_all_reports_a_release_that_failed_twice_and_empties_both_lists) {
    // Keys come up in reverse order of this list, first "a" and then "shift", and the buttons
    // follow, also in reverse. The two failures use up both tries for shift, but the buttons are
    // released all the same and the error is kept for the result.
    control->held_keys = {"shift", "a"};
    std::vector<MouseButton> buttons{MouseButton::Left, MouseButton::Right};
    input.failures = {{"key shift up", 2}};
    control->acting = false;
    const InputResult result = release_all(*control, input, buttons);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The mouse or keyboard did not respond: key shift up");
    EXPECT_EQ(input.lines(), (std::vector<std::string>{"key a up", "key shift up", "key shift up", "up right",
                                                       "up left"}));
    EXPECT_TRUE(control->held_keys_copy().empty());
    // The list is passed by reference and emptied by the call, so releasing a second time would
    // not send the buttons again.
    EXPECT_TRUE(buttons.empty());
    // The acting flag was down before the call and must be down after it, even though one release
    // failed.
    EXPECT_FALSE(control->acting.load());
}

TEST_F(ActionRunner, esc_twice_cuts_a_long_text_short_and_stops_the_run) {
    // The backend may end a cut text with an error or quietly.
    for (const int failures : {1, 0}) {
        ScriptedInput fresh;
        std::swap(input, fresh);
        control = std::make_shared<RunControl>();
        bool typing_seen = false;
        input.during = [&](const std::string& line) {
            if (!line.starts_with("text ")) return;
            // Both flags must be up while the text goes in: acting marks the input as the run's
            // own, and typing is needed for Esc twice to count during a long text.
            typing_seen = control->typing && control->acting;
            control->stop = true;  // the watch saw Esc twice while the text went in
        };
        input.failures = {{"text a long text", failures}};
        const RunReport report = run(ScreenMode::Drive, "type \"a long text\"\nsay hi");
        EXPECT_TRUE(typing_seen) << failures;
        EXPECT_EQ(input.typing_stop, &control->stop) << failures;
        // With one scripted failure the backend returns an error, yet the line is NotRun and not
        // Failed. The stop is looked at before the error, so the user's own action is not reported
        // as a broken keyboard.
        EXPECT_EQ(outcomes(report), (std::vector<std::string>{"NotRun", "NotRun"})) << failures;
        EXPECT_EQ(stop_text(report), "stopped") << failures;
        EXPECT_FALSE(control->typing.load()) << failures;
    }
}

TEST_F(ActionRunner, a_pause_in_the_gap_after_a_step_ends_the_run_even_after_the_last_line) {
    // Ten seconds between steps, so the test ends quickly only if the pause cuts the gap short.
    control->step_gap_ms = 10'000;
    input.during = [this](const std::string& line) {
        if (line.starts_with("click")) control->paused = true;
    };
    const RunReport last = run(ScreenMode::Drive, "say hi\nclick 10 10 \"OK\"");
    // The click had already happened when the pause was noticed, so it stays Performed. The run
    // still reports "paused" although no line is left, so the caller learns that the user stepped
    // in.
    EXPECT_EQ(outcomes(last), (std::vector<std::string>{"Performed", "Performed"}));
    EXPECT_EQ(stop_text(last), "paused");

    // The pause from the first run is still set on the old control and would stop this run before
    // its first line. The hook reads the member, so it raises the pause on the new one.
    control = std::make_shared<RunControl>();
    control->step_gap_ms = 10'000;
    const RunReport more = run(ScreenMode::Drive, "click 10 10 \"OK\"\nsay bye");
    EXPECT_EQ(outcomes(more), (std::vector<std::string>{"Performed", "NotRun"}));
    EXPECT_EQ(stop_text(more), "paused");
}

TEST_F(ActionRunner, the_report_keeps_texts_said_notes_and_the_last_done) {
    input.failures = {{"open Files", 1}};
    // The second "done" replaces the first, while texts said and notes are collected in lists.
    // "open Files" fails and ends the run, so "say never" adds nothing to them.
    const RunReport report = run(ScreenMode::Drive, "note first\ndone half\nsay hi\ndone all\nopen Files\nsay never");
    EXPECT_EQ(report.said, std::vector<std::string>{"hi"});
    EXPECT_EQ(report.notes, std::vector<std::string>{"first"});
    EXPECT_EQ(report.done, "all");
    ASSERT_EQ(report.lines.size(), lines.size());
    // The loop covers the five lines that were reached, which are reported in the wording built
    // from their parsed action. The last one, never reached, keeps its line as it was parsed.
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(report.lines[i].text, action_text(*lines[i].action));
    EXPECT_EQ(report.lines.back().text, lines.back().line);
    // Told once per line with an outcome, as it ended; never for the unrun one.
    ASSERT_EQ(reported.size(), lines.size() - 1);
    // Index 4 is the failing "open Files", the fifth of six lines and the last one with an outcome
    // of its own.
    EXPECT_EQ(reported.back(), action_text(*lines[4].action) +
                                   " = Failed: The mouse or keyboard did not respond: open Files");

    // A "say" at which the run stops is still said.
    control = std::make_shared<RunControl>();
    control->stop = true;
    const RunReport stopped = run(ScreenMode::Drive, "say stopping");
    EXPECT_EQ(stopped.said, std::vector<std::string>{"stopping"});
}

TEST_F(ActionRunner, a_wait_ends_early_with_the_flag_that_cut_it_short) {
    // No value means the full time passed without a flag being raised.
    EXPECT_EQ(wait_or_stop(*control, 5), std::nullopt);
    control->paused = true;
    EXPECT_EQ(wait_or_stop(*control, 60'000), StopReason::Paused);
    // Paused is still set from the step before, so this also fixes the order: when both flags are
    // up, the stop is the one reported. The long time limits make a wait that ignores its flag
    // easy to notice.
    control->stop = true;
    EXPECT_EQ(wait_or_stop(*control, 60'000), StopReason::Stopped);

    auto other = std::make_shared<RunControl>();
    other->cancelled = true;
    EXPECT_EQ(wait_or_stop(*other, 60'000), StopReason::Paused);

    // Set from another thread while the wait runs.
    auto waiting = std::make_shared<RunControl>();
    // The thread holds its own shared pointer to the control, so the flag it writes to stays alive
    // for as long as the thread does.
    std::thread stopper([waiting] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        waiting->stop = true;
    });
    EXPECT_EQ(wait_or_stop(*waiting, 60'000), StopReason::Stopped);
    // Destroying a thread that was not joined ends the program. The check above is an EXPECT for
    // that reason: it does not return early and skip this line.
    stopper.join();
}

TEST_F(ActionRunner, screen_modes_read_and_write_their_words) {
    // Every mode must survive being written as its word and read back, so that a stored mode means
    // the same when it is loaded.
    for (const auto mode : {ScreenMode::DryRun, ScreenMode::Guide, ScreenMode::Drive})
        EXPECT_EQ(screen_mode_of(screen_mode_word(mode)), mode);
    EXPECT_EQ(screen_mode_word(ScreenMode::DryRun), "dry");
    // Reading is case sensitive, and a word it does not know becomes the dry run, the mode that
    // never touches the mouse or keyboard. A misspelt setting therefore cannot turn on Drive.
    EXPECT_EQ(screen_mode_of("Drive"), ScreenMode::DryRun);
    EXPECT_EQ(screen_mode_of(""), ScreenMode::DryRun);
}

// An input platform that answers what the test scripts.
class FakePlatform : public InputPlatform {
public:
    // Given back by unavailable(); no value means input can be used here. The open error below is
    // separate and appears only once opening is tried.
    std::optional<std::string> why_not;
    std::optional<std::string> open_error;
    OpenTargetCheck check;
    // Counts both questions to the platform, so 0 proves that it was neither asked about
    // availability nor opened.
    int asked = 0;

    std::optional<std::string> unavailable() override {
        ++asked;
        return why_not;
    }
    std::expected<std::unique_ptr<ScreenInput>, std::string> open(OpenTargetCheck given) override {
        ++asked;
        // Kept so the test can call the check after opening and see which one the caller handed
        // over.
        check = std::move(given);
        if (open_error) return std::unexpected(*open_error);
        return std::make_unique<RecordingInput>();
    }
    std::vector<ScreenWindow> list_windows() override { return {}; }
    std::expected<KeyboardMouse, std::string> read_keyboard_mouse() override { return KeyboardMouse{}; }
};

// The platform is a global setting, so it is put back by a destructor: a failed ASSERT leaves the
// test early and would otherwise leave the fake in place for later tests. It resets to no
// platform, not to the one set before, so these scopes should not be nested.
struct PlatformScope {
    explicit PlatformScope(std::shared_ptr<InputPlatform> platform) { set_input_platform(std::move(platform)); }
    ~PlatformScope() { set_input_platform(nullptr); }
};

TEST_F(ActionRunner, the_real_screen_is_refused_in_test_runs_and_where_input_cannot_be_used) {
    const std::string cannot = "Quorvane cannot use the mouse and keyboard here: ";
    struct Case {
        bool hidden, platform;
        std::optional<std::string> why_not, open_error;
        std::string error;  // empty: the backend opens
    };
    // The rows follow the order of the checks: a test run is refused first, then a program without
    // an input platform, then an unavailable platform, then a failed opening. The platform's own
    // reason is passed on unchanged, while an opening error gets the common sentence in front.
    const Case cases[] = {
        {true, true, std::nullopt, std::nullopt, "The real screen is off in test runs"},
        {false, false, std::nullopt, std::nullopt, cannot + "this program was built without X11 input."},
        {false, true, "There is no X display here.", std::nullopt, "There is no X display here."},
        {false, true, std::nullopt, "XTEST is missing", cannot + "XTEST is missing"},
        {false, true, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        auto platform = std::make_shared<FakePlatform>();
        platform->why_not = c.why_not;
        platform->open_error = c.open_error;
        // Passing no platform stands for a build without input support. Both scopes live for one
        // iteration, so every row starts from the reset state.
        PlatformScope scope(c.platform ? platform : nullptr);
        testing::TestRunScope hidden(c.hidden);
        auto opened = real_screen_input();
        if (c.error.empty()) {
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_NE(*opened, nullptr);
            // The backend gets the grammar's check of what may be opened.
            ASSERT_TRUE(platform->check);
            EXPECT_TRUE(platform->check("~/Downloads"));
            EXPECT_FALSE(platform->check("Files"));
        } else {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.error);
        }
        // In a test run the refusal has to come before the platform is touched, since asking it
        // might already reach for the real display.
        if (c.hidden) { EXPECT_EQ(platform->asked, 0); }
    }
}

}  // namespace
}  // namespace qv
