// The Rules page's commands over the saved rules: adding, changing and
// removing a rule everywhere or for one picked folder, the folder's agent
// rule files that take its rules too, and the whole list with its size.
#pragma once

#include "commands/command.h"

namespace qv {

// {rule, folder?}: the places that now hold the cleaned rule.
boost::asio::awaitable<CommandResult> rules_add_command(CommandContext& ctx);
// {old, new?, folder?}: `new` null removes the rule; null.
boost::asio::awaitable<CommandResult> rules_change_command(CommandContext& ctx);
// {folder}: which of CLAUDE.md, AGENTS.md and GEMINI.md the folder has.
boost::asio::awaitable<CommandResult> rules_where_command(CommandContext& ctx);
// {everywhere, folders, tokens, budget, max}.
boost::asio::awaitable<CommandResult> rules_list_command(CommandContext& ctx);

}  // namespace qv
