// Voice typing: a window (or a paired device's page) records the microphone
// and sends the sound in chunks; the Whisper helper's lines of the turn go
// back to whoever started it as the event "voice". One typing sink at a
// time: each start takes the lines away from the one before.
#pragma once

#include "answer/relay.h"
#include "core/app_context.h"
#include "voice/whisper_helper.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// Hands each line to the window labelled `label` on the main thread; the
// main window's lines go through the voice owner, so that a paired device
// can take them. Lines that come faster than the main thread takes them are
// folded: of the lines other than ready, error, closed and a turn's finished
// text, only the newest in a row waits, and at most kMaxWaitingVoiceLines wait.
[[nodiscard]] VoiceSink window_voice_sink(AppContext& app, std::string label, std::weak_ptr<RemoteState> remote);
// Hands each line to the voice owner.
[[nodiscard]] VoiceSink device_voice_sink(std::weak_ptr<RemoteState> remote);

// A window's new turn: this computer owns voice typing again, the talk-back
// is kept quiet, the helper starts (or is running) and hears {"clear": n}.
// Answers n, or the helper's start error (the window keeps the sink).
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, std::string>> start_window_voice_session(
    AppContext& app, Voice& voice, const std::shared_ptr<RemoteState>& remote, std::string label);

// A paired device's new turn; its socket made it the owner first.
[[nodiscard]] asio::awaitable<std::expected<std::uint64_t, std::string>> start_remote_voice_session(
    Voice& voice, std::weak_ptr<RemoteState> remote);

// One chunk of the turn, unchecked, to a running helper; never starts one.
void voice_send_audio(Voice& voice, std::string_view audio);

// Finishes the turn when a helper runs, and in every case schedules the idle stop.
void voice_end_turn(const std::shared_ptr<Voice>& voice);

inline constexpr std::size_t kMaxWaitingVoiceLines = 64;

// How long a window's turn keeps the talk-back quiet, in milliseconds.
inline constexpr std::uint64_t kTalkbackQuietMs = 120'000;

}  // namespace qv
