#include "commands/voice_commands.h"

#include "answer/relay.h"
#include "voice/voice_card.h"
#include "voice/voice_typing.h"

namespace qv {

asio::awaitable<CommandResult> voice_start_command(CommandContext& ctx) {
    auto voice = ctx.state<Voice>();
    auto remote = ctx.state<RemoteState>();
    if (!voice || !remote) co_return std::unexpected(std::string(kStillStarting));
    auto starting = start_window_voice_session(ctx.app(), *voice, remote, ctx.window());
    auto turn = co_await std::move(starting);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    co_return Reply(json::value(*turn));
}

asio::awaitable<CommandResult> voice_hear_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, audio);
    if (auto voice = ctx.state<Voice>()) voice_send_audio(*voice, audio);
    co_return Reply();
}

asio::awaitable<CommandResult> voice_end_command(CommandContext& ctx) {
    if (auto voice = ctx.state<Voice>()) {
        voice_end_turn(voice);
        if (voice->quiet_talkback) voice->quiet_talkback(0);
    }
    co_return Reply();
}

CommandResult voice_card_command(CommandContext& ctx) {
    QV_ARG(ctx, json::value, card);
    // The backend's own copy of a card that still waits decides as much as the page's.
    json::value kept = nullptr;
    if (const auto* id = card.is_object() ? card.get_object().if_contains("id") : nullptr; id && id->is_string()) {
        if (auto remote = ctx.state<RemoteState>()) kept = waiting_card_record(*remote, id->get_string());
    }
    return Reply(voice_card_answer(card, kept));
}

}  // namespace qv
