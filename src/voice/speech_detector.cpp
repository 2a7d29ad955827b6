/*
 * Turns sound frames into events that mark where speech starts, pauses and ends. The first ten
 * frames only teach the background floor. After that, a frame outside speech feeds the pre-roll
 * and adjusts the floor, until enough loud frames turn the pre-roll into the start of a piece.
 * Within speech the floor stands still, and the runs of loud and quiet frames decide what is
 * handed out. All state sits in the caller's detector, so frames must arrive in order.
 */
#include "voice/speech_detector.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr std::size_t kLoudFlags = 6;
constexpr std::size_t kPreRoll = 5'760;
constexpr std::uint64_t kCalibrationFrames = 10;
constexpr std::uint64_t kFastFloorFrames = 50;
constexpr std::uint64_t kEnoughLoud = 8;
constexpr std::uint64_t kStartLoud = 3;
// A piece keeps this many of its trailing quiet frames.
constexpr std::uint64_t kKeptQuiet = 10;
constexpr std::size_t kLongestPiece = 448'000;
constexpr std::uint64_t kLookEvery = 8'000;
constexpr float kLowestFloor = 0.0005F;

// With a floor of 0.01 a frame is loud above 0.035 and voiced above 0.022, so speech is harder to
// start than to keep going. With a floor of 0.002 the fixed minimum of 0.008 replaces 0.007.
bool is_loud(float level, float floor) { return level > std::max(3.5F * floor, 0.008F); }
bool is_voiced(float level, float floor) { return level > std::max(2.2F * floor, 0.005F); }

// The piece without its trailing quiet beyond the kept frames.
std::vector<std::int16_t> piece_before_pause(const SpeechDetector& detector) {
    // After 18 quiet frames, 8 are cut (2,560 samples) and 10 stay.
    const std::uint64_t cut =
        (detector.quiet_frames > kKeptQuiet ? detector.quiet_frames - kKeptQuiet : 0) * kFrameSamples;
    if (cut >= detector.piece.size()) return {};
    return {detector.piece.begin(), detector.piece.end() - static_cast<std::ptrdiff_t>(cut)};
}

}  // namespace

float frame_level(std::span<const std::int16_t> frame) {
    if (frame.empty()) return 0.0F;
    double sum = 0.0;
    for (std::int16_t sample : frame) {
        const double value = static_cast<double>(sample) / 32'768.0;
        sum += value * value;
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

void reset_detector(SpeechDetector& detector) {
    detector.loud_flags.clear();
    detector.pre_roll.clear();
    detector.piece.clear();
    detector.in_speech = false;
    detector.pause_sent = false;
    detector.loud_frames = 0;
    detector.quiet_frames = 0;
    detector.looked_at = 0;
}

std::vector<DetectorEvent> detect_speech(SpeechDetector& detector, std::span<const std::int16_t> frame) {
    std::vector<DetectorEvent> events;
    const float level = frame_level(frame);
    const bool loud = is_loud(level, detector.floor);
    const bool voiced = is_voiced(level, detector.floor);
    detector.frames += 1;
    detector.loud_flags.push_back(loud);
    if (detector.loud_flags.size() > kLoudFlags) detector.loud_flags.pop_front();

    if (detector.frames <= kCalibrationFrames) {
        const float seen = std::max(level, kLowestFloor);
        detector.floor = detector.frames == 1 ? seen : std::min(detector.floor, seen);
        detector.pre_roll.insert(detector.pre_roll.end(), frame.begin(), frame.end());
        // Flags judged against a floor still being learnt must not count towards a start.
        detector.loud_flags.clear();
        return events;
    }

    if (detector.in_speech) {
        detector.piece.insert(detector.piece.end(), frame.begin(), frame.end());
        // A frame between the two thresholds ends the quiet run, but it neither counts as loud nor
        // resumes after a sent pause.
        if (voiced) {
            detector.quiet_frames = 0;
            if (loud) {
                detector.loud_frames += 1;
                if (detector.pause_sent) {
                    detector.pause_sent = false;
                    events.emplace_back(detector::SpeechResumed{});
                }
            }
        } else {
            detector.quiet_frames += 1;
        }
        if (!detector.pause_sent && detector.quiet_frames == detector.pause_frames &&
            detector.loud_frames >= kEnoughLoud) {
            detector.pause_sent = true;
            events.emplace_back(detector::PausePiece{piece_before_pause(detector)});
        }
        if (detector.piece.size() >= kLongestPiece || detector.quiet_frames >= detector.end_frames) {
            // Taken before the piece is cleared. At the length limit in mid-speech quiet_frames is
            // 0, so nothing is cut off.
            auto samples = piece_before_pause(detector);
            detector.in_speech = false;
            detector.piece.clear();
            detector.loud_flags.clear();
            if (detector.loud_frames < kEnoughLoud) events.emplace_back(detector::PieceDropped{});
            else events.emplace_back(detector::FinalPiece{std::move(samples)});
        } else if (detector.quiet_frames < detector.pause_frames &&
                   detector.piece.size() >= detector.looked_at + kLookEvery) {
            // The first look comes early: a full pre-roll of 5,760 samples needs seven more frames
            // to reach 8,000.
            detector.looked_at = detector.piece.size();
            events.emplace_back(detector::LiveLook{detector.piece});
        }
        return events;
    }

    // A loud frame lifts the floor by just 0.05%, so speech is hardly learnt as background. A
    // quiet level of 0.007 moves a floor of 0.002 to 0.003 early on, later to 0.00215.
    if (loud) detector.floor *= 1.0005F;
    else detector.floor += (level - detector.floor) * (detector.frames < kFastFloorFrames ? 0.2F : 0.03F);
    detector.pre_roll.insert(detector.pre_roll.end(), frame.begin(), frame.end());
    while (detector.pre_roll.size() > kPreRoll) detector.pre_roll.pop_front();
    if (std::count(detector.loud_flags.begin(), detector.loud_flags.end(), true) >= static_cast<std::ptrdiff_t>(kStartLoud)) {
        detector.in_speech = true;
        detector.piece.assign(detector.pre_roll.begin(), detector.pre_roll.end());
        detector.pre_roll.clear();
        detector.pause_sent = false;
        detector.quiet_frames = 0;
        detector.looked_at = 0;
        // The three loud frames that started the piece count, so five more keep it from being
        // dropped.
        detector.loud_frames = kStartLoud;
        events.emplace_back(detector::SpeechStarted{});
    }
    return events;
}

}  // namespace qv
