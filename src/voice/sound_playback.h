// Playing sound on the default speakers, and the sounds that are played:
// WAV files read into mono 16-bit samples, and sounds moved to another rate.
#pragma once

#include "platform/audio_devices.h"

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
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

// The rates a sound card plays; a sound stating another one is refused,
// since moving it to the speakers' rate could take any amount of memory.
inline constexpr std::uint32_t kLowestSoundRate = 8'000;
inline constexpr std::uint32_t kHighestSoundRate = 192'000;
// The longest sound of one line that is played.
inline constexpr std::uint64_t kLongestSoundMinutes = 5;
// A sound file over this many bytes is not read.
inline constexpr std::size_t kMaxSoundFileBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kSoundFileTooBigText = "The sound file is over 64 MB, so it was not played";
inline constexpr std::string_view kSoundFileNotPlainText = "The sound file is not a plain file, so it was not read";

// The bytes of a sound file that another program wrote: only a regular file
// reached through no link, not waited on, and at most kMaxSoundFileBytes.
// Fails with those two texts, or the system's.
[[nodiscard]] std::expected<std::string, std::string> read_sound_file(const std::filesystem::path& path);

// Whether `samples` mono samples at `rate` samples a second may be played.
// Fails with "The sound's rate of {} Hz is not one that sound cards play"
// or "The sound is longer than 5 minutes, so it was not played".
[[nodiscard]] std::expected<void, std::string> check_sound(std::uint64_t rate, std::uint64_t samples);

// Linear interpolation to another rate, without filtering. A source rate of
// 0 states no time at all, so it gives no samples.
[[nodiscard]] std::vector<std::int16_t> resample_pcm(std::span<const std::int16_t> samples, std::uint32_t from,
                                                     std::uint32_t to);

// A 16-bit WAV file mixed to one channel. Fails with "Not a WAV file",
// "Only 16 bit sound", "The WAV file has no sound in it", or check_sound's texts.
[[nodiscard]] std::expected<Sound, std::string> read_wav(std::string_view bytes);

}  // namespace qv
