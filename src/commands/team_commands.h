// The team mode commands: planning a job, approving its plan, the jobs'
// snapshots, team mode's settings, and finishing, stopping, cancelling and
// editing a job.
#pragma once

#include "commands/command.h"

namespace qv {

// The new job's snapshot; the plan arrives as `team` events.
[[nodiscard]] boost::asio::awaitable<CommandResult> team_plan_command(CommandContext& ctx);
// Null at once; the run arrives as `team` events.
[[nodiscard]] boost::asio::awaitable<CommandResult> team_approve_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> team_state_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> team_config_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> team_set_command(CommandContext& ctx);
// Null once the job is done; its progress arrives as `team` events.
[[nodiscard]] boost::asio::awaitable<CommandResult> team_finish_command(CommandContext& ctx);
// Null at once: the stopped work winds down by itself.
[[nodiscard]] boost::asio::awaitable<CommandResult> team_stop_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> team_cancel_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> team_edit_command(CommandContext& ctx);

}  // namespace qv
