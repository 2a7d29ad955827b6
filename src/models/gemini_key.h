// A chat answered by Gemini on the user's own API key: the program talks to
// Google's API itself, streams the answer, and lets the model use the
// program's own file tools through function calling, a bounded number of
// requests per answer.
#pragma once

#include "agents/engine_state.h"
#include "core/chat_records.h"
#include "core/news.h"
#include "core/turn_error.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct GeminiKeyChat {
    std::string pane;
    std::span<const Message> messages;  // oldest first; must outlive the answer
    std::string folder;
    Pick pick;  // `model` goes in the address, `level` is the thinking level
    std::string key;
    double budget = 0;  // dollars left of the key's monthly limit
    NewsSink sink;
};

// Answers the chat; everything the user sees goes to the sink as news, and
// the usage counted so far is reported however the answer ends. The pane's
// running engine turn, when there is one, stops the request it is waiting
// for. Fails with one sentence for the user ("That model name does not
// work", "Gemini sent no answer", Google's errors), or of the kind Stopped
// or MonthlyLimit.
[[nodiscard]] asio::awaitable<std::expected<void, TurnError>> gemini_key_chat(EngineState& engines,
                                                                              GeminiKeyChat chat);

// Requests per answer, tool rounds included.
inline constexpr std::size_t kGeminiMaxRequests = 60;
// History sent with a request, by the bytes of the messages' texts; the
// newest message always goes whatever its size.
inline constexpr std::size_t kGeminiHistoryBytes = 150'000;
// The longest error message quoted from a refused request, in characters.
inline constexpr std::size_t kGeminiErrorMessageChars = 250;

#ifdef QUORVANE_TEST_BUILD
// What the answer's stream reader makes of `texts`, each one `data:` text
// in turn: the news of each and whether it ends the answer, then the parts
// kept for the next request, the calls, the counts and the error, written
// out. Read in place where it can, or each text parsed whole when `whole`.
[[nodiscard]] std::string gemini_stream_reading_for_tests(const std::vector<std::string>& texts, bool whole);
#endif

}  // namespace qv
