// The commands of projects: the stored records, and which pane and which
// team job belong to which project.
#pragma once

#include "commands/command.h"

namespace qv {

// No arguments: {list, words}.
boost::asio::awaitable<CommandResult> projects_list_command(CommandContext& ctx);
// {project}: a patch with the project's id; answers the saved record.
boost::asio::awaitable<CommandResult> project_save_command(CommandContext& ctx);
// {id}: answers null.
boost::asio::awaitable<CommandResult> project_delete_command(CommandContext& ctx);
// {pane, project}: a project id ties the pane to it; null or "" forgets it.
boost::asio::awaitable<CommandResult> project_pane_command(CommandContext& ctx);
// {job, project}: the same for a team job.
boost::asio::awaitable<CommandResult> project_job_command(CommandContext& ctx);

}  // namespace qv
