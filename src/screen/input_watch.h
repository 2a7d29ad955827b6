// While a Drive run acts, the user takes the screen back without any special
// gesture: moving the mouse, a key or a button pauses the run, and Escape
// pressed twice within a second stops all screen work. The watch tells the
// user's input from the run's own by the run's `acting` and `asking` flags,
// the point it last moved to and the keys it holds.
#pragma once

#include "screen/action_runner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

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

}  // namespace qv
