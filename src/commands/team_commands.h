// The team mode commands: planning a job, approving its plan, the jobs'
// snapshots, and team mode's settings.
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

}  // namespace qv
