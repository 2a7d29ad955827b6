// The user's other computers over ssh: `macs` lists them for the pages.
#pragma once

#include "commands/command.h"

#include <boost/asio/awaitable.hpp>

namespace qv {

// [{id, name}] in list_macs order; empty in a test run. Never fails. The
// list may read the ssh configuration, so it is made off the main thread.
[[nodiscard]] boost::asio::awaitable<CommandResult> macs_command(CommandContext& ctx);

}  // namespace qv
