// One turn of a pane linked to a chat of Claude's desktop app or Codex,
// continued in that app's own session: it waits while the chat is answered
// elsewhere, backs up the other app's files, registers the pane as the
// chat's writer, runs the turn through the agent drivers and leaves the
// writer watch behind. A chat that cannot take the turn falls back, and the
// engine dispatch answers it as a copy.
#pragma once

#include "core/chat_records.h"
#include "core/news.h"
#include "core/turn_error.h"
#include "core/usage_book.h"
#include "library/resume_checks.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace qv {

namespace asio = boost::asio;

struct EngineState;
struct EngineTurn;

struct ResumeOutcome {
    enum class Kind { Answered, Failed, FallBack };
    Kind kind = Kind::Answered;
    std::string text;  // the error, or the reason of a fall back
    TurnFailure failure = TurnFailure::Failed;  // the error's kind

    bool operator==(const ResumeOutcome&) const = default;
};

struct ResumeTurn {
    std::shared_ptr<EngineState> engines;
    std::string pane;
    Pick pick;
    std::optional<ClaudeKey> key;
    std::optional<std::string> folder;  // the chat's own checked folder
    std::vector<Message> messages;
    std::string engine;  // the pick's kind
    ResumeLink link;
    NewsSink sink;
    CancelToken token;
    // The engine turn's order, told of each call of our tools (Claude Code).
    std::shared_ptr<NewsOrder> order;
};

[[nodiscard]] asio::awaitable<ResumeOutcome> resume_in_app(ResumeTurn turn);

// Passes every value on; a text, step, change or tokens value sets `started`.
[[nodiscard]] NewsSink resume_progress_callback(std::shared_ptr<std::atomic<bool>> started, NewsSink inner);

// The error as it stands once the agent produced anything, for a usage
// limit or a stop; else a fall back with the error's first line, at most
// kReasonChars characters and "...".
[[nodiscard]] ResumeOutcome resume_fallback_reason(const TurnError& error, bool started);

// The messages a resumed session has not seen: the user messages since the
// last message of another role, or that last message alone.
[[nodiscard]] std::span<const Message> resumed_turn_messages(std::span<const Message> messages);

// Hands the engine dispatch the library's turns of linked panes.
void connect_linked_turns(EngineState& engines);

inline constexpr std::size_t kReasonChars = 90;

// The waits of a resumed turn; tests shorten them.
struct ResumeWaits {
    std::chrono::milliseconds busy_round;
    std::chrono::milliseconds writer_quiet;
    std::chrono::milliseconds desktop_recent;
    std::chrono::milliseconds codex_retry;
    std::chrono::milliseconds codex_status_after;
    std::chrono::milliseconds codex_give_up;
};
[[nodiscard]] ResumeWaits resume_waits();

}  // namespace qv
