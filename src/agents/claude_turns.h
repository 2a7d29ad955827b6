// The writing side of a Claude Code child: one user turn at a time, and the
// program's own control requests with their answers.
#pragma once

#include "agents/claude_process.h"
#include "agents/prompt_texts.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace qv {

struct ClaudeTurn {
    std::string text;
    std::vector<PicturePair> pictures;  // (stored file, media type), sent in order before the text
    // The order the sink feeds, told of each call of our tools that the
    // child announces; none where the turn's tools report elsewhere.
    std::shared_ptr<NewsOrder> order;
};

// The user line of a turn; fails with the picture text when a picture is gone.
[[nodiscard]] std::expected<std::string, std::string> claude_user_line(const ClaudeTurn& turn);

// Sends one turn and waits, without a limit of its own, until the child's
// reader or a stop ends its run. A turn abandoned while it waits ends its
// own run with "Stopped".
[[nodiscard]] asio::awaitable<RunOutcome> claude_send_turn(Runtime& runtime, ClaudeProcess& process, ClaudeTurn turn,
                                                           NewsSink sink);

// Registers and writes a control request at once; a waiter of the same id
// that still waits ends at once.
[[nodiscard]] OneshotReceiver<ControlAnswer> claude_control_request(ClaudeProcess& process, std::string id,
                                                                    std::string_view subtype);

// The answer, or `error_text` when none comes within `limit`.
[[nodiscard]] asio::awaitable<ControlAnswer> await_control_answer(
    OneshotReceiver<ControlAnswer> receiver, std::string error_text,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

// The answer to the "initialize" request of the child's start; once per child.
[[nodiscard]] asio::awaitable<ControlAnswer> claude_control_ask(ClaudeProcess& process);

inline constexpr auto kControlAnswerWait = std::chrono::seconds(30);
inline constexpr std::string_view kClaudeClosedText = "Claude closed. Try again.";
inline constexpr std::string_view kClaudeNoAnswerText = "Claude did not answer";

}  // namespace qv
