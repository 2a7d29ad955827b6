// The persona's talk-back from the pages: `pemmo_quiet` keeps it quiet while
// the user types in the bar, `pemmo_talk_get` answers its settings and
// whether the second voice is ready, `pemmo_talk_set` changes and saves them.
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] CommandResult pemmo_quiet_command(CommandContext& ctx);
[[nodiscard]] CommandResult pemmo_talk_get_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmo_talk_set_command(CommandContext& ctx);

// How long the bar's typing keeps talk-back quiet.
inline constexpr std::uint64_t kTypingQuietMs = 2500;

}  // namespace qv
