// Before an action touches the real mouse or keyboard: may it run, must the
// user say yes first, or may it never run. A pure function of the action,
// the run's goal, the keys the run holds and whether the keyboard is in a
// terminal.
#pragma once

#include "screen/step_grammar.h"

#include <span>
#include <string>
#include <string_view>

namespace qv {

// The question before typing what may be a password: the gate asks it of a
// secret-looking text, the runner of a password field, and reports tell
// the two apart from other questions by it.
inline constexpr std::string_view kMayTypeSecret = "it may type a password, key or code";

struct GateOutcome {
    enum class Kind { Run, Ask, Refuse };
    Kind kind = Kind::Run;
    std::string reason;  // completes "Quorvane asks because {}."

    [[nodiscard]] bool runs() const { return kind == Kind::Run; }
};

// What a line is judged with beside itself.
struct GateContext {
    std::string_view goal;
    std::span<const std::string> held;  // key names the run holds down (from earlier "hold" lines)
    bool terminal = false;              // the window that has the keyboard is a terminal
    std::string_view typed;             // what the run typed into that terminal since its line last ended
};

[[nodiscard]] GateOutcome gate_reason(const ScreenAction& action, const GateContext& context);
[[nodiscard]] GateOutcome gate_reason(const ScreenAction& action, std::string_view goal,
                                      std::span<const std::string> held = {});

// A command line that can wipe files, run code from the web or turn
// protection off: judged as typed and again as a shell reads it (quotes,
// backslashes, wrappers and paths of commands gone, flags joined).
[[nodiscard]] bool is_dangerous_command(std::string_view text);
// The command line as the shell reads it, one simple command after another,
// each as its name, its short flags joined into one, its other words.
[[nodiscard]] std::string shell_reading(std::string_view text);
// Whether a key set, as pressed together, ends a line in a terminal: Return
// with any modifiers, or control with j, m or o.
[[nodiscard]] bool ends_terminal_line(std::span<const std::string> keys);
// The key a typed character (one UTF-8 sequence) lands on, for judging it
// under held modifiers.
[[nodiscard]] std::string key_of_character(std::string_view character);
// Whether the held keys make each typed character a shortcut: a modifier
// other than shift.
[[nodiscard]] bool holds_command_modifier(std::span<const std::string> held);
// An "open" target that names a terminal, by its name or its menu entry's.
[[nodiscard]] bool names_a_terminal(std::string_view target);

[[nodiscard]] bool looks_like_secret(std::string_view text);
[[nodiscard]] bool is_risky_text(std::string_view text);
[[nodiscard]] bool secret_words_in(std::string_view text);  // the secret-words pattern

}  // namespace qv
