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

// Speech output on the program's Speech: `voice_say` queues a line,
// `voice_speaking` answers whether a line plays or waits, `voice_hush` cuts
// it all, `voice_read` reads a pane's streamed answer aloud, and
// `voice_test_log` (test runs only) answers {"spoken": the speech log, "busy"}.
[[nodiscard]] CommandResult voice_say_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_speaking_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_hush_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_read_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_test_log_command(CommandContext& ctx);
// Adds spoken words to a chat's running Codex turn; answers whether they went in.
[[nodiscard]] boost::asio::awaitable<CommandResult> voice_steer_command(CommandContext& ctx);

// Voice mode: `voice_mode` switches listening on or off for a pane (a
// microphone by name, or the default one), `voice_mics` lists the
// microphones, and `voice_test_feed` (test runs only) feeds a WAV file in
// the microphone's place, answering when it will have been heard.
[[nodiscard]] boost::asio::awaitable<CommandResult> voice_mode_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_mics_command(CommandContext& ctx);
[[nodiscard]] CommandResult voice_test_feed_command(CommandContext& ctx);

inline constexpr std::string_view kOnlyInTestRun = "Only in a test run";

// {card}: {title, click}, the card's spoken title and why it needs a click
// (null when a spoken yes or no may answer it).
[[nodiscard]] CommandResult voice_card_command(CommandContext& ctx);

}  // namespace qv
