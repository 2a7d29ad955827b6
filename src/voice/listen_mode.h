// Voice mode: while it is on, one listen run hears a microphone (or, in a
// test run, the fed sound) for a chat pane, and everything it reports goes
// to the window that started it as the event "talk". A run can move to
// another pane without reopening its microphone.
//
// Locks: `Mode::switching` is held for a whole start, move or stop, the
// microphone's wait included; `Mode::run_lock` only to read or change the
// run, and a pane holder's lock under it or briefly alone, so the orders
// never cross.
#pragma once

#include "core/app_context.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "voice/microphone.h"
#include "voice/speech_queue.h"
#include "voice/voice_thread.h"
#include "voice/whisper_helper.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// The pane a run serves now; the empty text for the persona's bar.
struct PaneHolder {
    explicit PaneHolder(std::string pane_) : pane(std::move(pane_)) {}
    std::mutex lock;
    std::string pane;
};

[[nodiscard]] std::string current_pane(PaneHolder& holder);

// Hands each talk payload (with its pane) to the persona's bar; empty until
// the screen assistant sets it.
using BarTalkHook = std::function<void(const json::object& payload)>;

// What a run's loop, its tasks and the Whisper status share.
struct TalkContext {
    AppContext* app = nullptr;
    std::string window;  // events go to this window only
    std::shared_ptr<PaneHolder> pane;
    BarTalkHook bar_talk;
};

// Adds `pane`, hands the payload to the bar, and emits "talk" to the run's window.
void send_talk_event(const TalkContext& context, json::object payload);

// The listen sink of a run: the Whisper helper's ready and error lines and
// its closing, as {"whisper": line, "pane"} to the run's window (not the bar).
[[nodiscard]] VoiceSink whisper_to_talk(std::shared_ptr<TalkContext> context);

// The early transcription of a pause, shared by the loop and the tasks.
struct PauseResult {
    std::expected<HeardPiece, std::string> heard;
};
struct PauseSlot {
    enum class State { Cleared, Waiting, Done };
    std::mutex lock;
    std::uint64_t seg = 0;  // utterance number of the early piece
    std::uint64_t len = 0;  // its sample count
    State state = State::Cleared;
    std::optional<PauseResult> result;  // set exactly when `state` is Done
};

// The tasks that turn heard pieces into words and tell the page; set at
// start-up by the heard-speech code. Each is started on the run time and
// the loop does not wait for it.
struct HeardSpeechTasks {
    std::function<asio::awaitable<void>(std::vector<std::int16_t> samples, std::uint64_t seg,
                                        std::shared_ptr<Voice> voice, std::shared_ptr<TalkContext> context,
                                        std::shared_ptr<std::atomic<std::uint64_t>> utterance,
                                        std::shared_ptr<std::atomic<bool>> look_busy)>
        transcribe_live_look;
    std::function<asio::awaitable<void>(std::vector<std::int16_t> samples, std::uint64_t seg,
                                        std::shared_ptr<Voice> voice, std::shared_ptr<PauseSlot> slot)>
        transcribe_pause_piece;
    std::function<asio::awaitable<void>(std::vector<std::int16_t> samples, std::uint64_t seg, bool reuse,
                                        std::chrono::steady_clock::time_point spoke_at, std::shared_ptr<Voice> voice,
                                        std::shared_ptr<TalkContext> context, std::shared_ptr<PauseSlot> slot,
                                        std::shared_ptr<PaneHolder> pane)>
        handle_heard_segment;
};

struct ListenRun {
    std::optional<std::string> mic;  // none: the default microphone
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PaneHolder> pane;
    // Set by the loop when it ended by itself (the microphone went away), so
    // that the next start replaces the run instead of moving it.
    std::shared_ptr<std::atomic<bool>> ended;
    // The run's sound source and loop, which end once `stop` is set; joined
    // before the switch that ended the run answers.
    std::shared_ptr<OwnedThreads> threads;
};

// Voice mode's record, one per program.
struct Mode {
    explicit Mode(std::shared_ptr<Speech> speech_, std::shared_ptr<TestFeed> test_feed_ = nullptr) :
        speech(std::move(speech_)), test_feed(std::move(test_feed_)) {}
    Mode(const Mode&) = delete;
    Mode& operator=(const Mode&) = delete;

    const std::shared_ptr<Speech> speech;
    // Held for a whole start, move or stop, the microphone's wait included.
    AsyncMutex switching;
    // Held only to read or change `run`.
    std::mutex run_lock;
    std::optional<ListenRun> run;
    // Present exactly in a test run; the sound that takes the microphone's place.
    const std::shared_ptr<TestFeed> test_feed;
    // Set once at start-up, before any page can call.
    HeardSpeechTasks heard;
    BarTalkHook bar_talk;
};

struct ListenRequest {
    std::string window;  // the asking window
    std::string pane;
    bool on = false;
    std::optional<std::string> mic;
};

// Starts, moves or stops listening. Fails with the Whisper helper's start
// text, the microphone's texts, "The microphone did not answer", "A test
// run never opens the real microphone", or kFailedInsideText when no thread
// can be started. A failed start leaves voice mode
// off: nothing listens and the helper is let go when idle.
[[nodiscard]] asio::awaitable<std::expected<void, std::string>> start_listening(
    AppContext& app, const std::shared_ptr<Voice>& voice, const std::shared_ptr<Mode>& mode, ListenRequest request);

// At the program's exit: ends any run without an event, joining its
// threads, and ends speech output for good (its worker joined).
void stop_listening(Mode& mode);

// Appends a WAV file's sound (at 16 kHz, times `gain`) to the test feed;
// answers the wall-clock millisecond by which all of it will have been
// played. Fails with "Only in a test run", the file's error, or the WAV
// reader's texts.
[[nodiscard]] std::expected<std::uint64_t, std::string> feed_test_sound(Mode& mode, const std::string& path,
                                                                        double gain);

}  // namespace qv
