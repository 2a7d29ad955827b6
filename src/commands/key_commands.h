// The commands of the Usage and keys page: what it shows, saving and
// removing API keys, the Claude-on-key switch and the monthly limits.
#pragma once

#include "commands/command.h"

#include <chrono>

namespace qv {

// A new key's test request to its company, the status line included.
inline constexpr std::chrono::milliseconds kKeyCheckTimeLimit = std::chrono::seconds(15);
inline constexpr std::string_view kNotAKey = "That does not look like an API key";

boost::asio::awaitable<CommandResult> usage_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> key_save_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> key_remove_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> claude_key_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> backup_command(CommandContext& ctx);

}  // namespace qv
