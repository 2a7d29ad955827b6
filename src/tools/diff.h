// The short line diff of a change card, with its counts of added and removed
// lines, and the text of the changed lines that the reviewer and the
// always-ask rules judge.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// Past this many compared pairs of the changed middle the diff no longer
// looks for common lines: it shows all removals, then all additions.
inline constexpr std::size_t kDiffPairLimit = 4'000'000;
// Lines of context shown around each changed line.
inline constexpr std::size_t kDiffContext = 3;

struct ChangeDiff {
    // [[kind, text], ...] with kinds " ", "-", "+" and "@" ("Line {n}", the
    // old text's line number of the run that follows).
    json::array diff;
    std::size_t add = 0;
    std::size_t del = 0;
};

// Line ends (CR LF or LF), leading byte-order marks and one final line feed
// do not count as changes. An absent text has no lines.
[[nodiscard]] ChangeDiff change_diff(const std::optional<std::string>& before, const std::optional<std::string>& after);

// The text as context rows of a card, [" ", line] for each line at LF.
[[nodiscard]] json::array context_rows(std::string_view text);

// "- text" and "+ text" lines of the card diff, joined by line feeds.
[[nodiscard]] std::string changed_lines(const json::array& diff);

}  // namespace qv
