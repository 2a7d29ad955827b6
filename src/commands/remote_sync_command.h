// `remote_sync`: the main window's change of the chat list, merged into the
// chat list devices are shown and passed on to every device as it came.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] CommandResult remote_sync_command(CommandContext& ctx);

}  // namespace qv
