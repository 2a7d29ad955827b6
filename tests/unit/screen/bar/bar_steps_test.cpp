/*
 * Checks how action lines turn into the texts and points that the bar's bubbles show. Each table
 * row goes through the real line parser and then `bar_steps`, with a picture half the display's
 * size, and the outcome is compared as pairs of optional text and optional point. The rows cover
 * wording by mode, mapping, said texts and hidden typing. A second test covers the shortening of
 * long texts by itself.
 */
#include "screen/bar/bar_steps.h"

#include "bar_fixture.h"
#include "screen/step_grammar.h"
#include "util/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Shown = std::pair<std::optional<std::string>, std::optional<std::pair<std::int32_t, std::int32_t>>>;

// A picture half the display's size: picture pixels are two screen points.
const PictureGeometry kHalf{.width = 1280, .height = 720, .display = {.x = 0, .y = 0, .w = 2560, .h = 1440}};

// Parses with the same picture size that the mapping uses, so a point is checked against the
// picture it is later scaled from.
std::vector<Shown> shown(std::string_view lines, ScreenMode mode, std::string_view goal = "") {
    const auto parsed = parse_action_lines(lines, PictureSize{.width = kHalf.width, .height = kHalf.height});
    std::vector<Shown> out;
    for (const BarStep& step : bar_steps(parsed, mode, kHalf, goal)) {
        std::optional<std::pair<std::int32_t, std::int32_t>> point;
        // Turned into a plain pair so that whole rows can be compared with `==`.
        if (step.point) point = std::pair(step.point->x, step.point->y);
        out.emplace_back(step.text, point);
    }
    return out;
}

Shown text(std::string t) { return {std::move(t), std::nullopt}; }
Shown at(std::string t, std::int32_t x, std::int32_t y) { return {std::move(t), std::pair(x, y)}; }
// A line that shows nothing still gives an entry, which keeps steps and lines in step. A wait, a
// note, a say and a click outside the picture (5000 on a width of 1280) end up like this.
Shown none() { return {std::nullopt, std::nullopt}; }

TEST(BarSteps, each_line_gives_its_bubble_text_and_mapped_point) {
    // Long enough to be cut inside its quotes: 57 letters and three dots stay, and the word Type
    // and the quotes come on top.
    const std::string seventy(70, 'a');
    struct Case {
        std::string lines;
        ScreenMode mode;
        std::vector<Shown> steps;
        // Only the last row sets a goal; its mention of a password is what makes the typed text
        // hidden.
        std::string goal = "";
    };
    // Points double, as 2560 / 1280 is 2: 410, 220 becomes 820, 440. A scroll is named by its
    // larger distance, so -40, 30 is left, and on a tie such as 30, -30 the vertical one wins and
    // gives up. A blank label counts as none, and `point` keeps its wording in Dry run.
    const Case cases[] = {
        {"click 410 220 \"Save\"", ScreenMode::DryRun, {at("Would click \"Save\"", 820, 440)}},
        {"click 410 220 \"  \"", ScreenMode::Guide, {at("Click here", 820, 440)}},
        {"click 1 2 x2\nclick 1 2 x3 \"Word\"\nclick 1 2 right\nclick 1 2 middle \"Tab\"\ndouble 3 4", ScreenMode::Guide,
         {at("Double-click here", 2, 4), at("Triple-click \"Word\"", 2, 4), at("Right-click here", 2, 4),
          at("Middle-click \"Tab\"", 2, 4), at("Double-click here", 6, 8)}},
        {"move 100 10\ndrag 1 2 30 40\npoint 5 6\npoint 7 8 \"The menu\"", ScreenMode::DryRun,
         {at("Would move the pointer here", 200, 20), at("Would drag from here", 2, 4), at("Here", 10, 12),
          at("The menu", 14, 16)}},
        {"scroll 100 100 30 -30\nscroll 1 1 -40 30\nscroll 1 1 0 50", ScreenMode::Guide,
         {at("Scroll up", 200, 200), at("Scroll left", 2, 2), at("Scroll down", 2, 2)}},
        {"press cmd+shift+t\npress option+control+f5", ScreenMode::Guide,
         {text("Press Cmd+Shift+T"), text("Press Option+Ctrl+F5")}},
        {"open \"Files\"\nwait 200\nnote \"x\"\nclick 5000 1", ScreenMode::Guide, {text("Open Files"), none(), none(), none()}},
        {"type \"" + seventy + "\"", ScreenMode::Guide, {text("Type \"" + std::string(57, 'a') + "...\"")}},
        // A said text goes to the next step with a text, as it is, also in Dry run.
        {"say \"Saving it now\"\nclick 10 10 \"Save\"", ScreenMode::Guide, {none(), at("Saving it now", 20, 20)}},
        {"say \"Saving it now\"\nclick 10 10 \"Save\"", ScreenMode::DryRun, {none(), at("Saving it now", 20, 20)}},
        {"say \"first\"\nsay \"second\"\nwait 10\npress return", ScreenMode::Guide, {none(), none(), none(), text("second")}},
        // Left over at the end, it joins the last step that has a text; with none it is dropped.
        {"type \"hello\"\nsay \"then I wait\"", ScreenMode::Guide, {text("Type \"hello\" then I wait"), none()}},
        {"wait 10\nsay \"nothing to show\"", ScreenMode::Guide, {none(), none()}},
        // A typed secret is told only by its length.
        {"type \"hunter2\"", ScreenMode::Guide, {text("Type [hidden, 7 characters]")}, "log in with my password"},
    };
    for (const auto& c : cases) {
        // Names the row by its lines when a comparison fails.
        SCOPED_TRACE(c.lines);
        EXPECT_EQ(shown(c.lines, c.mode, c.goal), c.steps);
    }
}

TEST(BarSteps, short_bubble_texts_keep_sixty_characters_on_one_line) {
    // A line break becomes a space, so the bubble stays on one line.
    EXPECT_EQ(short_bubble_text("a\nb"), "a b");
    EXPECT_EQ(short_bubble_text(std::string(60, 'x')), std::string(60, 'x'));
    // One character over the limit costs four: 57 are kept and the three dots bring it back to 60.
    EXPECT_EQ(short_bubble_text(std::string(61, 'x')), std::string(57, 'x') + "...");
    // Characters, not bytes.
    const std::string accents = "éééééééééééééééééééééééééééééééééééééééééééééééééééééééééééééé";  // 62
    // An accented letter here takes two bytes in UTF-8, so a cut after 57 bytes would split the
    // 29th letter in half.
    EXPECT_EQ(short_bubble_text(accents), std::string(first_chars(accents, 57)) + "...");
}

}  // namespace
}  // namespace qv
