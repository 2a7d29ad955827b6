// Talk-back: what the screen persona says and does, spoken (or only
// captioned) for one chat pane at a time. It decides what may be said
// (nothing that looks private), how much (long texts are cut), and when
// (never over the user's own voice or typing); Escape pressed twice while it
// speaks cuts it off. Speech is made by the speech queues of voice output:
// the program's audible one while talk is on, a silent one of talk-back's own
// while only captions are on, so that captions keep the same timing.
//
// Locks: the talk lock (`TalkState::lock`) is held only for short reads and
// writes, never while taking the bar lock or the Store lock, speaking or
// emitting. The bar may read talk-back while it holds its own lock.
#pragma once

#include "core/app_context.h"
#include "core/store.h"
#include "screen/input_watch.h"
#include "util/json.h"
#include "voice/speech_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

class Runtime;
struct Mode;
struct Voice;

// What a spoken line is: progress while a step is taken, or the persona's answer.
enum class TalkKind { Progress = 1, Answer = 2 };

// One speech queue as talk-back uses it: the program's audible one, the
// silent one, or a test's recording one.
class TalkQueue {
public:
    virtual ~TalkQueue() = default;
    // A line of either kind first drops the progress lines still waiting.
    virtual void queue(std::string_view line, TalkKind kind) = 0;
    // Cuts the line being spoken and drops the waiting ones.
    virtual void hush() = 0;
    virtual void start_worker() = 0;
    // Ends its worker for good, at the program's end; a queue with none does nothing.
    virtual void stop_worker() {}
    // Starts the Kokoro helper when wanted and not running, stops it when
    // not wanted; returns at once.
    virtual void want_kokoro(bool wanted) = 0;
    // The Kokoro helper has said it is ready and has not ended.
    [[nodiscard]] virtual bool kokoro_ready() = 0;
    // The start and end of every line it speaks go to `sink`.
    virtual void set_captions(CaptionSink sink) = 0;
};

// The talk queue over a speech state of voice output; `runtime` runs the
// Kokoro helper's start and stop.
[[nodiscard]] std::shared_ptr<TalkQueue> speech_talk_queue(std::shared_ptr<Speech> speech, Runtime& runtime);

struct TalkLimits {
    // A line that waits for quiet looks again this often, this many times.
    std::chrono::milliseconds defer_every{100};
    unsigned defer_looks = 200;
    // The Escape watch reads the keyboard this often, and ends after this
    // many reads in a row without speech.
    std::chrono::milliseconds escape_every{30};
    unsigned escape_quiet_reads = 20;
    // The second press of a pair comes at most this long after the first.
    std::chrono::milliseconds escape_pair{1000};
};

// Sends an event to the window named, or to every window when `window` is empty.
using TalkEmit = std::function<void(std::string_view window, std::string_view event, const json::value& payload)>;

// The persona bar's side of talk-back; each hook may be empty while there is no bar.
struct TalkBarHooks {
    std::function<void()> push_bar_state;
    std::function<void()> send_bubbles;
    // Makes or removes the persona windows as the talk settings want them.
    std::function<void()> update_windows;
};

struct TalkSetup {
    std::shared_ptr<TalkQueue> audible;
    std::shared_ptr<TalkQueue> silent;
    TalkEmit emit;
    StoreRef store;
    // Whether the Kokoro voice is on this computer.
    std::function<bool()> kokoro_installed;
    // Whether some pane's screen switch is on.
    std::function<bool()> any_screen_on;
    // Whether the microphone listens for a chat's voice mode (not for the bar).
    std::function<bool()> chat_listening;
    // Whether Escape is down now, or the sentence why the keyboard cannot be read.
    std::function<std::expected<bool, std::string>()> escape_down;
    TalkBarHooks bar;
    TalkLimits limits;
};

// Lines that wait for talk-back's quiet to end.
struct WaitingLines {
    std::vector<std::string> lines;
    std::uint64_t generation = 0;  // dropped once the talk generation moved
    TalkKind kind = TalkKind::Answer;
    unsigned looks = 0;
    std::chrono::steady_clock::time_point next_look;
};

// The one talk-back record of the program. Every field below `lock` is read
// and written under it. The record owns its threads (the Escape watch and
// the one that holds lines until quiet), which it stops and joins at its
// end or at `shut_down_talk_back`; they never hold a reference to it.
struct TalkState {
    explicit TalkState(TalkSetup setup_) : setup(std::move(setup_)) {}
    ~TalkState();
    TalkState(const TalkState&) = delete;
    TalkState& operator=(const TalkState&) = delete;

    const TalkSetup setup;

    std::mutex lock;
    bool talk = false;      // speak aloud
    bool captions = false;  // show captions
    bool kokoro = false;    // speak with the Kokoro voice
    std::optional<std::string> pane;  // the pane whose lines may be spoken
    std::optional<std::chrono::steady_clock::time_point> quiet_until;
    bool user_speaking = false;  // the bar's microphone hears the user
    std::uint64_t generation = 0;  // raised by every cut; a waiting line dies when it moves
    bool speaking = false;         // the audible queue began a line and has not ended it
    bool clicked_secret = false;   // the job's last click went to something secret
    std::vector<std::string> typed_secrets;  // trimmed, lower case, in the order typed
    std::string last_talk_key;  // word key of the lines last queued
    std::string caption_key;    // word key of the caption being spoken
    json::value last_caption;   // null at first

    // Set while the Escape watch runs, so that at most one does.
    std::atomic<bool> escape_watch_running = false;

    // Never held with `lock`.
    std::mutex threads_lock;
    bool threads_stopping = false;
    std::thread escape_thread;
    std::thread waiting_thread;
    std::condition_variable waiting_changed;
    std::vector<WaitingLines> waiting;
};

// Stops and joins talk-back's threads and the caption-only queue's worker;
// lines still waiting are dropped and no thread starts afterwards. Never
// from one of those threads.
void shut_down_talk_back(TalkState& state);

// Makes the record with its two queues' captions going to `show_caption`.
[[nodiscard]] std::shared_ptr<TalkState> make_talk_state(TalkSetup setup);

// Start-up: the record over voice mode's queue and a silent one of its own,
// its settings read, with voice output told when talk-back speaks a pane and
// voice typing keeping it quiet.
[[nodiscard]] std::shared_ptr<TalkState> start_talk_back(AppContext& app, StoreRef store, const std::shared_ptr<Mode>& mode,
                                                         Voice& voice, TalkBarHooks bar = {});

// The program's record once start-up made it, for callers without the app's
// states (the global Stop); null before that.
void set_program_talk_state(const std::shared_ptr<TalkState>& state);
[[nodiscard]] std::shared_ptr<TalkState> program_talk_state();

// Reads the settings key `pemmo_talk`: talk, captions and the voice.
void load_talk_settings(TalkState& state);

struct TalkChange {
    std::optional<bool> talk;
    std::optional<bool> captions;
    std::optional<std::string> voice;  // "kokoro" or any other text for the system voice
};

// Applies and saves the change, tells every window (`pemmo-talk`) and
// answers the settings. Fails with "Could not save: {}"; the record keeps
// the new values then.
[[nodiscard]] std::expected<json::object, std::string> set_talk_settings(TalkState& state, const TalkChange& change);

// {talk, captions, voice, second, speaking, caption}.
[[nodiscard]] json::object talk_settings_answer(TalkState& state);
// The settings answer and `ready`: the audible queue's Kokoro helper is ready.
[[nodiscard]] json::object talk_get_answer(TalkState& state);

[[nodiscard]] bool talk_on(TalkState& state);
[[nodiscard]] bool talk_or_captions_on(TalkState& state);
[[nodiscard]] bool talk_speaking(TalkState& state);
// The pane is the remembered one and talk is on, so its answers are talk-back's to speak.
[[nodiscard]] bool talkback_speaks_pane(TalkState& state, std::string_view pane);

// Starts a persona job or turn of a chat: the pane becomes the one spoken
// for, and what the last job remembered is forgotten.
void talkback_begin(TalkState& state, std::string_view pane);
// A chat answer of that pane that does not go to the persona.
void talkback_forget(TalkState& state, std::string_view pane);
// Quiet for `ms` from now; 0 ends the quiet at once.
void talkback_quiet_for(TalkState& state, std::uint64_t ms);

// Says the persona's text for the pane, unless it looks private (a progress
// line then says nothing, an answer a fixed sentence), repeats what was just
// said, or the pane is not the remembered one. While talk-back is quiet an
// answer waits (at most `defer_looks` looks) and a progress line is dropped.
void speak_pemmo_answer(const std::shared_ptr<TalkState>& state, std::string_view pane, std::string_view text,
                        TalkKind kind);

// A sentence of the screen's own (a card that waits) said as an answer,
// unless the microphone listens for a chat's voice mode.
void speak_unless_chat_listens(const std::shared_ptr<TalkState>& state, std::string_view pane, std::string_view text);

// Raises the generation and hushes both queues.
void cut_talk(TalkState& state);
void hush_talk(TalkState& state);
void speak_talk_lines(TalkState& state, const std::vector<std::string>& lines, TalkKind kind);

// The bar's microphone hears the user (turning on hushes talk-back), and the
// user said a sentence to the bar.
void set_user_speaking(TalkState& state, bool speaking);
void note_user_words(TalkState& state);

// The word callback of both queues: the caption goes to the overlay
// (`caption` to `pemmobubble`), and an audible start lets the Escape watch run.
void show_caption(const std::shared_ptr<TalkState>& state, const SpeechReport& report, bool audible);

// Readies the Kokoro voice when it is wanted, and lets it go when not.
void refresh_talk_voice(TalkState& state);

// The text in lower case with only its letters and digits: texts that say the same words share it.
[[nodiscard]] std::string word_key(std::string_view text);

// The lines a cleaned text is spoken as: a progress text in one line of at
// most 18 words, an answer sentence by sentence while it stays within 70
// words, then "The rest is in the chat.".
[[nodiscard]] std::vector<std::string> talk_lines(std::string_view spoken, TalkKind kind);

// The Escape watch's body: runs on its own thread until speech has been
// silent for `escape_quiet_reads` reads, talk-back shuts down, or at once
// when the keyboard cannot be read.
void run_escape_watch(TalkState& state);

// The early-speech callback of one model call of a persona job: says a
// short line about the call's first command (Dry run when `acts` is false)
// and remembers texts typed into secret fields.
using TalkSayCallback = std::function<void(std::optional<std::string> say, const std::string& first_line)>;
[[nodiscard]] TalkSayCallback describe_first_action(std::shared_ptr<TalkState> state, std::string pane,
                                                    std::string task, bool acts);

}  // namespace qv
