// The listen loop of one run: cuts the sound into 20 ms frames, reports the
// level every 100 ms, stays deaf while the program speaks (noticing when the
// user talks over it) and hands every heard frame to the speech detector,
// whose pieces go to the heard-speech tasks. Runs on the thread that owns
// the sound source and holds no two locks at once.
#pragma once

#include "voice/listen_mode.h"
#include "voice/speech_detector.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

struct ListenLoopOptions {
    std::shared_ptr<TalkContext> context;
    std::shared_ptr<Voice> voice;
    std::shared_ptr<Speech> speech;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PaneHolder> pane;
    HeardSpeechTasks heard;
    // Set when the loop ends by itself; none when nobody asks.
    std::shared_ptr<std::atomic<bool>> ended;
    // The monotonic clock; tests give their own.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// How long one wait for a chunk lasts before the stop flag is read again.
inline constexpr auto kChunkWait = std::chrono::milliseconds(200);
// How long the loop stays deaf after the program's last line ended.
inline constexpr auto kDeafAfterSpeech = std::chrono::milliseconds(300);

// The state of one run's loop, frame by frame.
class ListenLoop {
public:
    explicit ListenLoop(ListenLoopOptions options);

    // Sends {"state": "listening"}.
    void begin();
    // Cuts `chunk` into frames (keeping the remainder) and handles each.
    void take_chunk(const Chunk& chunk);
    void handle_frame(std::span<const std::int16_t> frame);
    // The loop thinks the program is speaking.
    [[nodiscard]] bool deaf() const { return m_deaf; }

private:
    void send(json::object payload);
    void act_on(DetectorEvent event);
    bool barge_in_check(float level, std::span<const std::int16_t> frame);

    ListenLoopOptions m_options;
    SpeechDetector m_detector;
    std::shared_ptr<PauseSlot> m_pause = std::make_shared<PauseSlot>();
    std::shared_ptr<std::atomic<std::uint64_t>> m_utterance = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> m_look_busy = std::make_shared<std::atomic<bool>>(false);
    bool m_deaf = false;
    bool m_barged_in = false;
    bool m_was_active = false;
    std::optional<float> m_speech_floor;
    std::deque<std::vector<std::int16_t>> m_kept;  // frames heard while deaf, at most 2 s
    std::deque<bool> m_loud_window;                 // loud-over-speech flags, at most 12
    std::vector<std::int16_t> m_pending;
    std::uint64_t m_frame_no = 0;
};

// Runs a loop on `chunks` until the run's stop is set or the sound source
// goes away ({"error": "The microphone stopped"}).
void listen_loop(ListenLoopOptions options, ChunkReceiver chunks);

}  // namespace qv
