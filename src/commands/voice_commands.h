// Voice typing from a window: `voice_start` opens a turn and answers its
// number, `voice_hear` hands on one chunk of the turn's sound (Base64 of
// 16-bit little-endian mono at 16 kHz), `voice_end` finishes the turn. The
// helper's lines come back as the event "voice".
#pragma once

#include "commands/command.h"

namespace qv {

[[nodiscard]] boost::asio::awaitable<CommandResult> voice_start_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> voice_hear_command(CommandContext& ctx);
[[nodiscard]] boost::asio::awaitable<CommandResult> voice_end_command(CommandContext& ctx);

// {card}: {title, click}, the card's spoken title and why it needs a click
// (null when a spoken yes or no may answer it).
[[nodiscard]] CommandResult voice_card_command(CommandContext& ctx);

}  // namespace qv
