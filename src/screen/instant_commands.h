// Short sentences that act on the screen at once, without a model: "scroll
// down a bit", "click here", "next tab", "zoom in", "open Firefox". A
// sentence becomes one command, and the command one line of the step
// grammar; anything not clearly one of these goes on to the chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

struct InstantOpen {
    std::string target;  // a web address with its scheme, or an application name
    bool operator==(const InstantOpen&) const = default;
};
// Exactly one of the two is not zero; down is positive.
struct InstantScroll {
    std::int32_t lines = 0;  // grammar units, 120 to a notch
    double pages = 0;        // screens
    bool operator==(const InstantScroll&) const = default;
};
struct InstantPress {
    std::vector<std::string> keys;  // pressed together
    bool operator==(const InstantPress&) const = default;
};
struct InstantClick {
    std::uint8_t count = 1;  // 1 or 2
    bool right = false;
    bool operator==(const InstantClick&) const = default;
};
struct InstantType {
    std::string text;
    bool operator==(const InstantType&) const = default;
};
// The last scroll once more, its amounts times `factor`.
struct InstantRepeat {
    std::int32_t dx = 0, dy = 0;
    double factor = 1.0;  // 1.0 or 0.5
    bool operator==(const InstantRepeat&) const = default;
};

using InstantCommand =
    std::variant<InstantOpen, InstantScroll, InstantPress, InstantClick, InstantType, InstantRepeat>;

// "again", "more" and "another page" repeat a scroll only this long after it.
inline constexpr double kScrollMemorySeconds = 15.0;

// The pane's last instant scroll as the parser sees it.
struct LastScroll {
    bool present = false;
    double age = 0;  // seconds since it
    std::int32_t dx = 0, dy = 0;

    // Present, between 0 and 15 seconds old (both included), and moving.
    [[nodiscard]] bool recent() const;
};

// The parser's view of a stored scroll (`at` none: no scroll yet).
[[nodiscard]] LastScroll last_scroll_of(std::optional<std::chrono::steady_clock::time_point> at, std::int32_t dx,
                                        std::int32_t dy, std::chrono::steady_clock::time_point now);

// The command a sentence asks for, or none. Pure.
[[nodiscard]] std::optional<InstantCommand> parse_instant_command(std::string_view text, const LastScroll& last);

// Answers of a sentence that was taken but could not run.
inline constexpr std::string_view kNoScreenPictureText = "No screen picture yet";
inline constexpr std::string_view kPointFirstText =
    "Point at what to click first: the pointer is not on the screen Quorvane sees.";

// The one command line of `command` at the point (x, y) of a display `height`
// points high, or the open-target check's sentence. A click is meant for
// the pointer: the caller refuses it first when there is none.
[[nodiscard]] std::expected<std::string, std::string> instant_command_line(const InstantCommand& command,
                                                                           std::int32_t x, std::int32_t y,
                                                                           std::uint32_t height);

}  // namespace qv
