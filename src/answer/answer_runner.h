// One chat answer on this computer: a message starting with "/" may load a
// skill, the folder, pick and pictures are checked, then the answer is paid
// by the plan or by the user's key within its monthly limit and handed to
// the engine that runs it. Gives the final record the page gets as `end`.
#pragma once

#include "core/app.h"
#include "core/chat_records.h"
#include "core/news.h"
#include "core/turn_error.h"
#include "core/usage_book.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct AnswerRequest {
    std::vector<Message> messages;
    std::optional<std::string> folder;
    std::shared_ptr<App> app;
    NewsSink reply;  // gets {pane, news}
    std::string pane;
    Pick pick;
    NewsSink extra;  // a second receiver of every news value; may be empty
    bool use_key = false;
    // The answer's stop, live from the moment the ask is taken: every wait
    // of the answer is checked against it or raced with it.
    CancelToken stop;
};

// How an answer ended: the record the page gets, and beside its error the
// kind, so that a caller tells a stop from other failures.
struct AnswerEnd {
    json::object record;  // {} on success; {error, out?, canPay?} otherwise
    std::optional<TurnFailure> failure;  // none on success
};

// The answer's end. Never fails otherwise.
[[nodiscard]] asio::awaitable<AnswerEnd> run_answer_end(AnswerRequest request);

// The same, its record alone.
[[nodiscard]] asio::awaitable<json::object> run_answer(AnswerRequest request);

// Stops the pane's engine turn and cancels its answer's stop token; a pane
// with nothing running is left alone.
void stop_pane_answer(App& app, std::string_view pane);

// The answer on the user's Anthropic key, reported through the "api" sink.
[[nodiscard]] asio::awaitable<AnswerEnd> run_claude_on_key(ClaudeKey key, const AnswerRequest& request,
                                                           NewsSink sink);

// The sink of one payment kind ("api" or "plan"): news goes to the extra
// sink first, usage is booked under the kind and the pick's model, then
// {pane, news} goes to the reply sink.
[[nodiscard]] NewsSink answer_kind_sink(const AnswerRequest& request, std::string kind);

// The usage that one news value reports, booked as `tell_news` books it.
[[nodiscard]] CallUsage usage_of_news(const json::value& usage);

// The message text that loads a skill, or none when the text names none.
[[nodiscard]] std::optional<std::string> skill_message(
    std::string_view text, const std::function<std::optional<std::string>(std::string_view)>& skill_for_agent);

// "ChatGPT", "Gemini" or "Claude".
[[nodiscard]] std::string company_name(std::string_view kind);

inline constexpr std::string_view kModelGoneText = "That model is not available any more. Pick another one.";
inline constexpr std::string_view kNoKeyText = kNoKeySavedText;

}  // namespace qv
