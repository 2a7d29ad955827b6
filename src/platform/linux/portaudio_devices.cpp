/*
 * Lists the ALSA devices PortAudio finds, reports their default settings and opens float input or
 * output streams on them. PortAudio starts on the first call that needs a device and ends with the
 * PortAudioDevices object; each stream shares ownership of that object, so PortAudio outlives its
 * streams. Building a stream moves the caller's callbacks into a StreamCallbacks, whose address
 * PortAudio hands back on the audio thread, and nothing runs until play. One mutex covers listing,
 * opening, starting and closing, while the audio thread works without it.
 */
#include "platform/linux/portaudio_devices.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <mutex>

namespace qv {

namespace {

// ALSA reports every plugin it cannot open while PortAudio probes the
// devices; those lines say nothing about the devices that work.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void quiet_jack(const char*) {}

// The program plays through ALSA alone, yet PortAudio's start tries its JACK
// host, and listing ALSA's devices opens ALSA's jack device (both ways):
// without a JACK server each attempt writes five lines to the terminal.
// Debian's PortAudio has no switch that leaves its JACK host out, so JACK,
// which it brought into the process, is told to keep its reports.
void quiet_jack_reports() {
    using Report = void (*)(const char*);
    using SetReport = void (*)(Report);
    // The names are looked up at run time, so nothing here links against JACK; where the process
    // holds no JACK library, dlsym gives null and the name is passed over.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<SetReport>(::dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
}

// For paUnanticipatedHostError PortAudio's own text is only general, while the last host error may
// carry the host's message, so that one is preferred. A missing or empty host text falls through
// to Pa_GetErrorText.
std::string pa_error_text(PaError error) {
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
            return info->errorText;
    }
    const char* text = Pa_GetErrorText(error);
    return text ? text : "PortAudio error " + std::to_string(error);
}

// What the audio thread holds: the callbacks and whether the stream was
// dropped on purpose.
struct StreamCallbacks {
    // Only the callback of the stream's direction is set; the other stays empty.
    InputCallback on_input;
    OutputCallback on_output;
    StreamErrorCallback on_error;
    // Set by open before the stream exists; the callbacks need it because PortAudio counts in
    // frames, not samples.
    std::uint16_t channels = 0;
    // Atomic because the stream's destructor sets it on its caller's thread while stream_finished
    // may read it on another.
    std::atomic<bool> closing = false;
};

// Runs on PortAudio's audio thread. An overflow is reported first and the samples at hand are
// still delivered, so lost input does not end the stream.
int input_callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                   PaStreamCallbackFlags flags, void* user_data) {
    auto* callbacks = static_cast<StreamCallbacks*>(user_data);
    if ((flags & paInputOverflow) && callbacks->on_error) callbacks->on_error("input overflow");
    // Frames become interleaved samples: 480 frames of 2 channels are 960 floats.
    const auto count = static_cast<std::size_t>(frames) * callbacks->channels;
    const auto* samples = static_cast<const float*>(input);
    // The input buffer may be null; on_input then gets an empty span, not a null pointer with a
    // length.
    callbacks->on_input(InputSamples(std::span<const float>(samples, samples ? count : 0)));
    return paContinue;
}

int output_callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags flags, void* user_data) {
    auto* callbacks = static_cast<StreamCallbacks*>(user_data);
    if ((flags & paOutputUnderflow) && callbacks->on_error) callbacks->on_error("output underflow");
    const auto count = static_cast<std::size_t>(frames) * callbacks->channels;
    auto* samples = static_cast<float*>(output);
    // Silence goes in first, so whatever on_output leaves unwritten is not played as old buffer
    // contents.
    std::fill_n(samples, count, 0.0F);
    callbacks->on_output(OutputSamples(std::span<float>(samples, count)));
    return paContinue;
}

// PortAudio calls this when a stream stops, for whatever reason. The stream's destructor sets
// closing before it aborts, so only a stop that the program did not ask for is reported.
void stream_finished(void* user_data) {
    auto* callbacks = static_cast<StreamCallbacks*>(user_data);
    if (!callbacks->closing.load() && callbacks->on_error) callbacks->on_error("the device stopped");
}

class PortAudioDevices;

class PortAudioStream final : public AudioStream {
public:
    PortAudioStream(std::shared_ptr<PortAudioDevices> owner, PaStream* stream, std::unique_ptr<StreamCallbacks> callbacks) :
        m_owner(std::move(owner)), m_stream(stream), m_callbacks(std::move(callbacks)) {}
    ~PortAudioStream() override;
    std::expected<void, std::string> play() override;

private:
    // Holds back Pa_Terminate, which waits in the owner's destructor until the last stream has let
    // go. Declared first, it is released last.
    std::shared_ptr<PortAudioDevices> m_owner;
    PaStream* m_stream;
    // PortAudio holds the bare address of this object, so it must live until Pa_CloseStream has
    // returned.
    std::unique_ptr<StreamCallbacks> m_callbacks;
};

class PortAudioDevices final : public AudioDevices, public std::enable_shared_from_this<PortAudioDevices> {
public:
    ~PortAudioDevices() override {
        if (m_initialized) Pa_Terminate();
    }

    std::expected<std::vector<AudioDeviceEntry>, std::string> devices() override {
        std::lock_guard guard(m_lock);
        auto host = alsa_host();
        if (!host) return std::unexpected(std::move(host.error()));
        const PaDeviceIndex count = Pa_GetDeviceCount();
        if (count < 0) return std::unexpected(pa_error_text(count));
        std::vector<AudioDeviceEntry> entries;
        for (PaDeviceIndex index = 0; index < count; ++index) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
            // Indices run across all of PortAudio's hosts and the id is the index itself, so ids
            // can have gaps: ALSA devices at 0, 1 and 4 keep those numbers.
            if (!info || info->hostApi != *host) continue;
            AudioDeviceEntry entry{.id = static_cast<AudioDeviceId>(index),
                                   .input = info->maxInputChannels > 0,
                                   .output = info->maxOutputChannels > 0};
            if (info->name) entry.name = info->name;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    std::optional<AudioDeviceId> default_input() override { return default_device(/*input=*/true); }
    std::optional<AudioDeviceId> default_output() override { return default_device(/*input=*/false); }

    std::expected<StreamConfig, std::string> default_input_config(AudioDeviceId device) override {
        return default_config(device, /*input=*/true);
    }
    std::expected<StreamConfig, std::string> default_output_config(AudioDeviceId device) override {
        return default_config(device, /*input=*/false);
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> build_input_stream(
        AudioDeviceId device, const StreamConfig& config, InputCallback on_data, StreamErrorCallback on_error) override {
        auto callbacks = std::make_unique<StreamCallbacks>();
        callbacks->on_input = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        return open(device, config, /*input=*/true, std::move(callbacks));
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> build_output_stream(
        AudioDeviceId device, const StreamConfig& config, OutputCallback on_data, StreamErrorCallback on_error) override {
        auto callbacks = std::make_unique<StreamCallbacks>();
        callbacks->on_output = std::move(on_data);
        callbacks->on_error = std::move(on_error);
        return open(device, config, /*input=*/false, std::move(callbacks));
    }

    // PortAudio's calls are not safe from two threads at once; the stream
    // callbacks never take this lock.
    std::mutex& lock() { return m_lock; }

private:
    // PortAudio starts on first use, so a program that never touches sound
    // never probes the devices. The caller holds the lock.
    std::expected<PaHostApiIndex, std::string> alsa_host() {
        // A failed start leaves m_initialized false, so the next call tries again. Both silencers
        // go in before Pa_Initialize, because that call does the probing that makes the noise.
        if (!m_initialized) {
            snd_lib_error_set_handler(quiet_alsa);
            quiet_jack_reports();
            if (PaError error = Pa_Initialize(); error != paNoError) return std::unexpected(pa_error_text(error));
            m_initialized = true;
        }
        const PaHostApiIndex host = Pa_HostApiTypeIdToHostApiIndex(paALSA);
        if (host < 0) return std::unexpected(pa_error_text(host));
        return host;
    }

    // Each failure gives nullopt, so a caller cannot tell a missing default device from a
    // PortAudio that did not start.
    std::optional<AudioDeviceId> default_device(bool input) {
        std::lock_guard guard(m_lock);
        auto host = alsa_host();
        if (!host) return std::nullopt;
        const PaHostApiInfo* info = Pa_GetHostApiInfo(*host);
        if (!info) return std::nullopt;
        const PaDeviceIndex device = input ? info->defaultInputDevice : info->defaultOutputDevice;
        if (device == paNoDevice || device < 0) return std::nullopt;
        return static_cast<AudioDeviceId>(device);
    }

    // The caller holds the lock.
    std::expected<const PaDeviceInfo*, std::string> device_info(AudioDeviceId device, bool input) {
        auto host = alsa_host();
        if (!host) return std::unexpected(std::move(host.error()));
        // The range is checked before the id is used as an index. A negative count is an error
        // code and is taken as no devices.
        const PaDeviceInfo* info = device < static_cast<AudioDeviceId>(std::max<PaDeviceIndex>(Pa_GetDeviceCount(), 0))
                                       ? Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device))
                                       : nullptr;
        if (!info || info->hostApi != *host) return std::unexpected(pa_error_text(paInvalidDevice));
        if ((input ? info->maxInputChannels : info->maxOutputChannels) <= 0)
            return std::unexpected(pa_error_text(paInvalidChannelCount));
        return info;
    }

    std::expected<StreamConfig, std::string> default_config(AudioDeviceId device, bool input) {
        std::lock_guard guard(m_lock);
        auto info = device_info(device, input);
        if (!info) return std::unexpected(std::move(info.error()));
        const int most = input ? (*info)->maxInputChannels : (*info)->maxOutputChannels;
        const double rate = (*info)->defaultSampleRate;
        // A device with 32 channels gives 2 and one with 1 gives 1. A rate that is not above 0
        // becomes 0, which open refuses.
        return StreamConfig{.channels = static_cast<std::uint16_t>(std::min(most, 2)),
                            .rate = rate > 0 ? static_cast<std::uint32_t>(std::lround(rate)) : 0,
                            .format = SampleFormat::F32};
    }

    std::expected<std::unique_ptr<AudioStream>, std::string> open(AudioDeviceId device, const StreamConfig& config,
                                                                  bool input, std::unique_ptr<StreamCallbacks> callbacks) {
        if (config.format != SampleFormat::F32) return std::unexpected(pa_error_text(paSampleFormatNotSupported));
        if (config.channels == 0) return std::unexpected(pa_error_text(paInvalidChannelCount));
        if (config.rate == 0) return std::unexpected(pa_error_text(paInvalidSampleRate));
        std::lock_guard guard(m_lock);
        auto info = device_info(device, input);
        if (!info) return std::unexpected(std::move(info.error()));
        callbacks->channels = config.channels;
        PaStreamParameters parameters{
            .device = static_cast<PaDeviceIndex>(device),
            .channelCount = config.channels,
            .sampleFormat = paFloat32,
            .suggestedLatency = input ? (*info)->defaultHighInputLatency : (*info)->defaultHighOutputLatency,
            .hostApiSpecificStreamInfo = nullptr,
        };
        PaStream* stream = nullptr;
        // One of the two parameter pointers is null, which makes the stream one-way. Moving the
        // unique_ptr into the stream below leaves the address given here as it was.
        PaError error = Pa_OpenStream(&stream, input ? &parameters : nullptr, input ? nullptr : &parameters,
                                      static_cast<double>(config.rate), paFramesPerBufferUnspecified, paNoFlag,
                                      input ? input_callback : output_callback, callbacks.get());
        if (error != paNoError) return std::unexpected(pa_error_text(error));
        // It fails only for a stream that is not open, and this one just opened.
        (void)Pa_SetStreamFinishedCallback(stream, stream_finished);
        // shared_from_this needs a shared_ptr that already owns the object, which
        // make_portaudio_devices provides.
        return std::make_unique<PortAudioStream>(shared_from_this(), stream, std::move(callbacks));
    }

    // Not recursive: alsa_host and device_info run with it held and must not lock it again.
    std::mutex m_lock;
    bool m_initialized = false;
};

// The guard ends with the body, before the members go, so the mutex is free again when m_owner is
// released and perhaps destroys the object that holds it.
PortAudioStream::~PortAudioStream() {
    std::lock_guard guard(m_owner->lock());
    m_callbacks->closing.store(true);
    // The stream goes whatever the device says; nothing is left to tell.
    (void)Pa_AbortStream(m_stream);
    (void)Pa_CloseStream(m_stream);
}

// After a failure the stream stays open until the destructor closes it.
std::expected<void, std::string> PortAudioStream::play() {
    std::lock_guard guard(m_owner->lock());
    if (PaError error = Pa_StartStream(m_stream); error != paNoError) return std::unexpected(pa_error_text(error));
    return {};
}

}  // namespace

std::shared_ptr<AudioDevices> make_portaudio_devices() {
    return std::make_shared<PortAudioDevices>();
}

}  // namespace qv
