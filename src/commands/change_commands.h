// The user's side of the agents' file changes: the answer on a waiting
// change card, and the diff and undo of a change that was written.
#pragma once

#include "commands/command.h"

namespace qv {

// {id, answer}: "yes", "all", "always" or anything else for no. An id that
// no card waits under is ignored. Answers null.
CommandResult decide_command(CommandContext& ctx);
// {id}: the change's diff lines as its card showed them, or null.
boost::asio::awaitable<CommandResult> diff_command(CommandContext& ctx);
// {id}: puts the file back as it was before the change. Answers null.
boost::asio::awaitable<CommandResult> undo_command(CommandContext& ctx);

}  // namespace qv
