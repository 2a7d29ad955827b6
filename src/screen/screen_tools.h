// The agents' two screen tools as the tool server runs them: look_at_screen
// hands out a picture of the screen under the pointer, and screen_do leads
// one call from the agent's lines to its answer: the Drive card once per stay
// in Drive, the step item in the chat, the run and the report. The persona
// enters the same body.
#pragma once

#include "screen/action_runner.h"
#include "screen/screen_report.h"
#include "tools/files_state.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view kScreenClosedText =
    "The user is not waiting for an answer right now, so the screen is closed.";
inline constexpr std::string_view kGiveLinesText = "Give the command lines";
inline constexpr std::string_view kPersonaStoppedText = "Stopped";
// A goal is kept to this many characters.
inline constexpr std::size_t kGoalChars = 200;

// The picture for the agent (its text and the JPEG), or the sentence why
// not. Blocking: runs on the pool for blocking work.
[[nodiscard]] ContentResult look_at_screen_task(FilesState& files, std::string_view pane, const json::value& arguments);

// One screen_do call; `goal` is already trimmed and cut to kGoalChars.
struct ScreenDoCall {
    std::string lines;
    std::string goal;
    std::shared_ptr<FilesState> files;
    std::string pane;
    std::shared_ptr<LiveAnswer> live;
    CancelToken call_stop;
};

[[nodiscard]] asio::awaitable<ScreenDoResult> screen_do_task(ScreenDoCall call);

// The tool server's screen_do: checks the arguments, then runs the task.
[[nodiscard]] asio::awaitable<ToolAnswer> screen_do_tool_call(std::shared_ptr<FilesState> files, std::string pane,
                                                              std::shared_ptr<LiveAnswer> live, CancelToken call_stop,
                                                              json::value arguments);

// The persona's way in: the pane's live answer with a stop of its own.
[[nodiscard]] asio::awaitable<ScreenDoResult> screen_do_for_persona(std::shared_ptr<FilesState> files,
                                                                    std::string pane, std::string lines,
                                                                    std::string goal);

// Pauses and cancels `control` once the chat's answer or the call is
// stopped; ends without touching it once `run_over` is cancelled.
[[nodiscard]] asio::awaitable<void> pause_on_cancel(std::shared_ptr<RunControl> control, CancelToken live_stop,
                                                    CancelToken call_stop, CancelToken run_over);

// Puts the screen tools into the tool server's slot.
void hand_screen_to_tools(FilesState& files);

}  // namespace qv
