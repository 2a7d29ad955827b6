// The commands of scheduled prompts. The page asks schedule_due every tick
// and sends each answered task as a new chat itself.
#pragma once

#include "commands/command.h"

namespace qv {

// No arguments: {now, tick, tasks}.
boost::asio::awaitable<CommandResult> schedule_list_command(CommandContext& ctx);
// No arguments: the tasks due now, each marked as run.
boost::asio::awaitable<CommandResult> schedule_due_command(CommandContext& ctx);
// {id}: marks the task as run by hand and answers it.
boost::asio::awaitable<CommandResult> schedule_run_command(CommandContext& ctx);
// {id, on}: pauses or resumes the task; answers the list.
boost::asio::awaitable<CommandResult> schedule_pause_command(CommandContext& ctx);
// {id}: removes the task; answers the list.
boost::asio::awaitable<CommandResult> schedule_delete_command(CommandContext& ctx);
// {task}: stores a new or changed task; answers the list.
boost::asio::awaitable<CommandResult> schedule_save_command(CommandContext& ctx);

}  // namespace qv
