// The screen's two approval cards in the chat: the Drive card, once per stay
// of a chat in Drive before the real mouse and keyboard are used, and the
// step card for one risky line of a Drive run. Both travel the change-card
// road of the file tools (a `change` news value answered by `decide`), need
// a click (`manual`), and never show a typed secret.
//
// Only the values and the decisions live here; the waiting itself is the
// tool server's waiting-card wait raced against the global Stop.
#pragma once

#include "screen/screen_report.h"
#include "tools/card_answer.h"
#include "util/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// What is spoken when a card starts to wait.
inline constexpr std::string_view kDriveCardSpoken = "I need your OK first, to use your mouse and keyboard.";
inline constexpr std::string_view kStepCardSpoken = "I need your OK in Quorvane for this step.";

inline constexpr std::string_view kDriveCardFile = "Use your mouse and keyboard";
inline constexpr std::string_view kDriveCardNote =
    "The AI moves the mouse and types for you in this chat, starting with the lines above. Quorvane still asks "
    "before sending, deleting, paying or a password. Press Esc twice, or touch the mouse, to stop it.";

inline constexpr std::string_view kDriveNotAllowedText =
    "The user did not allow Drive in this chat. Nothing was done. Do not try it another way; use Guide steps (say "
    "what to click) instead.";
inline constexpr std::string_view kDriveStoppedText =
    "The user pressed Stop, so nothing was done and this chat is back to Dry run. Do not try again unless the user "
    "asks.";
inline constexpr std::string_view kNotAllowedEnd = "not allowed";
inline constexpr std::string_view kStoppedEnd = "stopped";

enum class CardState : std::uint8_t { Waiting, Done, Refused };

// "waiting", "done", "refused".
[[nodiscard]] std::string_view card_state_word(CardState state);

// One card; its id stays for all of its states.
struct ScreenCard {
    std::string id;  // a new random UUID for every card
    std::string file;
    std::string note;
    json::array diff;  // rows [kind, text]

    // {change: {id, file, act "screen", state, note, diff, manual true}}.
    [[nodiscard]] json::object news(CardState state) const;
};

// The Drive card for a call's `lines` and `goal` (an empty goal reads "First
// lines"): the goal row, then every line that is not blank, as written.
[[nodiscard]] ScreenCard drive_card(std::string id, std::string_view lines, std::string_view goal);

// The step card for one line of a run that the gate asks about.
[[nodiscard]] ScreenCard step_card(std::string id, std::string_view line, std::string_view reason,
                                   std::string_view goal);

// How a card's wait ended.
struct CardWaitEnd {
    // The user's answer; none when the wait ended without one: the chat's
    // answer or the call was stopped, the global Stop came, or the answer's
    // channel was dropped.
    std::optional<CardAnswer> answer;
    // `screen_stop_count` as read before (before the run for a step card,
    // before the wait for the Drive card) and after the wait.
    std::uint64_t stop_count_before = 0;
    std::uint64_t stop_count_after = 0;
};

// Whether an answer of `decide` is a yes for a screen card. "all" and
// "always" are a yes for this card only: every later risky line gets a card
// of its own.
[[nodiscard]] bool screen_card_yes(std::optional<CardAnswer> answer);

// A step card's end: `yes` is what the runner's ask hook returns (a no ends
// the run as refused, or as stopped after a global Stop).
struct StepCardDecision {
    bool yes = false;
    CardState state = CardState::Refused;
    bool operator==(const StepCardDecision&) const = default;
};
[[nodiscard]] StepCardDecision decide_step_card(const CardWaitEnd& end);

// The Drive card's end. Granted: the call goes on with its run, and
// `set_drive_ok` says whether the pane's OK is kept (only while the pane is
// still in Drive). Not granted: `answer` is the call's answer, not an error.
struct DriveCardDecision {
    bool granted = false;
    bool set_drive_ok = false;
    CardState state = CardState::Refused;
    std::optional<ScreenDoAnswer> answer;
    bool operator==(const DriveCardDecision&) const = default;
};
// `still_drive`: the pane's entry exists and its mode is Drive when the wait ends.
[[nodiscard]] DriveCardDecision decide_drive_card(const CardWaitEnd& end, bool still_drive);

}  // namespace qv
