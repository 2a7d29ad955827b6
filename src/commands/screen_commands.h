// The pages' screen switch of a chat pane, and the bar's Stop of all screen work.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] CommandResult screen_get_command(CommandContext& ctx);
// All three arguments are required; `mode` is "dry", "guide" or "drive".
[[nodiscard]] CommandResult screen_set_command(CommandContext& ctx);
[[nodiscard]] CommandResult pemmobar_stop_command(CommandContext& ctx);

}  // namespace qv
