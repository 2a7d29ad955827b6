// Sound devices in memory: a list of devices with names and default
// configurations, chosen defaults, failures on demand, and streams whose
// callbacks the test drives itself (`feed` for a microphone, `pull` for
// speakers). As with the real audio system, no callback runs once its
// stream is dropped.
#pragma once

#include "platform/audio_devices.h"

#include <mutex>
#include <vector>

namespace qv::testing {

class FakeAudioDevices final : public AudioDevices {
public:
    struct Device {
        std::optional<std::string> name;
        bool input = true;
        bool output = false;
        std::expected<StreamConfig, std::string> input_config = StreamConfig{1, 16'000, SampleFormat::F32};
        std::expected<StreamConfig, std::string> output_config = StreamConfig{2, 48'000, SampleFormat::F32};
    };

    // What a built stream was given, and what became of it.
    struct Stream {
        AudioDeviceId device = 0;
        StreamConfig config;
        bool input = true;
        InputCallback on_input;
        OutputCallback on_output;
        StreamErrorCallback on_error;
        // Held while a callback runs and while the stream is dropped.
        std::mutex lock;
        bool playing = false;
        bool dropped = false;
    };

    AudioDeviceId add(Device device) {
        std::lock_guard guard(m_lock);
        m_devices.push_back(std::move(device));
        return static_cast<AudioDeviceId>(m_devices.size() - 1);
    }
    void set_default_input(std::optional<AudioDeviceId> device) {
        std::lock_guard guard(m_lock);
        m_default_input = device;
    }
    void set_default_output(std::optional<AudioDeviceId> device) {
        std::lock_guard guard(m_lock);
        m_default_output = device;
    }
    void set_list_error(std::optional<std::string> error) {
        std::lock_guard guard(m_lock);
        m_list_error = std::move(error);
    }
    void set_build_error(std::optional<std::string> error) {
        std::lock_guard guard(m_lock);
        m_build_error = std::move(error);
    }
    void set_play_error(std::optional<std::string> error) {
        std::lock_guard guard(m_lock);
        m_play_error = std::move(error);
    }

    // Every stream built so far, oldest first.
    std::vector<std::shared_ptr<Stream>> streams() const {
        std::lock_guard guard(m_lock);
        return m_streams;
    }
    int list_reads() const {
        std::lock_guard guard(m_lock);
        return m_list_reads;
    }

    // Hands one buffer to the newest playing input stream; false when none plays.
    bool feed(const InputSamples& samples) {
        auto stream = newest(/*input=*/true);
        if (!stream) return false;
        std::lock_guard guard(stream->lock);
        if (stream->dropped || !stream->playing) return false;
        stream->on_input(samples);
        return true;
    }
    // Reports an error on the newest playing input stream, as the audio thread would.
    bool fail(const std::string& error) {
        auto stream = newest(/*input=*/true);
        if (!stream) return false;
        std::lock_guard guard(stream->lock);
        if (stream->dropped || !stream->playing) return false;
        stream->on_error(error);
        return true;
    }
    // The newest input stream's device goes away: the audio system lets go of
    // its callbacks while the stream itself is still held.
    bool unplug() {
        auto stream = newest(/*input=*/true);
        if (!stream) return false;
        std::lock_guard guard(stream->lock);
        if (stream->dropped) return false;
        stream->on_input = nullptr;
        stream->on_error = nullptr;
        stream->playing = false;
        return true;
    }
    // Asks the newest playing output stream to fill a block of that many samples.
    std::optional<std::vector<float>> pull(std::size_t samples) {
        auto stream = newest(/*input=*/false);
        if (!stream) return std::nullopt;
        std::lock_guard guard(stream->lock);
        if (stream->dropped || !stream->playing) return std::nullopt;
        std::vector<float> block(samples, 0.0F);
        stream->on_output(OutputSamples(std::span<float>(block)));
        return block;
    }

    std::expected<std::vector<AudioDeviceEntry>, std::string> devices() override {
        std::lock_guard guard(m_lock);
        ++m_list_reads;
        if (m_list_error) return std::unexpected(*m_list_error);
        std::vector<AudioDeviceEntry> entries;
        for (std::size_t index = 0; index < m_devices.size(); ++index) {
            const Device& device = m_devices[index];
            entries.push_back(AudioDeviceEntry{.id = static_cast<AudioDeviceId>(index),
                                               .name = device.name,
                                               .input = device.input,
                                               .output = device.output});
        }
        return entries;
    }
    std::optional<AudioDeviceId> default_input() override {
        std::lock_guard guard(m_lock);
        return m_default_input;
    }
    std::optional<AudioDeviceId> default_output() override {
        std::lock_guard guard(m_lock);
        return m_default_output;
    }
    std::expected<StreamConfig, std::string> default_input_config(AudioDeviceId device) override {
        std::lock_guard guard(m_lock);
        if (device >= m_devices.size()) return std::unexpected(std::string("no such device"));
        return m_devices[device].input_config;
    }
    std::expected<StreamConfig, std::string> default_output_config(AudioDeviceId device) override {
        std::lock_guard guard(m_lock);
        if (device >= m_devices.size()) return std::unexpected(std::string("no such device"));
        return m_devices[device].output_config;
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        AudioDeviceId device, const StreamConfig& config, InputCallback on_data, StreamErrorCallback on_error) override {
        auto stream = std::make_shared<Stream>();
        stream->on_input = std::move(on_data);
        return build(device, config, /*input=*/true, std::move(stream), std::move(on_error));
    }
    std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        AudioDeviceId device, const StreamConfig& config, OutputCallback on_data, StreamErrorCallback on_error) override {
        auto stream = std::make_shared<Stream>();
        stream->on_output = std::move(on_data);
        return build(device, config, /*input=*/false, std::move(stream), std::move(on_error));
    }

private:
    class Handle final : public AudioStream {
    public:
        Handle(std::shared_ptr<Stream> stream, std::optional<std::string> play_error) :
            m_stream(std::move(stream)), m_play_error(std::move(play_error)) {}
        ~Handle() override {
            std::lock_guard guard(m_stream->lock);
            m_stream->dropped = true;
            // The callbacks and what they hold go with the stream, as with a real device.
            m_stream->on_input = nullptr;
            m_stream->on_output = nullptr;
        }
        std::expected<void, std::string> play() override {
            if (m_play_error) return std::unexpected(*m_play_error);
            std::lock_guard guard(m_stream->lock);
            m_stream->playing = true;
            return {};
        }

    private:
        std::shared_ptr<Stream> m_stream;
        std::optional<std::string> m_play_error;
    };

    std::expected<std::unique_ptr<AudioStream>, std::string> build(AudioDeviceId device, const StreamConfig& config,
                                                                   bool input, std::shared_ptr<Stream> stream,
                                                                   StreamErrorCallback on_error) {
        std::lock_guard guard(m_lock);
        if (m_build_error) return std::unexpected(*m_build_error);
        stream->device = device;
        stream->config = config;
        stream->input = input;
        stream->on_error = std::move(on_error);
        m_streams.push_back(stream);
        return std::make_unique<Handle>(std::move(stream), m_play_error);
    }

    std::shared_ptr<Stream> newest(bool input) const {
        std::lock_guard guard(m_lock);
        for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it)
            if ((*it)->input == input) return *it;
        return nullptr;
    }

    mutable std::mutex m_lock;
    std::vector<Device> m_devices;
    std::optional<AudioDeviceId> m_default_input;
    std::optional<AudioDeviceId> m_default_output;
    std::optional<std::string> m_list_error;
    std::optional<std::string> m_build_error;
    std::optional<std::string> m_play_error;
    std::vector<std::shared_ptr<Stream>> m_streams;
    int m_list_reads = 0;
};

// Sets the fake as the program's sound devices for one test.
class AudioDevicesScope {
public:
    explicit AudioDevicesScope(std::shared_ptr<AudioDevices> devices) { set_audio_devices(std::move(devices)); }
    ~AudioDevicesScope() { set_audio_devices(nullptr); }
    AudioDevicesScope(const AudioDevicesScope&) = delete;
    AudioDevicesScope& operator=(const AudioDevicesScope&) = delete;
};

}  // namespace qv::testing
