// The microphone of voice mode: the chosen (or default) input device turned
// into one stream of 16-bit mono samples at 16 kHz, handed on in chunks over
// a channel that never blocks its sender. In a test run a fed sound takes
// the microphone's place.
#pragma once

#include "platform/audio_devices.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// 16-bit mono samples at 16 kHz, any length (also none).
using Chunk = std::vector<std::int16_t>;

inline constexpr std::uint32_t kListenRate = 16'000;

namespace detail {
struct ChunkChannel {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Chunk> chunks;
    int senders = 0;
    bool receiver_gone = false;
};
}  // namespace detail

// One of the channel's senders; copies are further senders. The channel
// closes for the receiver when the last sender goes.
class ChunkSender {
public:
    ChunkSender(const ChunkSender& other);
    ChunkSender(ChunkSender&& other) noexcept : m_channel(std::move(other.m_channel)) {}
    ChunkSender& operator=(const ChunkSender&) = delete;
    ChunkSender& operator=(ChunkSender&&) = delete;
    ~ChunkSender();

    // Never waits beyond a short lock; false when the receiver is gone (the
    // chunk is dropped).
    bool send(Chunk chunk) const;

private:
    friend std::pair<ChunkSender, class ChunkReceiver> make_chunk_channel();
    explicit ChunkSender(std::shared_ptr<detail::ChunkChannel> channel);
    std::shared_ptr<detail::ChunkChannel> m_channel;
};

class ChunkReceiver {
public:
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&&) = delete;
    ~ChunkReceiver();

    enum class Status { Chunk, TimedOut, Closed };
    struct Received {
        Status status = Status::TimedOut;
        Chunk chunk;
    };
    // The oldest chunk, waiting at most `wait`; Closed once no sender is left
    // and every chunk has been taken.
    [[nodiscard]] Received receive_for(std::chrono::steady_clock::duration wait);

private:
    friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkChannel> channel) : m_channel(std::move(channel)) {}
    std::shared_ptr<detail::ChunkChannel> m_channel;
};

[[nodiscard]] std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

// What the data callback keeps between the buffers of one stream.
struct CaptureState {
    explicit CaptureState(ChunkSender chunks_) : chunks(std::move(chunks_)) {}

    ChunkSender chunks;
    std::vector<float> mono;  // scratch, emptied at every buffer
    // Scratch of the channel choice; their capacity stays between buffers.
    std::vector<float> energy;
    std::vector<char> used;
    std::uint16_t channels = 1;
    double ratio = 1.0;  // device rate / 16,000
    double position = 0.0;
    float sum = 0.0F;
    std::uint32_t count = 0;
};

// One buffer from the device: converted to float, mixed to mono from the
// channels that carry sound, averaged down to 16 kHz (never up) and sent as
// one chunk, empty when no sample was due.
void mic_callback(CaptureState& state, const InputSamples& buffer);

// Writes "microphone: {}" to standard error; listening goes on.
void mic_error_callback(const std::string& error);

// Opens `mic` (a name matched exactly, else as a part either way; none or
// empty: the default input) and starts it. Only the stream's callback keeps
// a sender of `chunks` afterwards.
[[nodiscard]] std::expected<std::unique_ptr<AudioStream>, std::string> open_microphone(
    const std::optional<std::string>& mic, ChunkSender chunks);

// The names of the input devices, in the system's order; none when the
// devices cannot be listed.
[[nodiscard]] std::vector<std::string> microphone_names();

// A capture thread's single report to its starter: the microphone opened,
// or why not. The starter waits for it with a time limit; a report that
// comes after the starter gave up is refused, so the thread knows that
// nobody keeps its run.
using ReadyReport = std::expected<void, std::string>;

class ReadyChannel {
public:
    // False when the starter has given up waiting.
    bool send(ReadyReport report);
    // The sender is gone without a report.
    void sender_gone();
    // The report, or none when the sender went without one or `wait` passed;
    // after none, every send is refused.
    [[nodiscard]] std::optional<ReadyReport> wait_for(std::chrono::steady_clock::duration wait);

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::optional<ReadyReport> m_report;
    bool m_sender_gone = false;
    bool m_receiver_gone = false;
};

// How long a start waits for a capture thread's report.
inline constexpr auto kMicReadyWait = std::chrono::seconds(10);

// Body of a run's capture thread: opens the microphone, reports, and on success
// runs `run_loop` (which reads `chunks`' receiver) until it returns, then
// closes the microphone. A report the starter refused closes the
// microphone at once.
void capture_thread(std::optional<std::string> mic, ChunkSender chunks, std::shared_ptr<ReadyChannel> report,
                    std::function<void()> run_loop);

// The sound a test run feeds in place of the microphone, at 16 kHz.
struct TestFeed {
    std::mutex lock;
    std::deque<std::int16_t> samples;
};

// One 320-sample chunk every 20 ms of wall time: the fed samples first, then
// faint noise; ends when `stop` is set or the receiver is gone.
void test_feed_thread(ChunkSender chunks, std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<TestFeed> feed);

}  // namespace qv
