// The Skills page's commands over the skills registry: the page's record,
// a new scan, the names for the box's "/" list, and switching one skill or
// one of the user's MCP servers on or off.
#pragma once

#include "commands/command.h"

namespace qv {

// {name, on}: keeps `on` for a usable server of the last scan (the name
// exact); switching off also ends its connection and forgets the tools the
// user allowed for good on it. "Not ready" before the first scan.
boost::asio::awaitable<CommandResult> server_set_command(CommandContext& ctx);

// The page's record; null before the first scan.
boost::asio::awaitable<CommandResult> skills_page_command(CommandContext& ctx);
// Scans the skills and servers again, then answers the page's record.
boost::asio::awaitable<CommandResult> skills_rescan_command(CommandContext& ctx);
// [{name, about}] of the switched-on skills; empty before the first scan.
boost::asio::awaitable<CommandResult> skill_names_command(CommandContext& ctx);
// {name, on}: keeps `on` in the setting `skills` for a skill of the last
// scan (the name exact). "Not ready" before the first scan.
boost::asio::awaitable<CommandResult> skill_set_command(CommandContext& ctx);
// Always "Only in a test build".
boost::asio::awaitable<CommandResult> skills_text_command(CommandContext& ctx);

}  // namespace qv
