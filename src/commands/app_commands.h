// Commands of the command layer itself: restart and profile.
#pragma once

#include "commands/command.h"
#include "platform/user_name.h"

namespace qv {

CommandResult restart_command(CommandContext& ctx);
CommandResult profile_command(CommandContext& ctx);

}  // namespace qv
