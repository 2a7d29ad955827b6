// The user's other computers over ssh: `macs` lists them for the pages.
#pragma once

#include "commands/command.h"

namespace qv {

// [{id, name}] in list_macs order; empty in a test run. Never fails.
[[nodiscard]] CommandResult macs_command(CommandContext& ctx);

}  // namespace qv
