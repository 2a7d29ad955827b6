/*
 * Cuts microphone chunks into frames, decides for each whether the loop is deaf because the
 * program speaks, and turns the speech detector's events into page events and spawned tasks.
 * listen_loop drives it, calling begin once and then take_chunk until it is stopped or the channel
 * closes. While deaf, frames go to a short buffer, and a barge-in can hush the speech and replay
 * that buffer to the detector. The utterance counter and the pause slot tie the tasks' results to
 * the right piece.
 */
#include "voice/listen_loop.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// One level event per 5 frames of 20 ms, so ten a second.
constexpr std::uint64_t kLevelEvery = 5;
// Two seconds of sound, the furthest back a barge-in can reach.
constexpr std::size_t kKeptFrames = 100;
constexpr std::size_t kLoudWindow = 12;
// 8 loud frames among the last 12, or 160 ms within 240 ms, so a single click does not hush the
// program.
constexpr std::size_t kBargeInLoud = 8;
// Where the user began: the walk back stops after this many quiet frames.
constexpr std::size_t kQuietBeforeSpeech = 16;
// The piece starts this many frames before the first loud kept frame.
constexpr std::size_t kLeadFrames = 5;
constexpr auto kFrameTime = std::chrono::milliseconds(20);

}  // namespace

ListenLoop::ListenLoop(ListenLoopOptions options) : m_options(std::move(options)) {}

void ListenLoop::send(json::object payload) {
    send_talk_event(*m_options.context, std::move(payload));
}

void ListenLoop::begin() {
    send(json::object{{"state", "listening"}});
}

// A rest shorter than a frame stays in m_pending for the next chunk. The frames are views into
// that buffer, so it is trimmed only after the loop.
void ListenLoop::take_chunk(const Chunk& chunk) {
    m_pending.insert(m_pending.end(), chunk.begin(), chunk.end());
    std::size_t taken = 0;
    while (m_pending.size() - taken >= kFrameSamples) {
        handle_frame(std::span<const std::int16_t>(m_pending.data() + taken, kFrameSamples));
        taken += kFrameSamples;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

// `active` means speech is playing or queued, the only time a barge-in is looked for; `deaf_now`
// keeps the frame from the detector.
void ListenLoop::handle_frame(std::span<const std::int16_t> frame) {
    m_frame_no += 1;
    const float level = frame_level(frame);
    // A level of 0.02 shows as sqrt(0.16) = 0.4, and from 0.125 up the value stays at 1.
    if (m_frame_no % kLevelEvery == 0)
        send(json::object{{"level", std::min(std::sqrt(8.0 * static_cast<double>(level)), 1.0)}});

    Speech& speech = *m_options.speech;
    bool deaf_now = false;
    bool active = false;
    if (speech.playing.load()) {
        // A barge-in holds through the speech it interrupted; speech that starts after an inactive
        // frame makes the loop deaf again.
        m_barged_in = m_barged_in && m_was_active;
        deaf_now = !m_barged_in;
        active = true;
    } else {
        bool lines_wait = false;
        {
            std::lock_guard guard(speech.queue_lock);
            lines_wait = !speech.queue.empty();
        }
        // After a barge-in with nothing left to play, this branch keeps the loop hearing and skips
        // the deaf time after speech.
        if (lines_wait || m_barged_in) {
            active = lines_wait;
            if (lines_wait) m_barged_in = m_barged_in && m_was_active;
            deaf_now = !m_barged_in;
        } else {
            active = false;
            m_barged_in = false;
            if (is_speaking(speech)) {
                deaf_now = true;
            } else if (auto ended = last_speech_end(speech)) {
                const auto since = m_options.now() - *ended;
                deaf_now = since < kDeafAfterSpeech;
            }
        }
    }
    m_was_active = active;

    // A change of side drops everything gathered on the other side. A barge-in sets m_deaf itself,
    // so the next frame sees no change here and the replayed speech stays in the detector.
    if (deaf_now != m_deaf) {
        reset_detector(m_detector);
        m_kept.clear();
        m_loud_window.clear();
        m_speech_floor.reset();
        send(json::object{{"state", deaf_now ? "speaking" : "listening"}});
        m_deaf = deaf_now;
    }

    if (m_deaf) {
        m_kept.emplace_back(frame.begin(), frame.end());
        if (m_kept.size() > kKeptFrames) m_kept.pop_front();
        // The frame is already in m_kept, so the check can count it among the user's first frames.
        if (!active || !barge_in_check(level, frame)) return;
    }

    for (auto& event : detect_speech(m_detector, frame)) act_on(std::move(event));
}

// True when the user talked over the program: speech is hushed, the
// detector has heard the kept frames since shortly before the user began,
// and the current frame goes on to the detector.
bool ListenLoop::barge_in_check(float level, std::span<const std::int16_t>) {
    if (!m_speech_floor) m_speech_floor = level;
    // A floor of 0.005 gives the minimum of 0.03, one of 0.02 gives 0.08. Only frames at or below
    // the threshold move the floor, by a twentieth of the difference, so the user's loud voice
    // does not raise it.
    const float threshold = std::max(4.0F * *m_speech_floor, 0.03F);
    if (level <= threshold) *m_speech_floor += (level - *m_speech_floor) * 0.05F;
    m_loud_window.push_back(level > threshold);
    if (m_loud_window.size() > kLoudWindow) m_loud_window.pop_front();
    if (static_cast<std::size_t>(std::count(m_loud_window.begin(), m_loud_window.end(), true)) < kBargeInLoud)
        return false;

    hush_speech(*m_options.speech);
    send(json::object{{"hushed", true}, {"state", "hearing"}});
    reset_detector(m_detector);
    // Lower than the trigger, so a soft beginning counts too: a floor of 0.02 gives 0.05 here
    // against 0.08 above.
    const float onset = std::max(2.5F * *m_speech_floor, 0.012F);
    std::size_t marked = m_kept.size();
    std::size_t quiet = 0;
    // Walks from the newest frame back, moving `marked` to each earlier loud one; shorter gaps
    // between words are bridged.
    for (std::size_t index = m_kept.size(); index-- > 0;) {
        if (frame_level(m_kept[index]) > onset) {
            marked = index;
            quiet = 0;
        } else if (++quiet >= kQuietBeforeSpeech) {
            break;
        }
    }
    // With `marked` at 40 the piece starts at 35; at 5 or less it starts at 0.
    const std::size_t start = marked > kLeadFrames ? marked - kLeadFrames : 0;
    std::deque<std::vector<std::int16_t>> taken;
    taken.assign(std::make_move_iterator(m_kept.begin() + static_cast<std::ptrdiff_t>(std::min(start, m_kept.size()))),
                 std::make_move_iterator(m_kept.end()));
    m_kept.clear();
    m_loud_window.clear();
    // The last taken frame is the current one, which the caller detects.
    for (std::size_t index = 0; index + 1 < taken.size(); ++index) (void)detect_speech(m_detector, taken[index]);
    // These flags make the next frame carry on hearing, though the hushed speech may still count
    // as playing or queued.
    m_barged_in = true;
    m_was_active = true;
    m_deaf = false;
    return true;
}

void ListenLoop::act_on(DetectorEvent event) {
    const HeardSpeechTasks& heard = m_options.heard;
    Runtime& runtime = m_options.voice->runtime;
    if (std::holds_alternative<detector::SpeechStarted>(event)) {
        send(json::object{{"state", "hearing"}});
    } else if (auto* look = std::get_if<detector::LiveLook>(&event)) {
        // The task is tested first: with none to clear it, the busy flag would stay up. A look
        // that comes while another is under way is dropped.
        if (!heard.transcribe_live_look || m_look_busy->exchange(true)) return;
        runtime.spawn("voice mode: live look",
                      heard.transcribe_live_look(std::move(look->samples), m_utterance->load(), m_options.voice,
                                                 m_options.context, m_utterance, m_look_busy));
    } else if (auto* pause = std::get_if<detector::PausePiece>(&event)) {
        // Read without advancing, since the utterance may go on after the pause. The slot is
        // filled before the task starts, so the task finds its own number there.
        const std::uint64_t seg = m_utterance->load();
        {
            std::lock_guard guard(m_pause->lock);
            m_pause->seg = seg;
            m_pause->len = pause->samples.size();
            m_pause->state = PauseSlot::State::Waiting;
            m_pause->result.reset();
        }
        if (heard.transcribe_pause_piece)
            runtime.spawn("voice mode: early piece",
                          heard.transcribe_pause_piece(std::move(pause->samples), seg, m_options.voice, m_pause));
    } else if (std::holds_alternative<detector::SpeechResumed>(event)) {
        // More speech followed the pause, so the early piece no longer covers the utterance.
        std::lock_guard guard(m_pause->lock);
        m_pause->state = PauseSlot::State::Cleared;
        m_pause->result.reset();
    } else if (auto* final_piece = std::get_if<detector::FinalPiece>(&event)) {
        // Counts back the detector's end_frames from now; 30 of them would be 600 ms.
        const auto spoke_at = m_options.now() - static_cast<std::int64_t>(m_detector.end_frames) * kFrameTime;
        // Takes this utterance's number and moves the counter on, so a live look still under way
        // for it is out of date.
        const std::uint64_t seg = m_utterance->fetch_add(1);
        bool reuse = false;
        {
            std::lock_guard guard(m_pause->lock);
            // The same utterance and length with no speech resumed means the early piece is the
            // same sound, so its result can serve.
            reuse = m_pause->state != PauseSlot::State::Cleared && m_pause->seg == seg &&
                    m_pause->len == final_piece->samples.size();
        }
        if (heard.handle_heard_segment)
            runtime.spawn("voice mode: heard piece",
                          heard.handle_heard_segment(std::move(final_piece->samples), seg, reuse, spoke_at,
                                                     m_options.voice, m_options.context, m_pause, m_options.pane));
    } else if (std::holds_alternative<detector::PieceDropped>(event)) {
        send(json::object{{"state", "listening"}});
    }
}

void listen_loop(ListenLoopOptions options, ChunkReceiver chunks) {
    // Copied before the options are moved into the loop.
    auto stop = options.stop;
    auto ended = options.ended;
    auto context = options.context;
    ListenLoop loop(std::move(options));
    loop.begin();
    for (;;) {
        // The timeout lets a stop be noticed even when no sound arrives.
        auto received = chunks.receive_for(kChunkWait);
        if (received.status == ChunkReceiver::Status::TimedOut) {
            if (stop->load()) return;
            continue;
        }
        if (received.status == ChunkReceiver::Status::Closed) {
            send_talk_event(*context, json::object{{"error", "The microphone stopped"}});
            // Raised only when the channel closes, not on a requested stop.
            if (ended) ended->store(true);
            return;
        }
        loop.take_chunk(received.chunk);
        // Checked here as well, since a steady flow of chunks may not time out.
        if (stop->load()) return;
    }
}

}  // namespace qv
