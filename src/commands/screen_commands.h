// The pages' screen switch of a chat pane, the bar's Stop of all screen work,
// and short sentences run on the screen at once.
#pragma once

#include "commands/command.h"

#include <boost/asio/awaitable.hpp>

namespace qv {

[[nodiscard]] CommandResult screen_get_command(CommandContext& ctx);
// All three arguments are required; `mode` is "dry", "guide" or "drive".
[[nodiscard]] CommandResult screen_set_command(CommandContext& ctx);
[[nodiscard]] CommandResult pemmobar_stop_command(CommandContext& ctx);
// `pane` and `text`: the sentence's answer, passed through unchanged.
[[nodiscard]] boost::asio::awaitable<CommandResult> screen_spoken_command(CommandContext& ctx);

}  // namespace qv
