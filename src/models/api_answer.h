// A chat answer without a folder, paid with the user's OpenAI or Google key:
// the company's API is asked directly and its streamed reply becomes the
// chat's text and usage news. No tools take part.
#pragma once

#include "core/app.h"
#include "core/chat_records.h"
#include "core/news.h"
#include "core/turn_error.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct ApiAnswer {
    std::string key;
    Pick pick;  // kind "codex" (OpenAI Responses) or "gemini" (Gemini stream generation)
    std::vector<Message> messages;
    std::string pane;
    std::shared_ptr<App> app;  // its files_state gives the run time
    NewsSink sink;             // the answer's "api" sink
};

// Sends {"paid": true}, then streams the answer; fails with the sentence
// for the user, of the kind Stopped when the pane's token in App::answers
// is cancelled. Usage counted so far is reported whenever a response was
// accepted. The pane's entry in App::answers is this answer's token while
// it runs, and is removed at the end only if a newer answer has not
// replaced it.
[[nodiscard]] boost::asio::awaitable<std::expected<void, TurnError>> answer_on_api(ApiAnswer answer);

// The same as the final record: {} on success, {"error"} otherwise.
[[nodiscard]] boost::asio::awaitable<json::object> stream_api_answer(ApiAnswer answer);

// Sends {"text": value} when the value is a non-empty JSON string; nothing otherwise.
void text_delta_news(const NewsSink& sink, const json::value* value);

// Of a refused answer's message, at most this many characters are shown.
inline constexpr std::size_t kRefusalMessageChars = 250;

}  // namespace qv
