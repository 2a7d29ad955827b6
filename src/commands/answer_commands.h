// The commands around one answer: ask, stop, warm, drop_pane, the waiting
// card of a change, and the test-build probe.
#pragma once

#include "commands/command.h"

namespace qv {

// Starts the answer task and answers null at once; the answer reaches the
// pages as `reply` events.
[[nodiscard]] boost::asio::awaitable<CommandResult> ask_command(CommandContext& ctx);
// The ask's first step, on the thread that takes the call: the pane's answer
// token, which a `stop` taken after it finds.
void ask_taken(CommandContext& ctx);
[[nodiscard]] CommandResult stop_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> warm_command(CommandContext& ctx);
[[nodiscard]] CommandResult drop_pane_command(CommandContext& ctx);
[[nodiscard]] CommandResult waiting_card_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> probe_command(CommandContext& ctx);

}  // namespace qv
