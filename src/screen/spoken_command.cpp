#include "screen/spoken_command.h"

#include "platform/screen_capture.h"
#include "screen/action_runner.h"
#include "screen/instant_commands.h"
#include "screen/pane_screen.h"
#include "screen/safety_gate.h"
#include "screen/screen_input.h"
#include "screen/screen_report.h"
#include "screen/step_grammar.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

namespace {

json::value not_taken() {
    return json::object{{"matched", false}, {"sendToChat", true}};
}

json::value taken_but_failed(std::string_view sentence) {
    return json::object{{"matched", true}, {"error", sentence}};
}

// The display under the pointer, without its pixels.
std::expected<DisplayBounds, std::string> display_now() {
    auto platform = capture_platform();
    if (screen_test_run() || !platform) return std::unexpected(std::string(kScreenOffInTests));
    return platform->display_under_pointer();
}

}  // namespace

json::value run_spoken_screen_command(std::string_view pane, std::string_view text) {
    // 1. Speaking to a pane turns its screen on, in Dry run.
    // The state it answers is for a page; the switch is set all the same.
    if (!pane_screen_on(pane)) (void)set_pane_screen(pane, true, ScreenMode::DryRun);

    // 2, 3. The command the sentence asks for.
    const ScreenMode mode = pane_screen_mode(pane);
    const auto now = std::chrono::steady_clock::now();
    const PaneScroll scroll = pane_last_scroll(pane);
    const LastScroll last = last_scroll_of(scroll.at, scroll.amounts.first, scroll.amounts.second, now);
    const auto command = parse_instant_command(text, last);
    if (!command) return not_taken();

    // 4. Only Dry run, and Drive with the user's OK, act at once.
    if (mode == ScreenMode::Guide) return not_taken();
    if (mode == ScreenMode::Drive && !pane_drive_ok(pane)) return not_taken();

    // 5. The display under the pointer.
    auto display = display_now();
    if (!display) return taken_but_failed(display.error());

    // 6. The pointer, only in Drive; the backend stays open for the run.
    std::unique_ptr<ScreenInput> input;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer;
    if (mode == ScreenMode::Drive && !screen_test_run()) {
        if (auto opened = real_screen_input()) {
            input = std::move(*opened);
            if (auto at = input->cursor_position()) pointer = std::pair{at->first - display->x, at->second - display->y};
        }
    }

    // 7, 8. The point the line acts at.
    const std::uint32_t w = display->w, h = display->h;
    if (w == 0 || h == 0) return taken_but_failed(kNoScreenPictureText);
    const bool on_display = pointer && pointer->first >= 0 && pointer->second >= 0 &&
                            static_cast<std::uint32_t>(pointer->first) < w &&
                            static_cast<std::uint32_t>(pointer->second) < h;
    if (std::holds_alternative<InstantClick>(*command) && !on_display) return taken_but_failed(kPointFirstText);
    const std::int32_t x = on_display ? pointer->first : static_cast<std::int32_t>(w / 2);
    const std::int32_t y = on_display ? pointer->second : static_cast<std::int32_t>(h / 2);

    // 9. The one command line.
    auto line = instant_command_line(*command, x, y, h);
    if (!line) return taken_but_failed(line.error());

    // 10. What the grammar does not understand, or the gate would ask about,
    // is for the model and its cards.
    const auto parsed = parse_action_lines(*line, PictureSize{.width = w, .height = h});
    if (parsed.empty()) return not_taken();
    for (const auto& one : parsed) {
        if (one.bad()) return not_taken();
        if (!gate_reason(*one.action, text).runs()) return not_taken();
    }

    // 11. The scroll that "again" and "more" repeat, remembered before anything runs.
    const bool scrolls = std::holds_alternative<InstantScroll>(*command) || std::holds_alternative<InstantRepeat>(*command);
    if (scrolls && parsed.size() == 1) {
        if (const auto* wheel = std::get_if<screen_act::Scroll>(&*parsed.front().action))
            set_pane_last_scroll(pane, now, wheel->dx, wheel->dy);
    }

    // A typed secret is never repeated back.
    const std::string shown = shown_line(*line, text);

    // 12. Dry run only tells.
    if (mode == ScreenMode::DryRun) return json::object{{"matched", true}, {"mode", "dry"}, {"line", shown}};

    // 13. Drive: one line of its own, which no Stop list or input watch sees.
    if (!input) {
        auto opened = real_screen_input();
        if (!opened) return taken_but_failed(opened.error());
        input = std::move(*opened);
    }
    const RunSetup setup{.goal = std::string(text),
                         .geometry = PictureGeometry{.width = w, .height = h, .display = *display},
                         .control = std::make_shared<RunControl>(),
                         .mode = ScreenMode::Drive};
    const RunReport report = run_action_lines(setup, parsed, *input, never_allow, ignore_line_result);
    bool ran = !report.lines.empty();
    for (const auto& one : report.lines) ran = ran && one.outcome.kind == LineOutcome::Kind::Performed;
    return json::object{{"matched", true},
                        {"mode", "drive"},
                        {"line", shown},
                        {"ran", ran},
                        {"report", screen_report_text(report, ScreenMode::Drive, ReportFacts{.goal = text})}};
}

}  // namespace qv
