// The persona bar's commands: its state, its drag along the screen's top,
// the keyboard given back, typed text and the bar's microphone.
#pragma once

#include "commands/command.h"

#include <boost/asio/awaitable.hpp>

namespace qv {

[[nodiscard]] CommandResult pemmobar_state_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmobar_drag_command(CommandContext& ctx);
[[nodiscard]] CommandResult pemmobar_refocus_command(CommandContext& ctx);
[[nodiscard]] CommandResult pemmobar_test_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmobar_send_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmobar_mic_command(CommandContext& ctx);

}  // namespace qv
