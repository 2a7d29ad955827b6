// The Devices page's remote access: `remote_set` turns the switch on or
// off, `remote_state` reads the state, `remote_code` opens a new pairing code;
// `sync_pair` pairs with another computer, `remote_may` and `remote_forget`
// change a paired device, `remote_open` opens a computer's pages with a ticket.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> remote_set_command(CommandContext& ctx);
[[nodiscard]] CommandResult remote_state_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> remote_code_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_pair_command(CommandContext& ctx);
[[nodiscard]] CommandResult remote_may_command(CommandContext& ctx);
[[nodiscard]] CommandResult remote_forget_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> remote_open_command(CommandContext& ctx);

}  // namespace qv
