// Chat windows of their own and the window chores every page calls.
#pragma once

#include "commands/command.h"

namespace qv {

boost::asio::awaitable<CommandResult> chat_window_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> save_one_command(CommandContext& ctx);
CommandResult away_command(CommandContext& ctx);
CommandResult window_command(CommandContext& ctx);
CommandResult zoom_command(CommandContext& ctx);
CommandResult zoom_test_command(CommandContext& ctx);

// Sends "away" to the main window: every chat key held by a chat window, in byte order.
void list_own_windows(AppContext& app);

}  // namespace qv
