// The commands of a chat's own copy of its folder (making, handing off,
// looking at, opening and removing it) and of a goal checked by one of the
// folder's named commands.
#pragma once

#include "commands/command.h"

namespace qv {

// {folder}: true or false, never a failure of its own.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_can_command(CommandContext& ctx);
// {folder, name}: the new copy {path, main, repo, root, branch}.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_make_command(CommandContext& ctx);
// {path, title}: one of the hand-off's result objects.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_hand_off_command(CommandContext& ctx);
// {path}: the copy's state.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_look_command(CommandContext& ctx);
// {path}: null once the file manager was started.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_open_command(CommandContext& ctx);
// {path, sure}: the question or {removed, kept}.
[[nodiscard]] boost::asio::awaitable<CommandResult> copy_remove_command(CommandContext& ctx);
// {pane, folder?, name}: {code, out} or {refused: true}.
[[nodiscard]] boost::asio::awaitable<CommandResult> goal_check_command(CommandContext& ctx);

}  // namespace qv
