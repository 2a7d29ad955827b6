// Files and pictures brought into the message being written: the file
// picker, pasted pictures, stored pictures shown and saved, and pictures
// found in the chat's folder.
#pragma once

#include "commands/command.h"

#include <string>
#include <string_view>

namespace qv {

boost::asio::awaitable<CommandResult> add_files_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> pasted_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> picture_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> save_picture_command(CommandContext& ctx);
boost::asio::awaitable<CommandResult> find_picture_command(CommandContext& ctx);

// The name a saved picture gets before its extension: the first 60
// characters of `name`, letters, digits, spaces, "-" and "_" kept, anything
// else a space, runs of spaces made one and the ends trimmed; "Picture"
// when nothing is left.
[[nodiscard]] std::string picture_file_stem(std::string_view name);

}  // namespace qv
