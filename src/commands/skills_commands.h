// The Skills page's commands over the skills registry: switching one of the
// user's MCP servers on or off.
#pragma once

#include "commands/command.h"

namespace qv {

// {name, on}: keeps `on` for a usable server of the last scan (the name
// exact); switching off also ends its connection and forgets the tools the
// user allowed for good on it. "Not ready" before the first scan.
boost::asio::awaitable<CommandResult> server_set_command(CommandContext& ctx);

}  // namespace qv
