// The short line talk-back says about the first command of a persona step,
// such as "Clicking Save" or "I would scroll".
#pragma once

#include "screen/step_grammar.h"

#include <string>

namespace qv {

// The line for the action, acting (Drive) or not (Dry run); empty when the
// action is not worth a word, or a click names nothing.
[[nodiscard]] std::string action_phrase(const ScreenAction& action, bool acts);

}  // namespace qv
