// While a Drive run acts, the user takes the screen back without any special
// gesture: moving the mouse, a key or a button pauses the run, and Escape
// pressed twice within a second stops all screen work. The watch tells the
// user's input from the run's own by the run's `acting` and `asking` flags,
// the point it last moved to and the keys it holds.
#pragma once

#include "screen/action_runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace qv {

inline constexpr std::chrono::milliseconds kWatchEvery{25};
// The pointer may lie this many points from where the run put it.
inline constexpr std::int32_t kPointerSlack = 6;
inline constexpr std::chrono::nanoseconds kEscapeTwiceWithin = std::chrono::seconds(1);

struct InputSample {
    std::int32_t x = 0, y = 0;  // global screen points
    bool escape = false;        // Escape is down
    bool foreign_key = false;   // a key other than Escape is down that the run does not hold
    bool button = false;        // a mouse button is down
    bool run_busy = false;      // the run acted or asked while this was read: it may be the run's own

    bool operator==(const InputSample&) const = default;
};

// The sample of one keyboard and mouse state; `held` are the key names the
// run holds, which excuse the modifier keys they name (either side).
[[nodiscard]] InputSample input_sample_of(const KeyboardMouse& state, std::span<const std::string> held);

// The sample of the keyboard and mouse as they are now, or the sentence why
// they cannot be read.
[[nodiscard]] std::expected<InputSample, std::string> read_input_state(std::span<const std::string> held);

// What the watch remembers between two samples besides the earlier one.
struct WatchMemory {
    std::optional<std::chrono::steady_clock::time_point> last_escape;  // a press waiting for its second
    std::optional<std::chrono::steady_clock::time_point> busy_at;      // the last pass that saw the run act or ask
    bool key_settling = false;  // a key was down while the run's own keys were settling
};

// The X server may show the run's last key down for a moment after the run
// let go of it: in this time after the run acted, a key counts only if it
// is still down when the time is over.
inline constexpr std::chrono::milliseconds kKeysSettle{100};

struct WatchVerdict {
    bool stop = false;   // Escape twice: `stop` was set
    bool pause = false;  // the user's input: `paused` was set
};

// One pass of the watch over the earlier and the new sample at `now`: sets
// the control's `stop`, `paused` and (while the run acts or asks) its
// expected point, and says what it set.
WatchVerdict watch_step(const InputSample& previous, const InputSample& sample,
                        std::chrono::steady_clock::time_point now, RunControl& control, WatchMemory& memory);

// The body of the watch's own thread, one pass every kWatchEvery until
// `finished` is set. Without usable input on this computer, or once the
// keyboard and mouse cannot be read, it sets `stop` and calls `on_stop` at
// once; Escape twice calls `on_stop` too.
void watch_user_input(std::shared_ptr<RunControl> control, std::shared_ptr<const std::atomic<bool>> finished,
                      std::function<void()> on_stop);

// Escape presses as a watch sees them, read by read.
struct EscapeMemory {
    bool was_down = false;
    std::optional<std::chrono::steady_clock::time_point> last_press;
};
// True when this read completes a pair: a new press at most `pair` after the
// one before it. A completed pair is forgotten, so a third press starts anew.
[[nodiscard]] bool escape_pair_step(EscapeMemory& memory, bool down, std::chrono::steady_clock::time_point now,
                                    std::chrono::milliseconds pair);

struct EscapeWatchSetup {
    // Screen work may be going on: some chat is in Guide or Drive, or a persona job runs.
    std::function<bool()> wanted;
    // Whether Escape is down now, or the sentence why the keyboard cannot be read.
    std::function<std::expected<bool, std::string>()> escape_down;
    // A run presses its own keys now, so an Escape then is not the user's.
    std::function<bool()> run_pressing;
    std::function<void()> on_pair;
    std::chrono::milliseconds every = kWatchEvery;
    // While nothing is wanted, `wanted` is asked again this often unless `changed` comes first.
    std::chrono::milliseconds idle_look{1000};
    std::chrono::milliseconds pair{1000};
};

// Escape pressed twice stops all screen work between a run's steps too: the
// persona's model thinking, a card waiting, the time after a run. The watch
// owns one thread, which reads the keyboard every `every` while `wanted`
// holds and sleeps otherwise; the object stops and joins it.
class EscapeWatch {
public:
    explicit EscapeWatch(EscapeWatchSetup setup);
    ~EscapeWatch();
    EscapeWatch(const EscapeWatch&) = delete;
    EscapeWatch& operator=(const EscapeWatch&) = delete;

    // `wanted` may have changed: the thread looks again now.
    void changed();
    // Ends and joins the thread; later calls do nothing.
    void shut_down();
    // True while the thread reads the keyboard.
    [[nodiscard]] bool watching() const { return m_watching; }

private:
    void run();
    // Sleeps `time`, or less once `changed` or `shut_down` came; false once stopping.
    bool rest(std::chrono::milliseconds time);

    const EscapeWatchSetup m_setup;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_poked = false;
    std::atomic<bool> m_watching = false;
    std::thread m_thread;
};

}  // namespace qv
