/*
 * Passes the pages' talk-back calls to the shared TalkState: a typing pause, a read of the
 * settings and a change to them. The two settings commands answer an error while that state is
 * missing.
 */
#include "commands/talk_commands.h"

#include "screen/pemmo/talk_back.h"

namespace qv {

CommandResult pemmo_quiet_command(CommandContext& ctx) {
    // Without a TalkState there is nothing to keep quiet, so the page still gets an empty success.
    if (auto talk = ctx.state<TalkState>()) talkback_quiet_for(*talk, kTypingQuietMs);
    return Reply();
}

CommandResult pemmo_talk_get_command(CommandContext& ctx) {
    auto talk = ctx.state<TalkState>();
    if (!talk) return std::unexpected(std::string(kStillStarting));
    return Reply(talk_get_answer(*talk));
}

asio::awaitable<CommandResult> pemmo_talk_set_command(CommandContext& ctx) {
    QV_CO_OPTIONAL_ARG(ctx, bool, talk);
    QV_CO_OPTIONAL_ARG(ctx, bool, captions);
    QV_CO_OPTIONAL_ARG(ctx, std::string, voice);
    auto state = ctx.state<TalkState>();
    if (!state) co_return std::unexpected(std::string(kStillStarting));
    // A field the page left out stays an empty optional, so captions sent as false differs from
    // captions not sent.
    auto answer = set_talk_settings(*state, TalkChange{.talk = talk, .captions = captions, .voice = std::move(voice)});
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Reply(std::move(*answer));
}

}  // namespace qv
