// The reader of one exchange of a local chat turn: OpenAI-style
// chat-completion chunks from the event stream become answer text, thinking
// steps (also thinking written inline between <think> tags), tool calls put
// together from their pieces, and token counts.
#pragma once

#include "core/news.h"
#include "util/json.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// What the reader shares with the whole turn.
struct LocalTurnNews {
    NewsSink sink;
    std::string server_name;
    std::uint64_t step_counter = 0;
    bool text_shown = false;
    std::uint64_t tokens_total = 0;
    // The latest prompt token count, with the number of messages then.
    std::optional<std::pair<std::uint64_t, std::size_t>> last_prompt;
    std::size_t message_count = 0;
};

struct StreamCall {
    std::string id;
    std::string name;
    std::string arguments;
};

// One exchange; a fresh one for every request of the turn.
struct StreamExchange {
    std::string pending_bytes;
    std::string pending_content;
    bool inside_thinking = false;
    std::string answer_text;
    std::optional<std::string> open_step;
    std::vector<StreamCall> calls;
};

// Handles one value of the stream; an error text ends the turn
// ("{server} stopped: {message}").
[[nodiscard]] std::optional<std::string> take_stream_value(LocalTurnNews& turn, StreamExchange& exchange,
                                                           const json::value& value);

// Handles one `data:` text of the stream: a plain chunk of text is read in
// place, any other JSON value goes to take_stream_value, and text that is
// not JSON is skipped.
[[nodiscard]] std::optional<std::string> take_stream_text(LocalTurnNews& turn, StreamExchange& exchange,
                                                          std::string_view text);

// After the stream's end: passes on pending text (an unfinished tag as
// plain text), closes an open thinking step and drops calls without a name.
void finish_stream_exchange(LocalTurnNews& turn, StreamExchange& exchange);

// Sends one piece of thinking (opening a "think{n}" step when none is open)
// or of answer text (closing an open step; white space at the start is
// dropped until the turn's first text is shown).
void local_think_news(std::uint64_t& counter, const NewsSink& sink, bool reasoning, std::string_view piece,
                      std::optional<std::string>& open_step, bool& answered, std::string& text_so_far);

struct CtxNews {
    bool tools_on = false;
    NewsSink sink;
    bool ollama = false;
    std::string server;
};

// Tells the page that the model's context is small for tool use: sends
// {"ctx": {tokens, ollama, server}} only while tools are on and below kSmallContext.
void ctx_news(const CtxNews& context, std::uint64_t tokens);

inline constexpr std::uint64_t kSmallContext = 32'000;

}  // namespace qv
