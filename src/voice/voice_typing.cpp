#include "voice/voice_typing.h"

namespace qv {

namespace {

void install_typing_sink(Voice& voice, VoiceSink sink) {
    VoiceSink old;
    {
        std::lock_guard guard(voice.typing_sink->lock);
        old = std::exchange(voice.typing_sink->sink, std::move(sink));
    }
}

void tell_typing_sink(Voice& voice, json::value value) {
    std::lock_guard guard(voice.typing_sink->lock);
    if (voice.typing_sink->sink) voice.typing_sink->sink(std::move(value));
}

// The steps a turn's start shares between a window and a device, once its sink is in place.
asio::awaitable<std::expected<std::uint64_t, std::string>> open_turn(Voice& voice, std::uint64_t turn) {
    auto starting = start_whisper_helper(voice);
    auto helper = co_await std::move(starting);
    if (!helper) co_return std::unexpected(std::move(helper.error()));
    send_line(*helper, json::object{{"clear", turn}});
    if (whisper_ready(voice)) tell_typing_sink(voice, json::object{{"ready", true}});
    co_return turn;
}

}  // namespace

VoiceSink window_voice_sink(AppContext& app, std::string label, std::weak_ptr<RemoteState> remote) {
    return [&app, label = std::move(label), remote = std::move(remote)](json::value value) {
        if (label == "main") voice_to_devices(remote, value);
        else app.shell().emit_to(label, "voice", value);
    };
}

VoiceSink device_voice_sink(std::weak_ptr<RemoteState> remote) {
    return [remote = std::move(remote)](json::value value) { voice_to_devices(remote, value); };
}

asio::awaitable<std::expected<std::uint64_t, std::string>> start_window_voice_session(
    AppContext& app, Voice& voice, const std::shared_ptr<RemoteState>& remote, std::string label) {
    auto owner = set_voice_owner(remote, false, 0);
    if (voice.quiet_talkback) voice.quiet_talkback(kTalkbackQuietMs);
    const std::uint64_t turn = voice.turn.fetch_add(1) + 1;
    install_typing_sink(voice, window_voice_sink(app, std::move(label), std::move(owner)));
    auto opening = open_turn(voice, turn);
    co_return co_await std::move(opening);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> start_remote_voice_session(Voice& voice,
                                                                                        std::weak_ptr<RemoteState> remote) {
    const std::uint64_t turn = voice.turn.fetch_add(1) + 1;
    install_typing_sink(voice, device_voice_sink(std::move(remote)));
    auto opening = open_turn(voice, turn);
    co_return co_await std::move(opening);
}

void voice_send_audio(Voice& voice, std::string_view audio) {
    if (auto helper = current_whisper_helper(voice)) send_line(helper, json::object{{"audio", audio}});
}

void voice_end_turn(const std::shared_ptr<Voice>& voice) {
    if (auto helper = current_whisper_helper(*voice)) send_line(helper, json::object{{"end", true}});
    stop_whisper_when_idle(voice);
}

}  // namespace qv
