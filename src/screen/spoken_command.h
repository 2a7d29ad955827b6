// One short sentence for a chat pane, run at once without a model: listen
// mode, the page's `screen_spoken` and the bar's text box hand it over, and
// pass it on as usual when it was not taken.
#pragma once

#include "util/json.h"

#include <string_view>

namespace qv {

// Blocks (the display look-up, the input, the runner's waits): runs in the
// pool for blocking work or on the caller's own thread. Answers, keys in
// this order:
//   not taken:          {"matched": false, "sendToChat": true}
//   taken, not run:     {"matched": true, "error": sentence for the user}
//   taken in Dry run:   {"matched": true, "mode": "dry", "line": L}
//   taken in Drive:     {"matched": true, "mode": "drive", "line": L, "ran": R, "report": T}
// A pane whose switch is off is switched on in Dry run first, taken or not.
[[nodiscard]] json::value run_spoken_screen_command(std::string_view pane, std::string_view text);

}  // namespace qv
