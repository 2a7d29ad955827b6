// The approval gate: the one way a change reaches a file in the user's
// folder. It shows the change card with its diff, lets the always-ask rules,
// the approval mode, the reviewer or the user decide, writes an undo note
// first, refuses a file that changed meanwhile, and answers the agent with
// one sentence.
#pragma once

#include "tools/files_state.h"
#include "tools/path_guard.h"
#include "tools/review_rules.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// How long the reviewer may take before the user decides instead.
inline constexpr std::chrono::seconds kReviewerWaitLimit{10};
// The reviewer's refusals in a row after which the user decides.
inline constexpr std::uint32_t kReviewerRefusalLimit = 3;

struct ChangeRequest {
    GuardedPath path;
    std::optional<std::string> before;  // none: the file is made
    std::optional<std::string> after;   // none: the file is deleted
    std::shared_ptr<FilesState> files;
    std::shared_ptr<ToolSession> session;
    std::shared_ptr<LiveAnswer> live;
    CancelToken call_stop;
    ChangeAct act = ChangeAct::Edit;  // never Run
};

// Runs the whole gate for one change. An error answer is a failure of the
// write phase; refusals and stale files are plain answers. The file is
// written relative to the chat's folder without following any link, so a
// link planted after the check is refused, and keeps its permission bits.
[[nodiscard]] asio::awaitable<ToolAnswer> write_with_approval(ChangeRequest request);

// The waiting-card wait: enters card `id` in the waiting table, sends
// `waiting_news` (the card in its state "waiting") to the pane and waits
// for the user's answer or for `stop`; true only for a yes. With
// `file_change`, the answer "all" also lets the answer's later file changes
// through. The entry is gone however the wait ends.
[[nodiscard]] asio::awaitable<bool> wait_for_card(FilesState& files, const std::shared_ptr<LiveAnswer>& live,
                                                  const CancelToken& stop, std::string id, json::object waiting_news,
                                                  bool file_change);

// The user's answer (read by card_answer_of) to the card waiting under
// `id`; an id that no card holds goes to the browser's site cards.
void answer_waiting_card(FilesState& files, std::string_view id, std::string_view text);

// A new id for a step of the endpoint's tools: "file" and a counter.
[[nodiscard]] std::string next_step_id(FilesState& files);

[[nodiscard]] std::chrono::steady_clock::duration reviewer_wait_limit();

#ifdef QUORVANE_TEST_BUILD
// Shortens the reviewer's limit for the whole process; zero puts it back.
void set_reviewer_wait_for_tests(std::chrono::steady_clock::duration limit);
#endif

// Cancelled when the pane's answer or this call is stopped.
struct StopSignals {
    CancelToken both;
    CancelToken call;
    std::size_t registration = 0;
    StopSignals(const LiveAnswer& live, CancelToken call_stop) : both(live.stop.child()), call(std::move(call_stop)) {
        registration = call.on_cancel([token = both] { token.cancel(); });
    }
    ~StopSignals() { call.remove_on_cancel(registration); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// What came of asking the reviewer about one action.
enum class ReviewVerdict : std::uint8_t {
    Allowed,
    Refused,
    UpToUser,  // no answer that could be used: the user decides
    Stopped,   // the answer or the call was stopped meanwhile
};

struct ReviewOutcome {
    ReviewVerdict verdict = ReviewVerdict::UpToUser;
    // Allowed and Refused: the reviewer's reason; UpToUser: why it is the user's.
    std::string why;
};

// Asks the reviewer about one action within its time limit; a stop ends the wait.
[[nodiscard]] asio::awaitable<ReviewOutcome> ask_reviewer_about(const FilesState& files, std::string prompt,
                                                                const CancelToken& stop);

// The reviewer's part of the gate for an action that neither "ask" nor
// "full" settles: an always-ask `reason`, or the reviewer's refusals reaching
// their limit, hands it to the user; otherwise the reviewer is asked about
// `action` with the rules of `folder`. Each way shows its step on the pane
// and keeps the count of refusals. For UpToUser, `why` is the waiting
// card's `who` sentence.
[[nodiscard]] asio::awaitable<ReviewOutcome> review_action(FilesState& files, LiveAnswer& live,
                                                           std::optional<std::string> reason,
                                                           const ReviewAction& action,
                                                           const std::filesystem::path& folder,
                                                           const CancelToken& stop);

// The done card's `who` of an action the mode "full" let through, and of one
// the reviewer allowed or refused.
inline constexpr std::string_view kFullAccessWho = "Full access: ran without asking";
[[nodiscard]] std::string reviewer_allowed_who(std::string_view why);
[[nodiscard]] std::string reviewer_refused_who(std::string_view why);

// The agent's answer when the reviewer said no; `outcome` says what did not
// happen ("Nothing was written.").
[[nodiscard]] std::string reviewer_refusal_answer(std::string_view why, std::string_view outcome);

}  // namespace qv
