/*
 * Reads WAV bytes into mono 16-bit samples, moves samples to another rate, and feeds a sound
 * device from a shared queue. open_speakers gives the device's callback its own share of the
 * SpeakerBuffer, so the queue outlives whichever holder goes first. The holder of Speakers pushes
 * floats at Speakers::rate under the buffer's lock, and fill_speaker_block drains them under the
 * same lock. check_sound bounds rate and length before read_wav reserves memory for the samples.
 */
#include "voice/sound_playback.h"

#include "core/user_files.h"
#include "util/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <type_traits>
#include <variant>

namespace qv {

namespace {

// Little-endian, with no bounds check: the caller makes sure four bytes exist from `at`. The cast
// through unsigned char keeps a byte over 0x7F from sign-extending into the higher bits. Bytes 40
// 1F 00 00 give 8000.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= std::uint32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

// Drops the fraction toward zero, and clamps before the cast because converting an out-of-range
// double to an integer is undefined.
std::int16_t clamp_i16(double value) {
    return static_cast<std::int16_t>(std::clamp(std::trunc(value), -32768.0, 32767.0));
}

}  // namespace

// Scales evenly about zero: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
std::int16_t speaker_i16(float x) {
    return clamp_i16(static_cast<double>(x) * 32767.0);
}

std::uint16_t speaker_u16(float x) {
    const double value = std::trunc((static_cast<double>(x) + 1.0) * 32767.5);
    return static_cast<std::uint16_t>(std::clamp(value, 0.0, 65535.0));
}

void fill_speaker_block(SpeakerBuffer& buffer, std::uint32_t channels, const OutputSamples& block) {
    // The count is also the loop's step, so a zero would never advance.
    channels = std::max<std::uint32_t>(channels, 1);
    // Held for the whole block, so a push or a clear lands between blocks and not inside one.
    std::lock_guard guard(buffer.lock);
    std::visit(
        [&](auto out) {
            using Sample = typename decltype(out)::value_type;
            // Each turn is one frame and takes one queued sample: a block of 512 values for 2
            // channels uses up 256 samples.
            for (std::size_t first = 0; first < out.size(); first += channels) {
                float x = 0.0f;
                if (!buffer.samples.empty()) {
                    x = buffer.samples.front();
                    buffer.samples.pop_front();
                }
                Sample value{};
                if constexpr (std::is_same_v<Sample, float>) value = x;
                else if constexpr (std::is_same_v<Sample, std::int16_t>) value = speaker_i16(x);
                else value = speaker_u16(x);
                // The minimum keeps a partial last frame inside the block: with 5 values and 2
                // channels, the frame at 4 writes one value.
                std::fill_n(out.begin() + first, std::min<std::size_t>(channels, out.size() - first), value);
            }
        },
        block);
}

// The rate is tested first, which keeps the product below small: at most 57,600,000 samples, for
// 192000 Hz. At 16000 Hz the limit is 4,800,000, and a sound of exactly that length passes.
std::expected<void, std::string> check_sound(std::uint64_t rate, std::uint64_t samples) {
    if (rate < kLowestSoundRate || rate > kHighestSoundRate)
        return std::unexpected("The sound's rate of " + std::to_string(rate) + " Hz is not one that sound cards play");
    if (samples > kLongestSoundMinutes * 60 * rate)
        return std::unexpected("The sound is longer than " + std::to_string(kLongestSoundMinutes) +
                               " minutes, so it was not played");
    return {};
}

std::expected<std::string, std::string> read_sound_file(const std::filesystem::path& path) {
    auto bytes = read_named_file(path, kMaxSoundFileBytes);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().kind) {
    case UserFileError::Kind::TooBig: return std::unexpected(std::string(kSoundFileTooBigText));
    case UserFileError::Kind::Missing:
    // A failure that carries no error number is worded as ENOENT.
    case UserFileError::Kind::System: return std::unexpected(os_error_text(bytes.error().error_number != 0 ? bytes.error().error_number : ENOENT));
    case UserFileError::Kind::Folder:
    case UserFileError::Kind::NotFile:
    case UserFileError::Kind::Outside: break;
    }
    return std::unexpected(std::string(kSoundFileNotPlainText));
}

// Each output sample is a weighted mean of its two source neighbours. Moving 0, 100, 200 from 8000
// to 16000 gives six samples: 0, 50, 100, 150, 200, 200.
std::vector<std::int16_t> resample_pcm(std::span<const std::int16_t> samples, std::uint32_t from, std::uint32_t to) {
    if (from == 0) return {};
    if (from == to || samples.empty()) return {samples.begin(), samples.end()};
    const std::uint64_t n = samples.size();
    // Multiplying first in 64 bits keeps the ratio exact until the final rounding down; 4,800,000
    // samples times 48000 is already far beyond 32 bits.
    const std::uint64_t count = n * to / from;
    const double step = static_cast<double>(from) / static_cast<double>(to);
    std::vector<std::int16_t> out;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Worked out from `i` each time rather than by adding up steps, so rounding errors do not
        // pile up over a long sound.
        const double position = step * static_cast<double>(i);
        const auto k = static_cast<std::uint64_t>(position);
        // Both neighbours stop at the last sample, so positions past it hold its value instead of
        // reading beyond the span.
        const double a = samples[std::min(k, n - 1)];
        const double b = samples[std::min(k + 1, n - 1)];
        out.push_back(clamp_i16(a + (position - static_cast<double>(k)) * (b - a)));
    }
    return out;
}

// Walks the chunks in file order and returns at the first "data" chunk, using whatever "fmt "
// chunk came before it. Without one, the starting values stand: 16 bits, 16000 Hz, one channel.
std::expected<Sound, std::string> read_wav(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")
        return std::unexpected(std::string("Not a WAV file"));
    std::uint16_t bits = 16;
    std::uint32_t rate = 16000;
    std::uint16_t channels = 1;
    std::size_t at = 12;
    // A chunk's head may run past the end of a cut-off file: the walk stops there.
    while (at + 8 <= bytes.size()) {
        const std::string_view id = bytes.substr(at, 4);
        const std::uint32_t size = read_u32(bytes, at + 4);
        const std::size_t body = at + 8;
        // Clipped to the bytes present: a chunk that states 1000 bytes with 600 left gives those
        // 600, so a cut-off sound is still read.
        const std::string_view content = bytes.substr(body, std::min<std::size_t>(size, bytes.size() - body));
        if (id == "fmt " && content.size() >= 16) {
            // Zero channels would break the division and the loop step below, so it counts as one.
            channels = std::max<std::uint16_t>(read_u16(content, 2), 1);
            rate = read_u32(content, 4);
            bits = read_u16(content, 14);
        } else if (id == "data") {
            if (bits != 16) return std::unexpected(std::string("Only 16 bit sound"));
            const std::size_t count = content.size() / 2;
            // Rounds up, since a partial last group still makes a sample: 7 values in 2 channels
            // make 4.
            if (auto fits = check_sound(rate, (count + channels - 1) / channels); !fits)
                return std::unexpected(std::move(fits.error()));
            Sound sound{.rate = rate};
            sound.samples.reserve(count / channels + 1);
            for (std::size_t group = 0; group < count; group += channels) {
                const std::size_t size_of_group = std::min<std::size_t>(channels, count - group);
                std::int64_t sum = 0;
                for (std::size_t i = 0; i < size_of_group; ++i)
                    sum += static_cast<std::int16_t>(read_u16(content, 2 * (group + i)));
                // The mean of the group, rounded toward zero: 100 and -301 give -100. The divisor
                // is cast to signed because an unsigned one would turn a negative sum into a huge
                // positive number.
                sound.samples.push_back(static_cast<std::int16_t>(sum / static_cast<std::int64_t>(size_of_group)));
            }
            return sound;
        }
        // RIFF pads odd chunks to an even length, so a body of 5 bytes moves on by 6. The stated
        // size is used, not the clipped one, so an overlong chunk ends the walk.
        at = body + size + (size % 2);
    }
    return std::unexpected(std::string("The WAV file has no sound in it"));
}

}  // namespace qv

namespace qv {

std::expected<Speakers, std::string> open_speakers() {
    auto devices = audio_devices();
    const auto device = devices ? devices->default_output() : std::nullopt;
    if (!device) return std::unexpected(std::string("No speakers were found"));
    auto config = devices->default_output_config(*device);
    if (!config) return std::unexpected(std::move(config.error()));
    // These are the three sample types that fill_speaker_block converts to.
    if (config->format != SampleFormat::F32 && config->format != SampleFormat::I16 &&
        config->format != SampleFormat::U16)
        return std::unexpected("The speakers want " + std::string(sample_format_name(config->format)) +
                               ", which Quorvane cannot play yet");
    if (config->channels == 0) return std::unexpected(std::string("channel count must be at least 1"));
    if (config->rate == 0) return std::unexpected(std::string("sample rate must be at least 1 Hz"));
    auto buffer = std::make_shared<SpeakerBuffer>();
    const std::uint32_t channels = config->channels;
    // The callback captures the shared pointer by value and so keeps the buffer alive itself; a
    // plain reference would dangle once this function returned.
    auto stream = devices->build_output_stream(
        *device, *config, [buffer, channels](const OutputSamples& block) { fill_speaker_block(*buffer, channels, block); },
        [](const std::string& error) { std::fprintf(stderr, "speakers: %s\n", error.c_str()); });
    if (!stream) return std::unexpected(std::move(stream.error()));
    if (auto played = (*stream)->play(); !played) return std::unexpected(std::move(played.error()));
    // The rate is the device's own: samples must be moved to it before they are pushed, since the
    // callback does no resampling.
    return Speakers{.stream = std::move(*stream), .buffer = std::move(buffer), .rate = config->rate};
}

}  // namespace qv
