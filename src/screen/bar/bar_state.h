// The persona's bar: which chat pane it serves, which panes are answering,
// its status pill, the steps and bubbles of the served pane's screen run,
// the microphone's flags, the screen it sits on and its drag. One record for
// the process behind one mutex (the bar lock), never saved; only the bar's
// place along the screen's top survives, in the settings key `pemmobar`.
//
// Lock order: the placement mutex, then the bar lock, then talk-back's lock
// (the pill and the state read talk-back while the bar lock is held). The
// Store lock is never taken while the bar lock is held, and no window call
// is made under it: window calls wait for the main thread.
#pragma once

#include "core/store.h"
#include "screen/action_runner.h"
#include "screen/bar/bar_windows.h"
#include "util/json.h"
#include "voice/listen_mode.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv {

struct TalkState;

struct BarPoint {
    std::int32_t x = 0, y = 0;
    bool operator==(const BarPoint&) const = default;
};

// One step of a screen run as the bar shows it; a step without text is never shown.
struct BarStep {
    std::optional<std::string> text;
    std::optional<BarPoint> point;  // global screen points
    bool operator==(const BarStep&) const = default;
};

// `x`, `y` are relative to the screen rectangle's origin (the overlay's top-left).
struct Bubble {
    std::uint64_t id = 0;
    std::int32_t n = 0;
    std::string text;
    std::int32_t x = 0, y = 0;
    bool dot = false;  // the step has a point of its own
    bool operator==(const Bubble&) const = default;
};

// {id, n, text, x, y, dot}.
[[nodiscard]] json::object bubble_json(const Bubble& bubble);

struct BarState {
    std::vector<std::string> acting_panes;  // on, in Guide or Drive; oldest first
    std::vector<std::string> on_panes;      // on, in any mode
    std::optional<std::string> typed_pane;
    std::optional<std::string> pane;  // the pane the bar serves
    std::optional<std::string> doing;
    bool paused = false;
    bool mic = false;   // the microphone listens, for whatever it listens
    bool mine = false;  // the listening is the bar's
    bool up = false;    // the bar window exists
    std::set<std::string, std::less<>> busy;
    std::uint64_t generation = 0;
    std::vector<BarStep> steps;
    std::uint64_t step_cursor = 0;
    std::optional<std::size_t> last_shown;
    bool one_by_one = false;
    std::vector<Bubble> bubbles;
    std::int32_t bubble_number = 0;
    std::uint64_t bubble_id = 0;
    std::optional<BarPoint> last_point;
    std::optional<BarScreenRect> rect;
    // The bar centre's place along the screen, 0 to 1: read from the settings once, set at a drag's end.
    std::optional<double> bar_fraction;
    bool dragging = false;
    // Read from the bar window when a drag starts.
    double drag_scale = 1;
    WindowFrame drag_start;
};

inline constexpr std::string_view kPemmoNotRunningText = "Pemmo is not running";
inline constexpr std::string_view kTypeForPemmoText = "Type what Pemmo should do";
inline constexpr std::string_view kOnlyInTestRunText = "Only in a test run";
// The last bubbles of an answer stay this long after it ends.
inline constexpr std::chrono::milliseconds kBubbleLinger{6000};
// The bar's size at creation and its gap to the screen's top, logical points.
inline constexpr int kBarWidth = 520, kBarHeight = 94, kBarTopGap = 6;
inline constexpr std::size_t kDoingChars = 80;
inline constexpr std::size_t kMostBarTextChars = 4000;
// A window being destroyed is looked for this often, this many times.
inline constexpr std::chrono::milliseconds kWindowGoneEvery{50};
inline constexpr int kWindowGoneLooks = 60;
inline constexpr BarScreenRect kFallbackScreen{.x = 0, .y = 0, .w = 1920, .h = 1080};

// Sends an event to the window named, or to every window when `window` is empty.
using BarEmit = std::function<void(std::string_view window, std::string_view event, const json::value& payload)>;
// Runs `job` on another thread once `delay` has passed.
using BarJobs = std::function<void(std::chrono::milliseconds delay, std::function<void()> job)>;
// Listen mode's start, move or stop.
using BarListen = std::function<boost::asio::awaitable<std::expected<void, std::string>>(ListenRequest request)>;

struct BarSetup {
    std::shared_ptr<PersonaWindowLayer> windows;
    // Empty until the program can send events: nothing is sent then.
    BarEmit emit;
    StoreRef store;
    std::shared_ptr<TalkState> talk;
    bool test_run = false;
    // Empty: the bar's own job thread.
    BarJobs later;
    // Ends the bar's own listening when the bar loses its last pane.
    std::function<void()> stop_listening;
};

class PersonaBar {
public:
    explicit PersonaBar(BarSetup setup);
    ~PersonaBar();
    PersonaBar(const PersonaBar&) = delete;
    PersonaBar& operator=(const PersonaBar&) = delete;

    // A pane's screen switch or mode changed.
    void screen_changed(std::string_view pane);
    // Around every chat answer and persona job.
    void pane_busy(std::string_view pane, bool busy);
    // `screen_changed` for every acting pane, in order.
    void recheck_switches();
    // `pemmobar-screen` to every window with the panes' screen states.
    void send_switches(const std::vector<std::string>& panes);
    [[nodiscard]] std::vector<std::string> acting_panes();
    // The bar's Stop after the global Stop: its Guide panes to Dry run, its
    // typed pane forgotten, and the bar gone.
    void stop();

    [[nodiscard]] json::object state_json();
    // Starts the window thread.
    void update_windows();
    // The window thread's body: makes and destroys the windows as wanted.
    void run_windows();
    // Places both windows; takes the placement mutex.
    void place_windows();
    // Cached after the first call.
    [[nodiscard]] BarScreenRect screen_rect();
    // {x, y}: the bar's new top-left corner. `dx` is in screen points since
    // the drag began; only `end` saves the place.
    [[nodiscard]] std::expected<json::object, std::string> drag(double dx, bool end);
    // The program ends: waiting window calls give up and the job thread ends.
    void shut_down();

    // The bar's side of a screen run of `pane`: its steps before, the
    // runner's report of each line, and its end.
    void run_starts(std::string_view pane, ScreenMode mode, const PictureGeometry& geometry,
                    std::vector<BarStep> steps);
    void step_reported(std::string_view pane);
    void run_ends(std::string_view pane, bool paused);

    // Says the text unless the microphone listens for a chat's voice mode.
    void speak_unless_mic_busy(std::string_view pane, std::string_view text);

    // Typed text: the served pane, now also the typed one.
    [[nodiscard]] std::expected<std::string, std::string> take_typed_pane();
    // `pemmobar-send` to every window.
    void send_to_chat(std::string_view pane, std::string_view text);
    // The bar's microphone on or off through `listen`, for the calling window.
    [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> mic(std::string window, bool on,
                                                                              std::optional<std::string> mic_name,
                                                                              BarListen listen);
    // Every event of listen mode, with its pane. `bar_stop` runs for a spoken stop.
    void talk_event(const json::object& event, const std::function<void()>& bar_stop);

    // The placement mutex, for work that must not meet a window being made
    // or moved (a screen picture taken with the windows off the screen).
    [[nodiscard]] std::unique_lock<std::mutex> hold_placement();

    [[nodiscard]] BarState copy();
    // Sends the state and bubbles again (talk-back's settings changed).
    void push_state();
    void push_bubbles();

private:
    void pick_pane_locked();
    // Under the placement mutex.
    void place_locked();
    [[nodiscard]] double bar_fraction();
    void push_state_locked();
    void send_bubbles_locked();
    [[nodiscard]] json::object state_json_locked();
    [[nodiscard]] Bubble make_bubble_locked(const BarStep& step);
    // True when another step is shown now.
    bool show_next_step_locked();
    void later(std::chrono::milliseconds delay, std::function<void()> job);
    void run_jobs();
    [[nodiscard]] bool talk_or_captions();

    const BarSetup m_setup;
    std::mutex m_placement;
    std::mutex m_lock;
    BarState m_state;

    // The bar's own job thread, when no `later` is given.
    struct Job {
        std::chrono::steady_clock::time_point due;
        std::function<void()> run;
    };
    std::mutex m_jobs_lock;
    std::condition_variable m_jobs_changed;
    std::deque<Job> m_jobs;
    bool m_jobs_stopping = false;
    std::thread m_jobs_thread;
};

// The program's bar, once start-up made it; the calls below do nothing without it.
void set_program_bar(const std::shared_ptr<PersonaBar>& bar);
[[nodiscard]] std::shared_ptr<PersonaBar> program_bar();

void bar_step_reported(std::string_view pane);

// The program bar's placement mutex, held; an empty lock while there is no bar.
[[nodiscard]] std::unique_lock<std::mutex> hold_persona_placement();

// The text with its first character in lower case, as "Would {}" wants it.
[[nodiscard]] std::string lower_first(std::string_view text);

}  // namespace qv
