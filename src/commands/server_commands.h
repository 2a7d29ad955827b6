// The page's commands of the local model servers: the list, adding and
// removing a server (its key sealed in keys.json, never in servers.json),
// and a test that lists a server's models with what it says of their memory.
#pragma once

#include "commands/command.h"

namespace qv {

boost::asio::awaitable<CommandResult> servers_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> server_add_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> server_remove_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> server_test_command(CommandContext& ctx);

// The test's limits: the model list, each extra question, and how many
// models it asks about.
inline constexpr auto kServerTestListLimit = std::chrono::milliseconds(6000);
inline constexpr auto kServerTestAskLimit = std::chrono::milliseconds(2000);
inline constexpr std::size_t kServerTestModels = 8;

}  // namespace qv
