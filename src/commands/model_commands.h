// The model pickers' commands: the groups of models per company, the Auto
// pick's routing rows, and the router's choice for one message.
#pragma once

#include "commands/command.h"

namespace qv {

boost::asio::awaitable<CommandResult> models_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> routes_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> choose_command(CommandContext& ctx);

}  // namespace qv
