// The page's commands for a chat that works on another computer: the
// computers it can work on, one computer's folders and a picture from one,
// and the answer itself, which reaches the page as `reply` events.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] CommandResult far_list_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> far_ask_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> far_look_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> far_picture_command(CommandContext& ctx);

}  // namespace qv
