/*
 * Turns a device's buffers, or a test's fed samples, into chunks on an unbounded queue that the
 * listen loop reads. The device callback mixes each buffer to mono, averages it down to the
 * listening rate and sends it without waiting for the reader. Either end can finish first: once
 * the receiver is gone sends are refused, and once the last sender is gone the receiver drains the
 * queue and then sees it closed. A second, one-shot channel tells the starter whether the
 * microphone opened, and tells the capture thread whether the starter still wants it.
 */
#include "voice/microphone.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>
#include <variant>

namespace qv {

namespace {

// 320 samples per 20 ms make 16,000 a second, so this and `kFeedChunkTime` have to change
// together.
constexpr std::size_t kFeedChunk = 320;
constexpr auto kFeedChunkTime = std::chrono::milliseconds(20);
constexpr auto kFeedSleep = std::chrono::milliseconds(5);

float to_float(std::int16_t sample) { return static_cast<float>(sample) / 32'768.0F; }
// Goes through double, which holds every 32-bit integer exactly; a float keeps only 24 significant
// bits.
float to_float(std::int32_t sample) { return static_cast<float>(static_cast<double>(sample) / 2'147'483'648.0); }
// Unsigned samples are centred on the middle of their range: 0 becomes -1.0 and 65,535 becomes
// 1.0.
float to_float(std::uint16_t sample) { return static_cast<float>(static_cast<double>(sample) / 32'767.5 - 1.0); }
float to_float(float sample) { return sample; }

// Mixes whole frames to mono from the channels that carry sound: a channel
// far quieter than the loudest is left out, so a silent side does not halve
// the level.
template <class Sample>
void mix_to_mono(CaptureState& state, std::span<const Sample> samples) {
    state.mono.clear();
    const std::size_t channels = state.channels;
    if (channels < 2) {
        for (Sample sample : samples) state.mono.push_back(to_float(sample));
        return;
    }
    // Whole-number division drops an incomplete frame at the end, which keeps the indexing below
    // within the buffer.
    const std::size_t frames = samples.size() / channels;
    state.energy.assign(channels, 0.0F);
    for (std::size_t frame = 0; frame < frames; ++frame)
        for (std::size_t channel = 0; channel < channels; ++channel) {
            const float value = to_float(samples[frame * channels + channel]);
            state.energy[channel] += value * value;
        }
    const float loudest = *std::max_element(state.energy.begin(), state.energy.end());
    state.used.assign(channels, 0);
    std::size_t used_count = 0;
    for (std::size_t channel = 0; channel < channels; ++channel) {
        // Energy is a sum of squares, so 0.01 of the loudest is about a tenth of its amplitude.
        // With 0.5 on the left and silence on the right, only the left is used and the mix stays
        // 0.5 instead of 0.25. In a fully silent buffer channel 0 is taken, so `used_count` is not
        // zero when it divides below.
        const bool take = loudest > 0.0F ? state.energy[channel] >= 0.01F * loudest : channel == 0;
        state.used[channel] = take ? 1 : 0;
        if (take) ++used_count;
    }
    for (std::size_t frame = 0; frame < frames; ++frame) {
        float sum = 0.0F;
        for (std::size_t channel = 0; channel < channels; ++channel)
            if (state.used[channel]) sum += to_float(samples[frame * channels + channel]);
        state.mono.push_back(sum / static_cast<float>(used_count));
    }
}

std::int16_t to_sample(float value) {
    // A device that sends a NaN gets silence rather than an undefined cast.
    if (std::isnan(value)) return 0;
    // Loud input is limited instead of wrapping: 1.2 scales to about 39,320 and becomes 32,767.
    const float scaled = std::clamp(value * 32'767.0F, -32'768.0F, 32'767.0F);
    return static_cast<std::int16_t>(scaled);
}

// An exact name anywhere in the list wins over a partial match that stands earlier. On failure
// `error` holds either the listing's error or the not-found text.
std::optional<AudioDeviceId> find_device(AudioDevices& devices, const std::string& mic, std::string& error) {
    auto listed = devices.devices();
    if (!listed) {
        error = listed.error();
        return std::nullopt;
    }
    for (const auto& entry : *listed)
        if (entry.input && entry.name && *entry.name == mic) return entry.id;
    listed = devices.devices();
    if (!listed) {
        error = listed.error();
        return std::nullopt;
    }
    // The first partial match in list order is taken. A wanted "Headset" finds "USB Headset", and
    // a wanted "USB Headset (2)" finds it as well.
    for (const auto& entry : *listed)
        if (entry.input && entry.name &&
            (entry.name->find(mic) != std::string::npos || mic.find(*entry.name) != std::string::npos))
            return entry.id;
    error = "The microphone \"" + mic + "\" was not found. Pick another one.";
    return std::nullopt;
}

}  // namespace

// The count of senders decides when the channel closes. Construction and copying raise it; a move
// hands over the pointer and leaves the count alone.
ChunkSender::ChunkSender(std::shared_ptr<detail::ChunkChannel> channel) : m_channel(std::move(channel)) {
    std::lock_guard guard(m_channel->lock);
    ++m_channel->senders;
}

ChunkSender::ChunkSender(const ChunkSender& other) : m_channel(other.m_channel) {
    std::lock_guard guard(m_channel->lock);
    ++m_channel->senders;
}

ChunkSender::~ChunkSender() {
    // A moved-from sender has no channel and was already accounted for by the sender it moved
    // into.
    if (!m_channel) return;
    bool last = false;
    {
        std::lock_guard guard(m_channel->lock);
        last = --m_channel->senders == 0;
    }
    // A receiver waiting on an empty queue is woken to see the closing at once instead of sitting
    // out its time limit.
    if (last) m_channel->wake.notify_all();
}

bool ChunkSender::send(Chunk chunk) const {
    {
        std::lock_guard guard(m_channel->lock);
        if (m_channel->receiver_gone) return false;
        m_channel->chunks.push_back(std::move(chunk));
    }
    m_channel->wake.notify_one();
    return true;
}

ChunkReceiver::~ChunkReceiver() {
    if (!m_channel) return;
    // Declared before the guard and therefore destroyed after it, so the leftover chunks are freed
    // once the lock is released.
    std::deque<Chunk> dropped;
    std::lock_guard guard(m_channel->lock);
    m_channel->receiver_gone = true;
    dropped.swap(m_channel->chunks);
}

ChunkReceiver::Received ChunkReceiver::receive_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock guard(m_channel->lock);
    m_channel->wake.wait_for(guard, wait, [&] { return !m_channel->chunks.empty() || m_channel->senders == 0; });
    // The queue is looked at before the sender count, so chunks sent just before the last sender
    // went are still delivered.
    if (!m_channel->chunks.empty()) {
        Received received{.status = Status::Chunk, .chunk = std::move(m_channel->chunks.front())};
        m_channel->chunks.pop_front();
        return received;
    }
    return Received{.status = m_channel->senders == 0 ? Status::Closed : Status::TimedOut};
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
    auto channel = std::make_shared<detail::ChunkChannel>();
    return {ChunkSender(channel), ChunkReceiver(channel)};
}

void mic_callback(CaptureState& state, const InputSamples& buffer) {
    std::visit([&](auto samples) { mix_to_mono(state, samples); }, buffer);
    Chunk chunk;
    // A device slower than 16 kHz has a ratio below 1, yet each input sample yields at most one
    // output, so the divisor is held at 1 or more.
    chunk.reserve(static_cast<std::size_t>(static_cast<double>(state.mono.size()) / std::max(state.ratio, 1.0)) + 1);
    for (float sample : state.mono) {
        state.sum += sample;
        state.count += 1;
        state.position += 1.0;
        // Each output is the mean of the inputs since the last one, and the leftover position is
        // carried on so that fractional ratios do not drift. At 48,000 Hz the ratio is 3 and every
        // third sample completes a group; at 44,100 Hz it is 2.75625 and the first groups hold 3,
        // 3, 3, 3 and 2 samples. Position, sum and count live in the state because a group may
        // span two buffers.
        if (state.position >= state.ratio) {
            state.position -= state.ratio;
            chunk.push_back(to_sample(state.sum / static_cast<float>(state.count)));
            state.sum = 0.0F;
            state.count = 0;
        }
    }
    // Refused only once the run's loop has gone, which wants no more sound.
    (void)state.chunks.send(std::move(chunk));
}

void mic_error_callback(const std::string& error) {
    std::fprintf(stderr, "microphone: %s\n", error.c_str());
}

std::expected<std::unique_ptr<AudioStream>, std::string> open_microphone(const std::optional<std::string>& mic,
                                                                         ChunkSender chunks) {
    auto devices = audio_devices();
    std::optional<AudioDeviceId> device;
    if (mic && !mic->empty()) {
        if (!devices) return std::unexpected("The microphone \"" + *mic + "\" was not found. Pick another one.");
        std::string error;
        device = find_device(*devices, *mic, error);
        if (!device) return std::unexpected(std::move(error));
    } else {
        if (devices) device = devices->default_input();
        if (!device) return std::unexpected(std::string("No microphone was found"));
    }
    auto config = devices->default_input_config(*device);
    if (!config) return std::unexpected(std::move(config.error()));
    const StreamConfig stream_config = *config;
    // These are the formats with a `to_float` overload; accepting another one needs an overload as
    // well as a case here.
    switch (stream_config.format) {
    case SampleFormat::I16:
    case SampleFormat::I32:
    case SampleFormat::U16:
    case SampleFormat::F32:
        break;
    default:
        return std::unexpected("The microphone sends " + std::string(sample_format_name(stream_config.format)) +
                               ", which Quorvane cannot read yet");
    }
    auto state = std::make_shared<CaptureState>(std::move(chunks));
    state->channels = stream_config.channels;
    state->ratio = static_cast<double>(stream_config.rate) / static_cast<double>(kListenRate);
    auto built = devices->build_input_stream(
        *device, stream_config, [state](const InputSamples& buffer) { mic_callback(*state, buffer); },
        mic_error_callback);
    if (!built) return std::unexpected("The microphone did not open: " + built.error());
    // Leaves the stream's callback as the owner of the sender, so destroying the stream closes the
    // channel and the loop notices. Kept here, the reference would last until this function
    // returns.
    state.reset();
    if (auto played = (*built)->play(); !played) return std::unexpected("The microphone did not start: " + played.error());
    return std::move(*built);
}

std::vector<std::string> microphone_names() {
    std::vector<std::string> names;
    auto devices = audio_devices();
    if (!devices) return names;
    auto listed = devices->devices();
    if (!listed) return names;
    // Inputs without a name are left out, since a microphone is chosen by its name.
    for (const auto& entry : *listed)
        if (entry.input && entry.name) names.push_back(*entry.name);
    return names;
}

bool ReadyChannel::send(ReadyReport report) {
    {
        std::lock_guard guard(m_lock);
        // Only the first report counts; a second one is refused like a late one.
        if (m_receiver_gone || m_report) return false;
        m_report = std::move(report);
    }
    m_wake.notify_all();
    return true;
}

void ReadyChannel::sender_gone() {
    {
        std::lock_guard guard(m_lock);
        m_sender_gone = true;
    }
    m_wake.notify_all();
}

std::optional<ReadyReport> ReadyChannel::wait_for(std::chrono::steady_clock::duration wait) {
    std::unique_lock guard(m_lock);
    m_wake.wait_for(guard, wait, [&] { return m_report.has_value() || m_sender_gone; });
    // Checked before giving up, because the sender reports and then leaves at once: both may have
    // happened by the time this thread wakes.
    if (m_report) return std::move(m_report);
    // Set under the lock that `send` takes, so a report is either returned here or refused there,
    // and both sides agree on whether the run is kept.
    m_receiver_gone = true;
    return std::nullopt;
}

void capture_thread(std::optional<std::string> mic, ChunkSender chunks, std::shared_ptr<ReadyChannel> report,
                    std::function<void()> run_loop) {
    // The sender is moved on, so this thread keeps none that would hold the channel open after the
    // stream is gone.
    auto opened = open_microphone(mic, std::move(chunks));
    const bool kept = report->send(opened ? ReadyReport{} : ReadyReport(std::unexpected(opened.error())));
    report->sender_gone();
    // A starter that gave up keeps no run whose stop could end this one.
    if (!opened || !kept) return;
    run_loop();
    // The stream is closed on the thread that opened it, and only after the loop has returned.
    opened->reset();
}

void test_feed_thread(ChunkSender chunks, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<TestFeed> feed) {
    const auto start = std::chrono::steady_clock::now();
    // A fixed seed gives the same sequence of noise in each run.
    std::uint32_t noise = 9;
    std::uint64_t sent = 0;
    while (!stop->load()) {
        const auto since = std::chrono::steady_clock::now() - start;
        const auto ms = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count(), 0);
        const auto due = static_cast<std::uint64_t>(ms) / static_cast<std::uint64_t>(kFeedChunkTime.count());
        // Chunks are counted against the elapsed time, not against the sleeps, so a late wake-up
        // is made good: at 65 ms three chunks are due, and any not yet sent go out in a row.
        while (sent < due) {
            Chunk chunk(kFeedChunk);
            {
                std::lock_guard guard(feed->lock);
                // Feed and noise can meet within one chunk: when the fed samples run out, noise
                // fills the rest.
                for (auto& sample : chunk) {
                    if (!feed->samples.empty()) {
                        sample = feed->samples.front();
                        feed->samples.pop_front();
                    } else {
                        noise = noise * 1'664'525U + 1'013'904'223U;
                        // The top 16 bits, shifted to -32,768..32,767 and divided by 600, give
                        // values from -54 to 54.
                        sample = static_cast<std::int16_t>((static_cast<std::int32_t>(noise >> 16) - 32'768) / 600);
                    }
                }
            }
            if (!chunks.send(std::move(chunk))) return;
            ++sent;
        }
        std::this_thread::sleep_for(kFeedSleep);
    }
}

}  // namespace qv
