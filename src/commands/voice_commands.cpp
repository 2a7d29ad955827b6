/*
 * Connects the pages to voice typing, speech output and voice mode by passing calls to the shared
 * Voice, Mode and RemoteState. A typing turn goes through start, then sound chunks, then end.
 * Speech output is reached through Mode, so it depends on that state even when no pane is
 * listening. Sound chunks and the calls that end or hush something succeed quietly when their
 * state is missing, while starting a turn, queueing speech and switching voice mode answer an
 * error.
 */
#include "commands/voice_commands.h"

#include "agents/rpc_turns.h"
#include "answer/relay.h"
#include "core/app.h"
#include "far/far.h"
#include "far/far_ops.h"
#include "voice/listen_mode.h"
#include "voice/microphone.h"
#include "voice/speakable_text.h"
#include "voice/speech_queue.h"
#include "voice/voice_card.h"
#include "voice/voice_typing.h"

namespace qv {

asio::awaitable<CommandResult> voice_start_command(CommandContext& ctx) {
    auto voice = ctx.state<Voice>();
    auto remote = ctx.state<RemoteState>();
    if (!voice || !remote) co_return std::unexpected(std::string(kStillStarting));
    // The session start borrows the Voice object by reference, so the local handle must live until
    // the co_await below returns.
    auto starting = start_window_voice_session(ctx.app(), *voice, remote, ctx.window());
    auto turn = co_await std::move(starting);
    if (!turn) co_return std::unexpected(std::move(turn.error()));
    co_return Reply(json::value(*turn));
}

asio::awaitable<CommandResult> voice_hear_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, audio);
    // The chunk is handed on still encoded as text. Without Voice it is dropped, and the page gets
    // a success all the same.
    if (auto voice = ctx.state<Voice>()) voice_send_audio(*voice, audio);
    co_return Reply();
}

asio::awaitable<CommandResult> voice_end_command(CommandContext& ctx) {
    if (auto voice = ctx.state<Voice>()) {
        voice_end_turn(voice);
        // The hook may be unset, so it is tested before the call. It gets 0 only after the turn
        // has been ended.
        if (voice->quiet_talkback) voice->quiet_talkback(0);
    }
    co_return Reply();
}

// The program's Speech, which voice mode holds.
static std::shared_ptr<Speech> program_speech(CommandContext& ctx) {
    // The result is null when Mode is missing or holds no Speech, so callers must test it before
    // use.
    auto mode = ctx.state<Mode>();
    return mode ? mode->speech : nullptr;
}

CommandResult voice_say_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, text);
    auto speech = program_speech(ctx);
    if (!speech) return std::unexpected(std::string(kStillStarting));
    queue_speech(speech, text, false);
    return Reply();
}

CommandResult voice_speaking_command(CommandContext& ctx) {
    auto speech = program_speech(ctx);
    // With no Speech nothing can be playing, so the answer is false and not an error.
    return Reply(json::value(speech && is_speaking(*speech)));
}

CommandResult voice_hush_command(CommandContext& ctx) {
    if (auto speech = program_speech(ctx)) hush_speech(*speech);
    return Reply();
}

CommandResult voice_read_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    QV_ARG(ctx, std::string, text);
    QV_ARG(ctx, bool, done);
    QV_ARG(ctx, bool, fresh);
    auto speech = program_speech(ctx);
    if (!speech) return std::unexpected(std::string(kStillStarting));
    // This command keeps nothing between calls: pane, text, done and fresh go on just as the page
    // sent them, and following a streamed answer is left to read_answer_aloud.
    read_answer_aloud(speech, pane, text, done, fresh);
    return Reply();
}

CommandResult voice_test_log_command(CommandContext& ctx) {
    // Voice mode holds a test feed exactly in a test run of the test build.
    auto mode = ctx.state<Mode>();
    if (!mode || !mode->test_feed) return std::unexpected(std::string(kOnlyInTestRun));
    json::object answer;
    answer["spoken"] = speech_log_copy(*mode->speech);
    answer["busy"] = is_speaking(*mode->speech);
    return Reply(std::move(answer));
}

asio::awaitable<CommandResult> voice_steer_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, text);
    if (auto far = ctx.state<Far>()) {
        auto steering_there = far_steer(std::move(far), pane, text);
        // The test is whether far_steer gave an answer, not whether that answer is true. An
        // optional holding false ends the command with false; only an empty one falls through to
        // the local engine below.
        if (auto into = co_await std::move(steering_there)) co_return Reply(json::value(*into));
    }
    auto app = ctx.state<App>();
    // Without an engine there is no local turn to take the words, so the page hears false, the
    // same answer as for words that did not go in.
    if (!app || !app->engine_state) co_return Reply(json::value(false));
    // This is the last use of pane and text, so they may be moved here. The far_steer call above
    // must not move them, because this path still needs both.
    auto steering = codex_steer(app->engine_state, std::move(pane), std::move(text));
    const bool into = co_await std::move(steering);
    co_return Reply(json::value(into));
}

asio::awaitable<CommandResult> voice_mode_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, bool, on);
    QV_CO_OPTIONAL_ARG(ctx, std::string, mic);
    auto voice = ctx.state<Voice>();
    auto mode = ctx.state<Mode>();
    if (!voice || !mode) co_return std::unexpected(std::string(kStillStarting));
    // Switching on and switching off share this one request, told apart by its on field. The
    // window comes from the call's context, not from the page's arguments.
    auto starting = start_listening(ctx.app(), voice, mode,
                                    ListenRequest{.window = ctx.window(), .pane = std::move(pane), .on = on, .mic = std::move(mic)});
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    co_return Reply();
}

CommandResult voice_mics_command(CommandContext&) {
    json::array names;
    // With no microphones the page gets an empty array, not null or an error.
    for (auto& name : microphone_names()) names.emplace_back(std::move(name));
    return Reply(std::move(names));
}

CommandResult voice_test_feed_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, path);
    QV_OPTIONAL_ARG(ctx, double, gain);
    auto mode = ctx.state<Mode>();
    if (!mode) return std::unexpected(std::string(kStillStarting));
    // A gain the page left out is passed as 1.0.
    auto done_at = feed_test_sound(*mode, path, gain.value_or(1.0));
    if (!done_at) return std::unexpected(std::move(done_at.error()));
    return Reply(json::value(*done_at));
}

CommandResult voice_card_command(CommandContext& ctx) {
    QV_ARG(ctx, json::value, card);
    // The backend's own copy of a card that still waits decides as much as the page's.
    json::value kept = nullptr;
    // The is_object test must come first, because get_object may only be used on an object. A card
    // with the id "a7" has its record looked up under "a7"; a card with the id 7, with no id, or
    // that is plain text leaves kept null.
    if (const auto* id = card.is_object() ? card.get_object().if_contains("id") : nullptr; id && id->is_string()) {
        if (auto remote = ctx.state<RemoteState>()) kept = waiting_card_record(*remote, id->get_string());
    }
    // A null kept means no record was found to compare, and voice_card_answer then has only the
    // page's card to go by.
    return Reply(voice_card_answer(card, kept));
}

}  // namespace qv
