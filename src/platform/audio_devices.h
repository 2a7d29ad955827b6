// The sound devices: which there are, the default microphone and speakers,
// a device's default configuration, and input and output streams whose
// callbacks run on the audio system's own thread. The PortAudio
// implementation lives in platform/linux and is handed over at start-up;
// the backend tests set a fake or nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv {

// The sample formats a device may name, in the audio system's order.
enum class SampleFormat : std::uint8_t {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32,
};

// "I16", "F32", ...
[[nodiscard]] std::string_view sample_format_name(SampleFormat format);

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;

    bool operator==(const StreamConfig&) const = default;
};

// The audio system's handle of one device; valid until the list changes.
using AudioDeviceId = std::uint32_t;

struct AudioDeviceEntry {
    AudioDeviceId id = 0;
    // None when the name cannot be read.
    std::optional<std::string> name;
    // The device offers at least one input (output) configuration.
    bool input = false;
    bool output = false;
};

// One buffer of interleaved samples in the stream's format.
using InputSamples = std::variant<std::span<const std::int16_t>, std::span<const std::int32_t>,
                                  std::span<const std::uint16_t>, std::span<const float>>;
// One block to fill with interleaved samples in the stream's format.
using OutputSamples = std::variant<std::span<float>, std::span<std::int16_t>, std::span<std::uint16_t>>;

// Called on the audio thread for every buffer; must not block.
using InputCallback = std::function<void(const InputSamples&)>;
using OutputCallback = std::function<void(const OutputSamples&)>;
// The audio system's description of an error while the stream runs; the
// stream goes on.
using StreamErrorCallback = std::function<void(const std::string&)>;

// A built stream; dropping it stops the device and ends its callbacks.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Starts the device; the audio system's text when it cannot.
    [[nodiscard]] virtual std::expected<void, std::string> play() = 0;
};

class AudioDevices {
public:
    virtual ~AudioDevices() = default;
    // Every device, in the system's order, or the audio system's text.
    [[nodiscard]] virtual std::expected<std::vector<AudioDeviceEntry>, std::string> devices() = 0;
    // None when the system has no default device of that kind.
    [[nodiscard]] virtual std::optional<AudioDeviceId> default_input() = 0;
    [[nodiscard]] virtual std::optional<AudioDeviceId> default_output() = 0;
    // The rate, channels and format a stream of that device gets by default.
    [[nodiscard]] virtual std::expected<StreamConfig, std::string> default_input_config(AudioDeviceId device) = 0;
    [[nodiscard]] virtual std::expected<StreamConfig, std::string> default_output_config(AudioDeviceId device) = 0;
    // A stream with the device's default buffer size, not yet playing.
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        AudioDeviceId device, const StreamConfig& config, InputCallback on_data, StreamErrorCallback on_error) = 0;
    [[nodiscard]] virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        AudioDeviceId device, const StreamConfig& config, OutputCallback on_data, StreamErrorCallback on_error) = 0;
};

// Set once at start-up by the desktop program; null in the backend tests
// unless a test sets a fake.
void set_audio_devices(std::shared_ptr<AudioDevices> devices);
[[nodiscard]] std::shared_ptr<AudioDevices> audio_devices();

}  // namespace qv
