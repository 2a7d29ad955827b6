// The two ways into a persona job: the page's pemmo_run, and a chat turn of
// a pane whose screen switch is on, which Pemmo answers instead of the
// chat's own model (that model answers when Pemmo could not start).
#pragma once

#include "answer/answer_runner.h"
#include "commands/command.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace qv {

struct Speech;
struct TalkState;

// `pane`, `task`: {finished, why, steps, reports, mode, model, starts}, or
// the job's error.
[[nodiscard]] boost::asio::awaitable<CommandResult> pemmo_run_command(CommandContext& ctx);

// Talk-back and the voice it speaks with; either may be null.
struct PersonaVoice {
    std::shared_ptr<TalkState> talk;
    std::shared_ptr<Speech> speech;
};

[[nodiscard]] PersonaVoice persona_voice(const CommandContext& ctx);

// The pane's switch is on and the last message is the user's, without files.
[[nodiscard]] bool goes_to_persona(const AnswerRequest& request);

// The chat turn as Pemmo's: its end record, or none once Pemmo could not
// start, the chat having been told so, when the chat's own model answers.
[[nodiscard]] boost::asio::awaitable<std::optional<json::object>> persona_answer(const AnswerRequest& request,
                                                                                PersonaVoice voice);

// Says that the pane's chat does not go to Pemmo this time.
void forget_persona_turn(const PersonaVoice& voice, std::string_view pane);

inline constexpr std::string_view kSwitchPemmoOnText = "Switch Pemmo on first";
inline constexpr std::string_view kDryRunChatSuffix =
    "\n\nThis was a Dry run: nothing was done. Switch Pemmo to Drive to let it use your mouse and keyboard.";

}  // namespace qv
