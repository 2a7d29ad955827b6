// The commands page's commands over a folder's named commands: saving the
// whole list, reading it as the page shows it, and the names a goal's check
// may use.
#pragma once

#include "commands/command.h"

namespace qv {

// {folder, list}: the saved list read back, with `allowed` per command.
boost::asio::awaitable<CommandResult> commands_set_command(CommandContext& ctx);
// {folder}: the list as the page shows it.
boost::asio::awaitable<CommandResult> commands_get_command(CommandContext& ctx);
// {folder?}: the names of the switched-on commands; empty without a folder.
boost::asio::awaitable<CommandResult> goal_commands_command(CommandContext& ctx);

}  // namespace qv
