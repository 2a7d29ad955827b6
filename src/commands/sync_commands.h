// The Devices page's sync commands: `sync_state` reads what the page shows;
// `sync_rename`, `sync_brain`, `sync_now` and `sync_busy` change this
// device's record, the memory-and-rules switch, start a pass and mark a chat
// answering here; `sync_size`, `sync_add`, `sync_folder` and `sync_place`
// measure, add, switch and place synced folders; `sync_git` brings a
// folder's code with git.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> sync_state_command(CommandContext& ctx);
[[nodiscard]] CommandResult sync_rename_command(CommandContext& ctx);
[[nodiscard]] CommandResult sync_brain_command(CommandContext& ctx);
[[nodiscard]] CommandResult sync_now_command(CommandContext& ctx);
[[nodiscard]] CommandResult sync_busy_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_size_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_add_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_folder_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_place_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> sync_git_command(CommandContext& ctx);

}  // namespace qv
