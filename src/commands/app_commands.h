// Commands of the command layer itself: restart and profile.
#pragma once

#include "commands/command.h"

namespace qv {

CommandResult restart_command(CommandContext& ctx);
CommandResult profile_command(CommandContext& ctx);

// The user's name for the page: USERNAME, else USER, else "You".
[[nodiscard]] std::string profile_name();

}  // namespace qv
