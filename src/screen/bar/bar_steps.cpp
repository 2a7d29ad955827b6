/*
 * Turns the parsed lines of a screen run into the steps the bar shows, and passes them to the
 * program's bar if there is one. bar_steps walks the lines in order: facts_of gives a line's
 * wording and its place in the picture, then the run's mode shapes the wording and its geometry
 * turns the place into a screen point. One step comes out per line, an empty one where nothing is
 * shown, so a step keeps its line's index. No state is kept between calls.
 */
#include "screen/bar/bar_steps.h"

#include "screen/pane_screen.h"
#include "screen/screen_report.h"
#include "util/text.h"

#include <cstdlib>
#include <utility>
#include <optional>
#include <variant>

namespace qv {

namespace {

// A blank name gives "Click here", while the name Save gives Click "Save". Trimming serves the
// test only: blanks around a real name stay in the quotes.
std::string with_name(std::string_view word, std::string_view name) {
    if (trim_unicode_whitespace(name).empty()) return std::string(word) + " here";
    return std::string(word) + " \"" + short_bubble_text(name) + "\"";
}

// The button is tested before the count, so a right click with a count of 2 still reads
// "Right-click".
std::string_view click_word(const screen_act::Click& click) {
    if (click.button == MouseButton::Right) return "Right-click";
    if (click.button == MouseButton::Middle) return "Middle-click";
    if (click.count >= 3) return "Triple-click";
    return click.count == 2 ? "Double-click" : "Click";
}

// Left and right variants of these three modifiers share one label. Other names only get a capital
// first letter, so "enter" becomes "Enter".
std::string key_label(std::string_view key) {
    if (key == "cmd" || key == "rightcmd") return "Cmd";
    if (key == "option" || key == "rightoption") return "Option";
    if (key == "control" || key == "rightcontrol") return "Ctrl";
    // The grammar's key names are plain ASCII words.
    std::string out(key);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::string_view scroll_direction(const screen_act::Scroll& scroll) {
    // Widened to 64 bits first, because the lowest 32-bit value has no positive counterpart for
    // abs. The larger distance wins and a tie counts as vertical: dx 3 with dy -3 reads "up".
    if (std::abs(std::int64_t(scroll.dy)) >= std::abs(std::int64_t(scroll.dx))) return scroll.dy > 0 ? "down" : "up";
    return scroll.dx > 0 ? "right" : "left";
}

// What a line yields before mode and geometry are applied. `point_line` marks a line whose label
// is shown as it stands, without "Would" in a dry run.
struct StepFacts {
    std::optional<std::string> text;
    std::optional<std::pair<std::int32_t, std::int32_t>> at;  // picture pixels
    bool point_line = false;
};

StepFacts facts_of(const ParsedLine& line, std::string_view goal) {
    StepFacts facts;
    if (!line.action) return facts;
    // An action type without a branch here still compiles and leaves the facts empty, so a newly
    // added action shows no bubble until it gets one.
    std::visit(
        [&](const auto& act) {
            using T = std::decay_t<decltype(act)>;
            if constexpr (std::is_same_v<T, screen_act::Move>) {
                facts.text = "Move the pointer here";
                facts.at = {act.x, act.y};
            } else if constexpr (std::is_same_v<T, screen_act::Click>) {
                facts.text = with_name(click_word(act), act.name);
                facts.at = {act.x, act.y};
            } else if constexpr (std::is_same_v<T, screen_act::Double>) {
                facts.text = with_name("Double-click", act.name);
                facts.at = {act.x, act.y};
            } else if constexpr (std::is_same_v<T, screen_act::Drag>) {
                facts.text = "Drag from here";
                // Only the start of the drag gets a point; the end is not passed on.
                facts.at = {act.x1, act.y1};
            } else if constexpr (std::is_same_v<T, screen_act::Scroll>) {
                facts.text = "Scroll " + std::string(scroll_direction(act));
                facts.at = {act.x, act.y};
            } else if constexpr (std::is_same_v<T, screen_act::Type>) {
                // A secret is told only by its length, as in the reports.
                facts.text = hides_typing(line.line, goal, false) ? "Type " + hidden_text(act.text)
                                                                   : "Type \"" + short_bubble_text(act.text) + "\"";
            } else if constexpr (std::is_same_v<T, screen_act::Press>) {
                std::vector<std::string> names;
                for (const std::string& key : act.keys) names.push_back(key_label(key));
                // The keys keep their order: "cmd" and "s" give "Press Cmd+S".
                facts.text = "Press " + join_texts(names, "+");
            } else if constexpr (std::is_same_v<T, screen_act::Open>) {
                facts.text = "Open " + short_bubble_text(act.target);
            } else if constexpr (std::is_same_v<T, screen_act::Point>) {
                facts.text = act.label.empty() ? std::string("Here") : short_bubble_text(act.label);
                facts.at = {act.x, act.y};
                facts.point_line = true;
            }
        },
        *line.action);
    return facts;
}

}  // namespace

std::string short_bubble_text(std::string_view text) {
    std::string flat = replaced_all(text, "\n", " ");
    // Counts characters, not bytes, so a multi-byte character is not cut in half. A text of 61
    // characters becomes 57 plus three dots, which is 60 again.
    if (count_chars(flat) <= 60) return flat;
    return std::string(first_chars(flat, 57)) + "...";
}

std::vector<BarStep> bar_steps(std::span<const ParsedLine> lines, ScreenMode mode, const PictureGeometry& geometry,
                               std::string_view goal) {
    std::vector<BarStep> steps;
    std::optional<std::string> pending;  // what a `say` line said, for the next step with a text
    for (const ParsedLine& line : lines) {
        BarStep step;
        if (line.action)
            if (const auto* say = std::get_if<screen_act::Say>(&*line.action)) {
                const std::string_view said = trim_unicode_whitespace(say->text);
                // The text is copied out of the line. Only the latest `say` is kept: a second one
                // before any step with a text replaces the first, and a blank one clears it.
                pending = said.empty() ? std::nullopt : std::optional<std::string>(said);
                // The `say` line still adds its own empty step, or the steps after it would slip
                // one place against their lines.
                steps.push_back(std::move(step));
                continue;
            }
        StepFacts facts = facts_of(line, goal);
        // Waiting `say` words replace the action's own wording, also in a dry run, and the
        // exchange empties them so that they are shown once. Without them a dry run turns Click
        // "Save" into Would click "Save". A line without a text leaves the words waiting for a
        // later one.
        if (facts.text) {
            if (pending) step.text = std::exchange(pending, std::nullopt);
            else if (mode == ScreenMode::DryRun && !facts.point_line) step.text = "Would " + lower_first(*facts.text);
            else step.text = std::move(facts.text);
        }
        if (facts.at) {
            // The same geometry as the run's must be used here, or the bubble would sit away from
            // where the action lands.
            const auto [x, y] = map_point(geometry, facts.at->first, facts.at->second);
            step.point = BarPoint{.x = x, .y = y};
        }
        steps.push_back(std::move(step));
    }
    // Words after the last step with a text have no later step to go to, so they are added to that
    // step: Click "OK" followed by the words All done becomes Click "OK" All done. If no step has
    // a text, they are dropped.
    if (pending)
        for (auto step = steps.rbegin(); step != steps.rend(); ++step)
            if (step->text) {
                *step->text += " " + *pending;
                break;
            }
    return steps;
}

void bar_run_starts(std::string_view pane, ScreenMode mode, const PictureGeometry& geometry,
                    std::span<const ParsedLine> lines, std::string_view goal) {
    // The shared pointer keeps the bar alive for the length of the call, and the steps are not
    // built at all without a bar.
    if (auto bar = program_bar()) bar->run_starts(pane, mode, geometry, bar_steps(lines, mode, geometry, goal));
}

void bar_run_ends(std::string_view pane, bool paused) {
    if (auto bar = program_bar()) bar->run_ends(pane, paused);
}

}  // namespace qv
