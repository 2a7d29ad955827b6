// Playing sound on the default speakers, and the sounds that are played:
// WAV files read into mono 16-bit samples, and sounds moved to another rate.
#pragma once

#include "platform/audio_devices.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// Mono samples in -1..1 waiting to be played at the speakers' rate, oldest first.
struct SpeakerBuffer {
    std::mutex lock;
    std::deque<float> samples;
};

// The open default output: plays silence while its buffer is empty.
struct Speakers {
    std::unique_ptr<AudioStream> stream;  // dropping it stops the device
    std::shared_ptr<SpeakerBuffer> buffer;
    std::uint32_t rate = 0;
};

// One channel of sound.
struct Sound {
    std::vector<std::int16_t> samples;
    std::uint32_t rate = 0;
    // (UTF-16 index into the line where a word starts, millisecond it is heard)
    std::vector<std::pair<std::uint64_t, std::uint32_t>> word_times;
};

// Fills one block of interleaved frames from the buffer's front (silence
// once it is empty), each sample written to every channel of its frame.
void fill_speaker_block(SpeakerBuffer& buffer, std::uint32_t channels, const OutputSamples& block);

// The sample values a buffer sample becomes on each kind of device.
[[nodiscard]] std::int16_t speaker_i16(float x);
[[nodiscard]] std::uint16_t speaker_u16(float x);

// The default output of the program's sound devices, playing. Fails with
// "No speakers were found", the audio system's text, or the texts of the
// configuration checks.
[[nodiscard]] std::expected<Speakers, std::string> open_speakers();

// Linear interpolation to another rate, without filtering. A source rate of
// 0 states no time at all, so it gives no samples.
[[nodiscard]] std::vector<std::int16_t> resample_pcm(std::span<const std::int16_t> samples, std::uint32_t from,
                                                     std::uint32_t to);

// A 16-bit WAV file mixed to one channel. Fails with "Not a WAV file",
// "Only 16 bit sound" or "The WAV file has no sound in it".
[[nodiscard]] std::expected<Sound, std::string> read_wav(std::string_view bytes);

}  // namespace qv
