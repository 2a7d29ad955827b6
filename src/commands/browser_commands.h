// The in-app browser's commands: placing and closing a chat's panel, going
// back, forward or reloading, opening what the user typed, the panel's
// state, and the folder's dev server.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> browser_place_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_close_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_nav_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_go_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_state_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_dev_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_dev_start_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> browser_dev_stop_command(CommandContext& ctx);

}  // namespace qv
