// The blocking half of an agent's screen_do call: the lines are checked
// against the pane's last picture and run in the chat's mode, Guide's points
// are drawn on crops of that picture, and the runner's report becomes the
// agent's answer. A risky line of a Drive run waits on a step card in the
// chat, raced against the global Stop.
//
// Lock order: the pane screen table and `screen_runs` are each taken
// briefly, never together and never while a card waits.
#pragma once

#include "screen/action_runner.h"
#include "screen/screen_cards.h"
#include "screen/screen_report.h"
#include "tools/files_state.h"
#include "util/cancel.h"
#include "util/image.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline constexpr std::size_t kMostScreenLines = 12;
// A Guide picture is a crop of at most this size around its point.
inline constexpr std::uint32_t kGuideCropWidth = 480, kGuideCropHeight = 300;

inline constexpr std::string_view kLookFirstText = "Look at the screen first: there is no screen picture in this chat yet.";
inline constexpr std::string_view kNoLinesText =
    "No command lines were found. Write one command per line, such as: click 410 220 \"Save\"";
inline constexpr std::string_view kDriveNotApprovedText = "Drive is not approved in this chat.";

// "That is {count} lines. Send at most 12, then look again."
[[nodiscard]] std::string too_many_lines_text(std::size_t count);

// One of Guide's pointing pictures.
struct GuidePicture {
    std::string label;  // the point's label, "Here" when it has none
    std::string png;
};

// Where `point` lies on a crop of `picture`, with a dot and a ring painted
// there; none when the crop cannot be encoded.
[[nodiscard]] std::optional<std::string> guide_crop_png(const RgbaImage& picture, std::int32_t x, std::int32_t y);

// The pointing pictures of every `point` line, in order.
[[nodiscard]] std::vector<GuidePicture> guide_pictures(const RgbaImage& picture, std::span<const ParsedLine> lines);

// Waits for the user's answer to `card` as a waiting card of the tool
// server that is no file change (so "all" is a yes for this card only),
// until the chat's answer or the call is stopped, or `screen_stop_count`
// differs from `stop_count_before` (also when it already does). The card is
// sent as waiting, but its end state is the caller's to send.
[[nodiscard]] asio::awaitable<CardWaitEnd> wait_screen_card(std::shared_ptr<FilesState> files,
                                                            std::shared_ptr<LiveAnswer> live, CancelToken call_stop,
                                                            ScreenCard card, std::uint64_t stop_count_before);

// Whether any line would use the mouse or keyboard; pointing, words and
// waits do not, so they need no Drive card.
[[nodiscard]] bool any_line_acts(std::span<const ParsedLine> lines);
// The same for a call's text, read against the pane's last picture.
[[nodiscard]] bool lines_act(std::string_view pane, std::string_view lines);

// What a step card needs of its run.
struct AskContext {
    std::shared_ptr<FilesState> files;  // its run time drives the wait
    std::shared_ptr<LiveAnswer> live;
    std::string pane;
    std::string goal;
    CancelToken call_stop;
    std::uint64_t stop_count = 0;     // read before the run
    StepReport* report = nullptr;     // told of a line that types into a password field
    // Set when a card's wait failed inside: the run then ends as a failure.
    std::atomic<bool>* wait_failed = nullptr;
};

// The window that has the keyboard as a card starts to wait (0 in a test
// run, without a keyboard, or when it is one of Quorvane's), and giving it
// back after the user's yes in Quorvane's window, so the allowed line goes
// where it was meant to. Both may block briefly.
[[nodiscard]] unsigned long keyboard_before_card();
void give_keyboard_back(unsigned long window);

// The runner's `ask_user` for screen_do: shows a step card and blocks the
// run's thread until it ends. Never call it from a task of the run time. A
// wait that fails inside is logged and counts as a no.
[[nodiscard]] bool ask_user_ok(const AskContext& context, std::string_view line, std::string_view reason);

// The runner's `on_line` for screen_do: the line goes into the step's `out`.
void report_step_outcome(StepReport& report, std::string_view text, const LineOutcome& outcome);

struct ScreenRunInput {
    std::string pane;
    std::string step_id;
    std::string lines;
    std::string goal;
    std::shared_ptr<LiveAnswer> live;
    std::shared_ptr<FilesState> files;
    CancelToken call_stop;
    std::shared_ptr<RunControl> control;
    std::uint64_t stop_count = 0;  // `screen_stop_count` before the run
};

struct ScreenRunOutcome {
    std::string report;
    std::optional<std::string> stop;  // the runner's stop reason code
    std::vector<GuidePicture> pictures;
    RunSummary summary;
};

// Blocks: runs on the pool for blocking work. Check failures are the error;
// a line that failed is part of the report. A card that could not be waited
// for fails the run once its keys are let go.
[[nodiscard]] std::expected<ScreenRunOutcome, std::string> screen_do_lines(const ScreenRunInput& input);

}  // namespace qv
