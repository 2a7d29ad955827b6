// Speaking one queued line on the worker's thread: the sound is made by the
// Kokoro voice (persona lines, while it is ready) or the system voice
// (espeak-ng), played on the worker's speakers, timed word by word for the
// captions, and cut as soon as a hush moves the generation.
#pragma once

#include "platform/system_voice.h"
#include "voice/sound_playback.h"
#include "voice/speech_queue.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Makes, plays (or in a test run, logs and times) and reports one line.
// `gen` is the generation read when the line was taken; `speakers` is the
// worker's, opened here when a played line needs it.
void speak_line(Speech& speech, const SpeechLine& line, std::uint64_t gen, bool silent,
                std::optional<Speakers>& speakers);

// The system voice's sound of one line: its WAV file lies in the private
// temporary folder from the voice's run until it is read, then it is
// deleted. Fails with the voice's texts, the system's text for a file that
// cannot be read, or read_wav's texts.
[[nodiscard]] std::expected<Sound, std::string> system_voice_sound(std::string_view text,
                                                                   std::chrono::steady_clock::duration limit);

// The line's words with the millisecond each is heard at: a voice's word
// times where it gives them (at most `length_ms`), the first word at 0 at
// the latest, and the rest spread between timed words by their length.
[[nodiscard]] std::vector<std::pair<std::string, std::uint32_t>> caption_words(
    std::string_view text, const std::vector<std::pair<std::uint64_t, std::uint32_t>>& word_times,
    std::uint32_t length_ms);

// The samples kept of a persona line: up to 150 ms after its last sample louder than 250.
[[nodiscard]] std::size_t persona_kept_samples(const std::vector<std::int16_t>& samples, std::uint32_t rate);

}  // namespace qv
