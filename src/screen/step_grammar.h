// The small language every road onto the screen speaks: one command per
// line, such as `click 410 220 "Save"`, `type "hello"` or `press ctrl+s`.
// Written for text a model produces: bullets, code fences and the call form
// are accepted, prose lines are skipped, and a line meant as a command but
// wrong gets a short message written for the model.
#pragma once

#include "platform/input_backend.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

namespace screen_act {
// Coordinates are pixels of the screen picture the model saw. Actions compare
// field by field, so a line's action can be checked against its text's.
#define QV_SAME(T) bool operator==(const T&) const = default
struct Move { std::int32_t x = 0, y = 0; QV_SAME(Move); };
struct Click {
    std::string name;
    std::int32_t x = 0, y = 0;
    MouseButton button = MouseButton::Left;
    std::uint8_t count = 1;
    QV_SAME(Click);
};
struct Double { std::string name; std::int32_t x = 0, y = 0; QV_SAME(Double); };
struct Drag { std::int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0; QV_SAME(Drag); };
struct Scroll { std::int32_t x = 0, y = 0, dx = 0, dy = 0; QV_SAME(Scroll); };  // dx, dy: 120 to a notch
struct Type { std::string text; QV_SAME(Type); };
struct Press { std::vector<std::string> keys; QV_SAME(Press); };  // pressed together, in order
struct Hold { std::string key; QV_SAME(Hold); };
struct Release { std::string key; QV_SAME(Release); };
struct HoldMouse { MouseButton button = MouseButton::Left; QV_SAME(HoldMouse); };
struct ReleaseMouse { MouseButton button = MouseButton::Left; QV_SAME(ReleaseMouse); };
struct ReleaseAll { QV_SAME(ReleaseAll); };
struct Wait { std::uint32_t ms = 0; QV_SAME(Wait); };
struct Open { std::string target; QV_SAME(Open); };
struct Point { std::string label; std::int32_t x = 0, y = 0; QV_SAME(Point); };
struct Say { std::string text; QV_SAME(Say); };
struct Note { std::string text; QV_SAME(Note); };
struct Done { std::string text; QV_SAME(Done); };
#undef QV_SAME
}  // namespace screen_act

// In this order: tables keyed by action follow it.
using ScreenAction = std::variant<screen_act::Move, screen_act::Click, screen_act::Double, screen_act::Drag,
                                  screen_act::Scroll, screen_act::Type, screen_act::Press, screen_act::Hold,
                                  screen_act::Release, screen_act::HoldMouse, screen_act::ReleaseMouse,
                                  screen_act::ReleaseAll, screen_act::Wait, screen_act::Open, screen_act::Point,
                                  screen_act::Say, screen_act::Note, screen_act::Done>;

// One line that is a command: an action, or (without one) the message why
// it is wrong. `line` is the cleaned line text.
struct ParsedLine {
    std::string line;
    std::optional<ScreenAction> action;
    std::string message;

    [[nodiscard]] bool bad() const { return !action.has_value(); }
};

struct PictureSize {
    std::uint32_t width = 0, height = 0;
};

[[nodiscard]] std::vector<ParsedLine> parse_action_lines(std::string_view text, std::optional<PictureSize> picture);
[[nodiscard]] std::optional<ParsedLine> parse_action_line(std::string_view line, std::optional<PictureSize> picture);

[[nodiscard]] std::string quote_text(std::string_view text);
[[nodiscard]] std::string unquote_text(std::string_view text);

[[nodiscard]] std::optional<MouseButton> parse_mouse_button(std::string_view word);
[[nodiscard]] std::string_view mouse_button_word(MouseButton button);  // "left", "right", "middle"

[[nodiscard]] std::optional<std::vector<std::string>> parse_key_combo(std::string_view text);
[[nodiscard]] std::optional<std::string> parse_key_name(std::string_view word);
[[nodiscard]] std::span<const std::string_view> key_names();  // the 87 canonical names
// "fn", "cmd", "shift", "option", "control" and their "right" forms.
[[nodiscard]] bool is_modifier_key(std::string_view name);

// Nothing when the target may be opened, else the message.
[[nodiscard]] std::optional<std::string> check_open_target(std::string_view text);

// The canonical one-line text of an action; parsing it gives the same action
// back, with any picture size the action's points lie inside.
[[nodiscard]] std::string action_text(const ScreenAction& action);

}  // namespace qv
