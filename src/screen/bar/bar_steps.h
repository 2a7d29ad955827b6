// What a screen_do run puts on the persona's bar and overlay: one step per
// command line, with the text a bubble shows and the screen point it sits at.
#pragma once

#include "screen/action_runner.h"
#include "screen/bar/bar_state.h"
#include "screen/step_grammar.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Line breaks become blanks; past 60 characters, the first 57 and "...".
[[nodiscard]] std::string short_bubble_text(std::string_view text);

// One step per parsed line, in order. A `say` line's text goes to the next
// step that has one; a typed text that may be a secret is not shown.
[[nodiscard]] std::vector<BarStep> bar_steps(std::span<const ParsedLine> lines, ScreenMode mode,
                                             const PictureGeometry& geometry, std::string_view goal);

// Before a screen_do run of `pane`, once its lines passed the checks: the
// mode, geometry and lines are those the run uses.
void bar_run_starts(std::string_view pane, ScreenMode mode, const PictureGeometry& geometry,
                    std::span<const ParsedLine> lines, std::string_view goal);

// After it: `paused` is the run's own pause (the user moved the mouse), not a stop or a cancel.
void bar_run_ends(std::string_view pane, bool paused);

}  // namespace qv
