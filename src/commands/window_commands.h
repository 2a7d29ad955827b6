// Chat windows of their own and the window chores every page calls.
#pragma once

#include "commands/command.h"

#include <chrono>
#include <string>

namespace qv {

boost::asio::awaitable<CommandResult> chat_window_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> save_one_command(CommandContext& ctx);
CommandResult away_command(CommandContext& ctx);
CommandResult window_command(CommandContext& ctx);
CommandResult zoom_command(CommandContext& ctx);
CommandResult zoom_test_command(CommandContext& ctx);

// Sends "away" to the main window: every chat key held by a chat window, in byte order.
void list_own_windows(AppContext& app);

// A window asked to close is destroyed this long after the request, whatever its page does.
inline constexpr auto kCloseGrace = std::chrono::milliseconds(1500);

// Destroys the window after the grace; a window its page ended sooner is gone already.
void close_window_later(AppContext& app, std::string label);

// "closing" to every window but "main", each destroyed after the grace.
void close_other_windows(AppContext& app);

}  // namespace qv
