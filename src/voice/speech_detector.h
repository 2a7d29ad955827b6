// Where a piece of speech starts and ends, frame by frame: the background
// level is learnt from the quiet, a piece starts when 3 of the last 6
// frames are loud (with up to 360 ms of the sound before), an early piece is
// handed out after a short pause and the final one after a longer silence
// or at 28 s. Pure computation: no locks, no waiting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <variant>
#include <vector>

namespace qv {

// 20 ms at 16 kHz.
inline constexpr std::size_t kFrameSamples = 320;

// The square root of the mean of (sample / 32,768)²; 0 for no samples.
[[nodiscard]] float frame_level(std::span<const std::int16_t> frame);

struct SpeechDetector {
    float floor = 0.002F;
    std::uint64_t frames = 0;
    std::deque<bool> loud_flags;       // the last 6 frames
    std::deque<std::int16_t> pre_roll;  // the last 360 ms before speech
    bool in_speech = false;
    std::vector<std::int16_t> piece;
    std::uint64_t loud_frames = 0;
    std::uint64_t quiet_frames = 0;  // since the last voiced frame
    std::uint64_t looked_at = 0;     // piece length at the last live look
    bool pause_sent = false;
    std::uint64_t end_frames = 40;    // 800 ms of quiet end a piece
    std::uint64_t pause_frames = 18;  // 360 ms of quiet make a pause
};

// Forgets the piece and the recent frames; keeps the floor and the counts.
void reset_detector(SpeechDetector& detector);

// What the detector hands out (the speech output has a `SpeechStarted` of its own).
namespace detector {
struct SpeechStarted {};
struct LiveLook {
    std::vector<std::int16_t> samples;
};
struct PausePiece {
    std::vector<std::int16_t> samples;
};
struct SpeechResumed {};
struct FinalPiece {
    std::vector<std::int16_t> samples;
};
struct PieceDropped {};
}  // namespace detector
using DetectorEvent = std::variant<detector::SpeechStarted, detector::LiveLook, detector::PausePiece,
                                   detector::SpeechResumed, detector::FinalPiece, detector::PieceDropped>;

// One frame; the events it causes, in order (often none).
[[nodiscard]] std::vector<DetectorEvent> detect_speech(SpeechDetector& detector, std::span<const std::int16_t> frame);

}  // namespace qv
