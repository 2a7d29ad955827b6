// The chat library's commands: the other apps' chat lists (`shelf`, kept in
// the `shelf` store for the next start), opening one chat (`open_chat`), its
// folder (`chat_folder`, remembered among the recent folders), a pane's link
// to the other app's chat (`resume_link`) and whether that chat changed
// (`chat_stamp`); another computer's list, fetched over ssh into the cache
// that `shelf` merges (`mac_shelf`).
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> shelf_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> open_chat_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> chat_stamp_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> chat_folder_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> resume_link_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> mac_shelf_command(CommandContext& ctx);

}  // namespace qv
