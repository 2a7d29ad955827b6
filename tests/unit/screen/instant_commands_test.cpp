// Sentences that act on the screen at once: which ones are taken, the
// command each gives, the line each command makes, and how long "again"
// remembers the last scroll.
#include "screen/instant_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qv {
namespace {

using namespace std::chrono_literals;

// With no scroll to repeat, "more" and "keep going" give no command, while "another page" falls
// back to one page down.
const LastScroll kNoScroll{};
// Ten seconds is inside the fifteen-second memory, so "more" repeats this scroll. A positive dy
// goes down the page and a negative one goes up.
const LastScroll kRecentDown{.present = true, .age = 10.0, .dx = 0, .dy = 360};
// The same scroll as above but past fifteen seconds: only the age differs, so a refused "more" can
// be blamed on the age alone.
const LastScroll kOldDown{.present = true, .age = 20.0, .dx = 0, .dy = 360};
// An upward scroll, so that "a little more" has to keep the sign. The command carries dy -60
// unscaled with a factor of 0.5; the scaling is left to instant_command_line.
const LastScroll kRecentSmall{.present = true, .age = 1.0, .dx = 0, .dy = -60};

struct SentenceCase {
    std::string sentence;
    LastScroll last;
    // Empty when the sentence must not be taken as an instant command.
    std::optional<InstantCommand> expected;
};

// Despite the name, n is the signed scroll distance and not a count of lines. One spoken line is
// 120, so "scroll up 5 lines" is lines(-600).
InstantScroll lines(std::int32_t n) { return {.lines = n, .pages = 0}; }
// Counted in screenfuls, negative for up. The distance stays open until instant_command_line is
// given a height.
InstantScroll pages(double n) { return {.lines = 0, .pages = n}; }
// The order of the names matters, as they are joined with "+" in that order when the line is made.
InstantPress keys(std::vector<std::string> names) { return {std::move(names)}; }

TEST(ScreenInstant, SentencesToCommands) {
    // Distances are multiples of 120: "a bit" is 1 x 120, a plain scroll 3 x 120 = 360, "a lot" 8
    // x 120 = 960. Counts out of range are refused, not clamped: 0 or 31 lines and 11 pages give
    // no command, 10 pages still do. The two padded sentences at the end pin the length limit:
    // "scroll down " is 12 characters, so they are 2016 long, which is taken, and 2017, which is
    // not.
    const std::vector<SentenceCase> cases = {
        // Polite words around the sentence go first.
        {"Hey Quorvane, could you scroll down a bit, please!", kNoScroll, lines(120)},
        {"please please scroll up.", kNoScroll, lines(-360)},
        // Scrolling by lines.
        {"scroll down", kNoScroll, lines(360)},
        {"scroll up 5 lines", kNoScroll, lines(-600)},
        {"scroll down 31 times", kNoScroll, std::nullopt},
        {"scroll down 0", kNoScroll, std::nullopt},
        {"scroll down a lot", kNoScroll, lines(960)},
        {"scroll down more", kNoScroll, lines(360)},
        {"Scroll Down A Little", kNoScroll, lines(120)},
        // Scrolling by pages.
        {"scroll down half a page", kNoScroll, pages(0.5)},
        {"go up two pages", kNoScroll, pages(-2.0)},
        {"scroll down 10 screens", kNoScroll, pages(10.0)},
        {"scroll down 11 pages", kNoScroll, std::nullopt},
        {"page up", kNoScroll, pages(-1.0)},
        // Once more: only within the scroll memory.
        {"more", kRecentDown, InstantRepeat{.dx = 0, .dy = 360, .factor = 1.0}},
        {"more", kOldDown, std::nullopt},
        {"keep going", kNoScroll, std::nullopt},
        {"a little more", kRecentSmall, InstantRepeat{.dx = 0, .dy = -60, .factor = 0.5}},
        {"another page", kNoScroll, pages(1.0)},
        {"another page", kRecentDown, InstantRepeat{.dx = 0, .dy = 360, .factor = 1.0}},
        {"another", kNoScroll, std::nullopt},
        {"another", kRecentDown, InstantRepeat{.dx = 0, .dy = 360, .factor = 1.0}},
        // Tabs, zoom and undo press the Linux keys.
        {"next tab", kNoScroll, keys({"control", "tab"})},
        {"go to the previous tab", kNoScroll, keys({"control", "shift", "tab"})},
        {"zoom in", kNoScroll, keys({"control", "="})},
        {"zoom out", kNoScroll, keys({"control", "-"})},
        {"undo that", kNoScroll, keys({"control", "z"})},
        {"undo \"that\"", kNoScroll, std::nullopt},  // quotes skip the browser phrases
        {"go back", kNoScroll, std::nullopt},
        {"reload the page", kNoScroll, std::nullopt},
        {"open a new tab", kNoScroll, std::nullopt},
        // Web addresses and applications.
        {"open example.com", kNoScroll, InstantOpen{"https://example.com"}},
        {"open docs.example.org/start.", kNoScroll, InstantOpen{"https://docs.example.org/start"}},
        {"Open http://example.com/a", kNoScroll, InstantOpen{"http://example.com/a"}},
        {"open \"example.com\"", kNoScroll, InstantOpen{"https://example.com"}},
        {"open notes.txt", kNoScroll, InstantOpen{"notes.txt"}},
        {"open my notes app", kNoScroll, InstantOpen{"notes"}},
        {"open the Text Editor", kNoScroll, InstantOpen{"Text Editor"}},
        {"open Firefox", kNoScroll, InstantOpen{"Firefox"}},
        {"open the window", kNoScroll, std::nullopt},
        {"open it", kNoScroll, std::nullopt},
        {"open one two three four five", kNoScroll, std::nullopt},
        {"open mail and calendar", kNoScroll, std::nullopt},
        // Typing.
        {"type \"hello, world\"", kNoScroll, InstantType{"hello, world"}},
        {"type \u201Csmart quotes\u201D", kNoScroll, InstantType{"smart quotes"}},
        {"type hello", kNoScroll, InstantType{"hello"}},
        {"type hello, world", kNoScroll, std::nullopt},
        {"type the answer", kNoScroll, std::nullopt},
        {"type \"\"", kNoScroll, std::nullopt},
        {"type \"a\tb\"", kNoScroll, std::nullopt},
        // Keys.
        {"press the command shift t keys", kNoScroll, keys({"cmd", "shift", "t"})},
        {"press ctrl+s", kNoScroll, keys({"control", "s"})},
        {"press a b c d e f", kNoScroll, std::nullopt},
        {"press nothingkey", kNoScroll, std::nullopt},
        // Clicks where the pointer is.
        {"click here", kNoScroll, InstantClick{.count = 1, .right = false}},
        {"right-click", kNoScroll, InstantClick{.count = 1, .right = true}},
        {"double click that", kNoScroll, InstantClick{.count = 2, .right = false}},
        // Not a short command.
        {"what is on my screen", kNoScroll, std::nullopt},
        {"scroll down\nplease", kNoScroll, std::nullopt},
        {"   ", kNoScroll, std::nullopt},
        {"scroll down " + std::string(2016 - 12, ' '), kNoScroll, lines(360)},
        {"scroll down " + std::string(2017 - 12, ' '), kNoScroll, std::nullopt},
    };
    for (const auto& c : cases) {
        // The message is cut to 60 characters because the padded sentences run to some two
        // thousand.
        EXPECT_EQ(parse_instant_command(c.sentence, c.last), c.expected) << c.sentence.substr(0, 60);
    }
}

TEST(ScreenInstant, CommandsToLines) {
    struct Case {
        InstantCommand command;
        // Matters to the page scrolls; a line scroll of -600 comes out as -600.
        std::uint32_t height;
        std::string expected;
    };
    // A page is 85% of the height: 900 x 0.85 = 765, and half of that, 382.5, rounds to 383. Small
    // scrolls are raised to a minimum that keeps their sign: -0.1 page would be -76.5 and becomes
    // -120. A repeat has a lower minimum, 40 on each axis that moves: -60 x 0.5 = -30 becomes -40,
    // while a dx of 0 stays 0.
    const std::vector<Case> cases = {
        {pages(1.0), 900, "scroll 640 400 0 765"},
        {pages(0.5), 900, "scroll 640 400 0 383"},  // halves away from zero
        {pages(-0.1), 900, "scroll 640 400 0 -120"},
        {lines(-600), 900, "scroll 640 400 0 -600"},
        {InstantRepeat{.dx = 0, .dy = 360, .factor = 1.0}, 900, "scroll 640 400 0 360"},
        {InstantRepeat{.dx = -60, .dy = 60, .factor = 0.5}, 900, "scroll 640 400 -40 40"},
        {InstantRepeat{.dx = 0, .dy = 301, .factor = 0.5}, 900, "scroll 640 400 0 151"},
        {keys({"control", "shift", "tab"}), 900, "press control+shift+tab"},
        {InstantClick{.count = 1, .right = true}, 900, "click 640 400 right \"where you point\""},
        {InstantClick{.count = 1, .right = false}, 900, "click 640 400 \"where you point\""},
        {InstantClick{.count = 2, .right = false}, 900, "double 640 400 \"where you point\""},
        {InstantType{"say \"hi\"\tnow"}, 900, "type \"say \\\"hi\\\"\\tnow\""},
        {InstantOpen{"https://example.com"}, 900, "open \"https://example.com\""},
    };
    for (const auto& c : cases) {
        // The pointer is at (640, 400), which scroll and click lines carry and press, type and
        // open lines leave out.
        const auto made = instant_command_line(c.command, 640, 400, c.height);
        // Must be an ASSERT, since the next line dereferences the result. A failure here ends the
        // test and skips the remaining cases.
        ASSERT_TRUE(made.has_value()) << c.expected;
        EXPECT_EQ(*made, c.expected);
    }
}

TEST(ScreenInstant, ScrollMemoryLastsFifteenSeconds) {
    // A fixed instant instead of the real clock, so the ages below are exact however slowly the
    // test runs.
    const auto at = std::chrono::steady_clock::time_point{} + 100s;
    struct Case {
        // Empty when nothing has been scrolled yet.
        std::optional<std::chrono::steady_clock::time_point> at;
        std::chrono::steady_clock::time_point now;
        std::int32_t dy;
        bool recent;
    };
    // The limit is inclusive: exactly 15 s is still recent and one nanosecond more is not, so the
    // age must not be rounded to whole seconds before it is compared.
    const std::vector<Case> cases = {
        {std::nullopt, at, 360, false},
        {at, at, 360, true},
        {at, at + 15s, 360, true},
        {at, at + 15s + 1ns, 360, false},
        {at, at + 2s, 0, false},  // a scroll that moved nothing is not repeated
    };
    for (const auto& c : cases) {
        const LastScroll last = last_scroll_of(c.at, 0, c.dy, c.now);
        EXPECT_EQ(last.recent(), c.recent) << (c.now - at).count();
    }
    // The age is in seconds with its fraction kept: 1500 ms is 1.5.
    const LastScroll half = last_scroll_of(at, 0, 1, at + 1500ms);
    EXPECT_DOUBLE_EQ(half.age, 1.5);
    // An age below zero, a scroll later than now, is not recent although it is under fifteen. The
    // extra parentheses keep the macro from splitting its argument at the commas inside the
    // braces.
    EXPECT_FALSE((LastScroll{.present = true, .age = -1.0, .dx = 0, .dy = 1}).recent());
}

}  // namespace
}  // namespace qv
