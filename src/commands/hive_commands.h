// The Hive page's commands: the map of what shapes the agents, and showing
// one of its files in the file manager.
#pragma once

#include "commands/command.h"

namespace qv {

// {folders}: the map for those folders, Claude's memory and the skills.
// Never fails.
boost::asio::awaitable<CommandResult> hive_map_command(CommandContext& ctx);
// {path}: shows a file that a map of this run has shown, the path byte for
// byte; a test run only checks that it is on the map.
boost::asio::awaitable<CommandResult> hive_reveal_command(CommandContext& ctx);

}  // namespace qv
