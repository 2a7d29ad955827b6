// Carries out a model's parsed command lines in one of three modes: Dry run
// only tells what the safety gate would do, Guide points and explains and
// stops at the first line that would act, Drive maps picture pixels to
// screen points and acts through a ScreenInput, asking first where the gate
// asks. Every line is reported as soon as its outcome is known.
//
// Lock order: a RunControl's lock is the only lock the runner takes, and it
// is held only to touch `held_keys` (and while `release_all` lets go of them).
#pragma once

#include "platform/input_backend.h"
#include "platform/screen_capture.h"
#include "screen/step_grammar.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

enum class ScreenMode : std::uint8_t { DryRun, Guide, Drive };

// "dry", "guide", "drive".
[[nodiscard]] std::string_view screen_mode_word(ScreenMode mode);
// Every word but "guide" and "drive" is Dry run.
[[nodiscard]] ScreenMode screen_mode_of(std::string_view word);
// Lines that neither act nor wait after them: point, say, note, done, wait.
[[nodiscard]] bool quiet_action(const ScreenAction& action);

struct PictureGeometry {
    std::uint32_t width = 0, height = 0;  // pixels of the picture the model saw
    DisplayBounds display;
};

// Pauses of a Drive run, only when the run's `step_gap_ms` is not 0.
inline constexpr std::chrono::milliseconds kSettleAfterAction{30};
inline constexpr std::chrono::milliseconds kDragStepGap{12};
inline constexpr int kDragSteps = 8;
// How often a wait looks at the flags.
inline constexpr std::chrono::milliseconds kWaitCheckEvery{15};

// One run's state that other threads see: the input watch, the global Stop
// and the cancelling of the answer. Flags are sequentially consistent.
struct RunControl {
    // The screen point the run last moved the pointer to.
    std::atomic<std::int64_t> expected_x{0}, expected_y{0};
    std::mutex lock;
    std::vector<std::string> held_keys;  // under `lock`: keys the run holds down, oldest first
    std::uint64_t step_gap_ms = 0;       // set before the run starts
    std::atomic<bool> stop{false};       // Esc twice, the global Stop
    std::atomic<bool> paused{false};     // the user touched the mouse or keyboard, or the answer was cancelled
    std::atomic<bool> cancelled{false};
    std::atomic<bool> acting{false};  // an action is being performed right now
    std::atomic<bool> asking{false};  // a confirmation waits for the user
    std::atomic<bool> typing{false};  // a "type" or a long scroll runs; Escape still counts then

    [[nodiscard]] std::vector<std::string> held_keys_copy();
};

// Why a run ended early.
enum class StopReason { Bad, Denied, Refused, Stopped, Paused, Guide, Failed, Ours };

// "bad", "denied", "refused", "stopped", "paused", "guide", "failed", "ours".
[[nodiscard]] std::string_view stop_reason_code(StopReason reason);

struct LineOutcome {
    enum class Kind {
        WouldRun,
        WouldAsk,
        WouldRefuse,
        Performed,
        Shown,
        NotDone,
        RefusedByRules,
        NotUnderstood,
        Failed,
        NotRun
    };
    Kind kind = Kind::NotRun;
    std::string text;  // the reason or message of the kinds that carry one

    bool operator==(const LineOutcome&) const = default;
};

struct LineReport {
    std::string text;  // the action's canonical text; the parsed text for bad and not-run lines
    LineOutcome outcome;
};

struct RunReport {
    std::vector<LineReport> lines;  // one per parsed line, in order
    std::vector<std::string> said;
    std::vector<std::string> notes;
    std::optional<std::string> done;  // the last "done" met
    std::optional<StopReason> stop;   // never set by a dry run
};

struct RunSetup {
    std::string goal;  // judged by the gate with each line
    PictureGeometry geometry;
    std::shared_ptr<RunControl> control;
    ScreenMode mode = ScreenMode::DryRun;
};

// Shows one line's confirmation and blocks until the user answers; true is yes.
using AskUser = std::function<bool(std::string_view line, std::string_view reason)>;
// Called for every line that gets an outcome other than NotRun, before the run goes on.
using OnLine = std::function<void(std::string_view text, const LineOutcome& outcome)>;

// Blocks: runs on a worker that may wait, never on the main thread. `input`
// is the caller's for the run; Dry run and Guide never act on it. A Drive run
// lets go of every key and button it still holds, however it ends.
[[nodiscard]] RunReport run_action_lines(const RunSetup& setup, std::span<const ParsedLine> lines, ScreenInput& input,
                                         const AskUser& ask_user, const OnLine& on_line);

// Waits up to `ms` on the monotonic clock; ends early with Stopped or Paused
// (also for `cancelled`), checking at least every kWaitCheckEvery.
[[nodiscard]] std::optional<StopReason> wait_or_stop(const RunControl& control, std::uint64_t ms);

// Lets go of the held keys (under the control's lock) and then `held_buttons`,
// the last taken first, each retried once. Both lists end empty; the result
// is the last release that failed twice.
[[nodiscard]] InputResult release_all(RunControl& control, ScreenInput& input, std::vector<MouseButton>& held_buttons);

// A picture pixel as a global screen point, halves rounded away from zero.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> map_point(const PictureGeometry& geometry, std::int32_t x,
                                                              std::int32_t y);

// The most wheel notches one scroll line turns, each way: the X server takes
// one button press a notch, and the stop is looked at between them.
inline constexpr std::int32_t kMaxScrollNotches = 100;

// Wheel notches of a grammar amount (120 to a notch); a small amount still
// scrolls one notch its way, a huge one kMaxScrollNotches.
[[nodiscard]] std::int32_t notches(std::int32_t amount);

}  // namespace qv
