// Before an action touches the real mouse or keyboard: may it run, must the
// user say yes first, or may it never run. A pure function of the action,
// the run's goal and the keys the run holds.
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

// `held` are the key names the run holds down (from earlier "hold" lines).
[[nodiscard]] GateOutcome gate_reason(const ScreenAction& action, std::string_view goal,
                                      std::span<const std::string> held = {});

[[nodiscard]] bool looks_like_secret(std::string_view text);
[[nodiscard]] bool is_risky_text(std::string_view text);
[[nodiscard]] bool secret_words_in(std::string_view text);  // the secret-words pattern

}  // namespace qv
