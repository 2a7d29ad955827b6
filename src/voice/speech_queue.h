// Everything the program says aloud goes through one `Speech`: a queue of
// lines, one worker thread that speaks them one after another, and a
// generation counter that a hush moves to cut the line being spoken.
//
// Locks: every field group has its own mutex, none is held while a line is
// made or played, and nothing here holds two of them at once.
#pragma once

#include "util/json.h"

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
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

struct KokoroHelper;
struct Speakers;

struct SpeechLine {
    std::string text;  // trimmed, never empty
    std::chrono::steady_clock::time_point queued_at;
    std::uint64_t id = 0;  // unique within one Speech; the first is 1
    bool persona = false;  // a line of the screen persona's talk-back
    bool progress = false;  // a persona progress line, which a later persona line replaces
};

// A line begins to sound: its words with the millisecond each is heard at.
struct SpeechStarted {
    std::uint64_t id = 0;
    std::string text;
    std::vector<std::pair<std::string, std::uint32_t>> words;
    std::uint32_t ms = 0;
};
struct SpeechEnded {
    std::uint64_t id = 0;
    bool cut = false;  // a hush stopped it
};
using SpeechReport = std::variant<SpeechStarted, SpeechEnded>;
// Takes one report on the worker's thread and returns promptly.
using CaptionSink = std::function<void(const SpeechReport&)>;

// Opens the default output; the program's opens the speakers through the
// audio devices, tests give their own.
using SpeakerOpener = std::function<std::expected<Speakers, std::string>()>;

struct SpeechLimits {
    // The worker closes the speakers after this long without a line.
    std::chrono::steady_clock::duration idle_close = std::chrono::seconds(3);
    // How long a persona line waits for the Kokoro voice before the system voice makes it.
    std::chrono::steady_clock::duration kokoro_wait = std::chrono::milliseconds(900);
    // A system voice that runs longer is killed with its group and the line fails.
    std::chrono::steady_clock::duration system_voice_limit = std::chrono::seconds(30);
    // How often a sounding line looks for its end or a hush.
    std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10);
};

struct Speech {
    // `silent` lines are timed and captioned but never voiced.
    explicit Speech(bool silent_ = false, SpeechLimits limits_ = {}) : silent(silent_), limits(limits_) {}
    Speech(const Speech&) = delete;
    Speech& operator=(const Speech&) = delete;
    // Stops and joins a worker still running, as stop_speech_worker does.
    ~Speech();

    // How far each pane's streamed answer has been read aloud, in bytes of its cleaned text.
    std::mutex read_positions_lock;
    std::unordered_map<std::string, std::size_t> read_positions;

    // Hears the start and end of every persona line.
    std::mutex caption_lock;
    std::shared_ptr<const CaptionSink> caption_sink;

    // When the queue last ran empty after a line had been spoken.
    std::mutex last_end_lock;
    std::optional<std::chrono::steady_clock::time_point> last_end;

    std::mutex queue_lock;
    std::condition_variable queue_wake;
    std::deque<SpeechLine> queue;  // oldest at the front
    // Under queue_lock: the worker, and whether it was stopped for good.
    std::thread worker;
    bool closed = false;

    // The id of the last line queued.
    std::atomic<std::uint64_t> next_id = 0;

    // The running second voice, while it is in use.
    std::mutex kokoro_lock;
    std::shared_ptr<KokoroHelper> kokoro;

    // Moved by every hush; a line is cut when it moves while the line is spoken.
    std::atomic<std::uint64_t> generation = 0;

    // One object per logged or failed line; never trimmed.
    std::mutex speech_log_lock;
    json::array speech_log;

    const bool silent;
    const SpeechLimits limits;
    // Set once, before the first line; empty means the speakers cannot be opened.
    SpeakerOpener open_output;
    // Whether spoken talk-back speaks this pane's answers already; empty
    // while there is no talk-back.
    std::function<bool(std::string_view pane)> talkback_speaks_pane;

    std::atomic<bool> playing = false;         // the worker is speaking a line now
    std::atomic<bool> worker_started = false;  // the worker thread has been started
    std::atomic<bool> warm = false;            // open the speakers before the next line
    std::atomic<bool> test_run = false;        // lines are logged and timed, not played
};

// The program's Speech: lines are logged instead of played in a test run,
// and reports go to `captions`.
[[nodiscard]] std::shared_ptr<Speech> make_program_speech(bool test_run, CaptionSink captions);

// Queues one line (trimmed; an empty one is dropped without starting the
// worker). A persona line replaces the persona lines that still wait.
void queue_speech(const std::shared_ptr<Speech>& speech, std::string_view text, bool persona);

// A persona line of talk-back: a progress line gives way to any later
// persona line, an answer's lines wait for each other.
enum class PersonaLine { Progress, Answer };
// Queues one persona line (trimmed; an empty one is dropped) after dropping
// the progress lines that still wait.
void queue_speech(const std::shared_ptr<Speech>& speech, std::string_view text, PersonaLine kind);

// Starts the worker thread unless it runs already or was stopped.
void ensure_speech_worker(const std::shared_ptr<Speech>& speech);

// Ends speech for good: drops the waiting lines, cuts the one being spoken
// and joins the worker, which may still be making that line's sound (the
// system voice's time limit bounds it). Lines queued later are dropped.
// Not from the worker's own thread (a caption sink): that is reported and
// changes nothing.
void stop_speech_worker(const std::shared_ptr<Speech>& speech);

// True while a line plays or waits.
[[nodiscard]] bool is_speaking(Speech& speech);

// Drops every waiting line and cuts the one being spoken.
void hush_speech(Speech& speech);

// Opens the speakers ahead of the next line.
void warm_speakers(const std::shared_ptr<Speech>& speech);

[[nodiscard]] std::optional<std::chrono::steady_clock::time_point> last_speech_end(Speech& speech);

// A copy of the whole speech log.
[[nodiscard]] json::array speech_log_copy(Speech& speech);

// The sink, when one is installed; none replaces it.
void set_caption_sink(Speech& speech, std::optional<CaptionSink> sink);

}  // namespace qv
