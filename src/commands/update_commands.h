// The commands of self-update: the state of the last look, a look now, the
// automatic-updates switch, and whether a newer program file is in place.
#pragma once

#include "commands/command.h"

namespace qv {

// No arguments: the update record.
boost::asio::awaitable<CommandResult> updates_state_command(CommandContext& ctx);
// No arguments: looks now, downloads and installs; answers the record once the look ended.
boost::asio::awaitable<CommandResult> updates_look_command(CommandContext& ctx);
// {on}: stores the choice; on starts a look. Answers the record.
boost::asio::awaitable<CommandResult> updates_auto_command(CommandContext& ctx);
// No arguments: true once the program file on disk was replaced, at least 3 seconds ago.
CommandResult newer_command(CommandContext& ctx);

}  // namespace qv
