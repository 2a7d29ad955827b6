/*
 * Turns the chunks of one streamed chat exchange into news for the page and into state the turn
 * keeps. A chunk's text enters at take_stream_text, which reads plain text chunks in place and
 * gives other JSON to take_stream_value; both roads send thinking and answer text through the same
 * helpers, so the news does not depend on the road. Step counter, token total and the mark that
 * text was shown live in LocalTurnNews and outlast an exchange, while the open step, held-back
 * text and half-built tool calls live in StreamExchange. finish_stream_exchange must run after the
 * last chunk, since text may still be held back and a step still open.
 */
#include "models/local_stream.h"

#include "agents/line_fields.h"
#include "util/json_member.h"
#include "util/text.h"

namespace qv {

namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// Joins the two lifetimes: the counter and text_shown come from the turn, so step ids go on
// counting and leading white space is dropped only before the turn's first text, while open_step
// and answer_text start anew with each exchange.
void piece_news(LocalTurnNews& turn, StreamExchange& exchange, bool reasoning, std::string_view piece) {
    local_think_news(turn.step_counter, turn.sink, reasoning, piece, exchange.open_step, turn.text_shown,
                     exchange.answer_text);
}

// The longest end of `text`, shorter than `tag`, that begins `tag`.
std::size_t tag_start_kept(std::string_view text, std::string_view tag) {
    // A whole tag is the caller's business, so the search stops one short of it. For "a<thi" and
    // "<think>" the lengths 5 and below are tried and 4 matches. `tag` must not be empty, or
    // size() - 1 would wrap around.
    for (std::size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length)
        if (text.substr(text.size() - length) == tag.substr(0, length)) return length;
    return 0;
}

// Splits content at the inline tags, which may arrive cut across chunks. After "a<thi", "a" is
// sent and "<thi" waits; "nk>b" then completes the tag, the mode flips to thinking and "b" goes
// out as thinking. Only the tag that would end the present mode is looked for, so a "<think>"
// inside thinking stays plain text.
void take_content(LocalTurnNews& turn, StreamExchange& exchange, std::string_view content) {
    exchange.pending_content.append(content);
    for (;;) {
        std::string_view tag = exchange.inside_thinking ? kCloseTag : kOpenTag;
        std::string& pending = exchange.pending_content;
        auto found = pending.find(tag);
        if (found != std::string::npos) {
            std::string before = pending.substr(0, found);
            pending.erase(0, found + tag.size());
            // Sent before the flip below, because the text ahead of a tag belongs to the mode the
            // tag ends. An empty "<think></think>" sends nothing and so opens no step.
            if (!before.empty()) piece_news(turn, exchange, exchange.inside_thinking, before);
            exchange.inside_thinking = !exchange.inside_thinking;
            continue;
        }
        // No whole tag is left, so all but a possible tag start can go out now; the kept end is at
        // most 6 characters outside thinking and 7 inside.
        std::size_t kept = tag_start_kept(pending, tag);
        std::string before = pending.substr(0, pending.size() - kept);
        pending.erase(0, pending.size() - kept);
        if (!before.empty()) piece_news(turn, exchange, exchange.inside_thinking, before);
        return;
    }
}

// Puts calls together from pieces that may span many chunks. Names and string arguments are
// appended, so "{\"a\"" followed by ":1}" becomes one JSON text, while an id replaces the earlier
// one and an empty id leaves it alone.
void take_tool_calls(StreamExchange& exchange, const json::array& calls) {
    for (const auto& element : calls) {
        if (!element.is_object()) continue;
        const auto& call = element.get_object();
        // A piece without a usable index continues the last call, or starts call 0 when there is
        // none.
        std::size_t position = exchange.calls.empty() ? 0 : exchange.calls.size() - 1;
        if (auto index = json_whole_number(call.if_contains("index"))) position = static_cast<std::size_t>(*index);
        // An index past the end leaves empty calls in the gap: index 1 on an empty list makes two.
        // Those still without a name at the end are dropped by finish_stream_exchange.
        if (exchange.calls.size() <= position) exchange.calls.resize(position + 1);
        StreamCall& target = exchange.calls[position];
        if (const auto* id = call.if_contains("id"); id && id->is_string() && !id->get_string().empty())
            target.id = std::string(id->get_string());
        const auto* function = call.if_contains("function");
        if (!function || !function->is_object()) continue;
        if (const auto* name = function->get_object().if_contains("name"); name && name->is_string())
            target.name += std::string_view(name->get_string());
        if (const auto* arguments = function->get_object().if_contains("arguments")) {
            if (arguments->is_string())
                target.arguments += std::string_view(arguments->get_string());
            else if (arguments->is_object())
                target.arguments = write_json(*arguments);
        }
    }
}

// The text pieces of a plain chunk of streamed text; each lives until this
// thread's next in-place read.
struct ChunkPieces {
    // No value means the chunk gave no text under that key, which the caller skips.
    std::optional<std::string_view> reasoning_content;
    std::optional<std::string_view> reasoning;
    std::optional<std::string_view> content;
};

// Reads in place a chunk of the plain shape local servers send for every
// piece of text: one choice whose delta holds only text, no usage counts,
// no error and no tool calls. Nothing for any other text, which then takes
// the ordinary road.
std::optional<ChunkPieces> read_text_chunk(std::string_view text) {
    // These lists decide what counts as plain: "error" is missing here and "tool_calls" from the
    // delta keys, as this reader has nowhere to put them.
    static constexpr std::string_view kTopKeys[] = {"id",     "object",  "created", "model", "system_fingerprint",
                                                    "choices", "usage"};
    static constexpr std::string_view kChoiceKeys[] = {"index", "delta", "logprobs", "finish_reason"};
    static constexpr std::string_view kDeltaKeys[] = {"role", "content", "reasoning_content", "reasoning", "refusal"};
    ondemand::document document;
    if (read_json_in_place(text).get(document)) return std::nullopt;
    ondemand::object top;
    if (document.get_object().get(top)) return std::nullopt;
    // Pieces are only collected here and no news is sent, so giving up halfway is harmless: the
    // ordinary road can read the same text from the start without sending anything twice.
    ChunkPieces pieces;
    std::uint32_t seen = 0;
    bool choices_seen = false;
    for (auto field : top) {
        std::string_view key;
        if (!known_key(field, kTopKeys, seen, key)) return std::nullopt;
        std::optional<std::string_view> ignored;
        if (key == "created") {
            std::uint64_t created = 0;
            if (field.value().get_uint64().get(created)) return std::nullopt;
        } else if (key == "usage") {
            bool null = false;
            // Real counts must reach take_stream_value, which adds them to the turn; only a null
            // usage is passed over here.
            if (field.value().is_null().get(null) || !null) return std::nullopt;
        } else if (key == "choices") {
            ondemand::array choices;
            if (field.value().get_array().get(choices)) return std::nullopt;
            std::size_t count = 0;
            for (auto element : choices) {
                ondemand::object choice;
                // A second choice sends the chunk to the ordinary road, where only the first one
                // is read.
                if (++count > 1 || element.get_object().get(choice)) return std::nullopt;
                std::uint32_t choice_keys = 0;
                for (auto choice_field : choice) {
                    if (!known_key(choice_field, kChoiceKeys, choice_keys, key))
                        return std::nullopt;
                    if (key == "index") {
                        std::uint64_t index = 0;
                        if (choice_field.value().get_uint64().get(index)) return std::nullopt;
                    } else if (key == "delta") {
                        ondemand::object delta;
                        if (choice_field.value().get_object().get(delta)) return std::nullopt;
                        std::uint32_t delta_keys = 0;
                        for (auto delta_field : delta) {
                            if (!known_key(delta_field, kDeltaKeys, delta_keys, key))
                                return std::nullopt;
                            // "role" and "refusal" land in `ignored`: their values are still read,
                            // but nothing is shown of them.
                            auto& slot = key == "content"             ? pieces.content
                                         : key == "reasoning_content" ? pieces.reasoning_content
                                         : key == "reasoning"         ? pieces.reasoning
                                                                      : ignored;
                            if (!read_string(delta_field.value(), slot, true)) return std::nullopt;
                        }
                    } else if (key == "logprobs") {
                        bool null = false;
                        if (choice_field.value().is_null().get(null) || !null) return std::nullopt;
                    } else if (!read_string(choice_field.value(), ignored, true)) {
                        return std::nullopt;
                    }
                }
            }
            // No choice, or none with a delta, gives nothing.
            if (count == 0) return std::nullopt;
            choices_seen = true;
        } else if (!read_string(field.value(), ignored, key == "system_fingerprint")) {
            return std::nullopt;
        }
    }
    // An in-place reader meets errors only as it advances, so the pieces count only once the rest
    // of the text has been checked too.
    if (!choices_seen || !json_read_to_end(document)) return std::nullopt;
    return pieces;
}

}  // namespace

std::optional<std::string> take_stream_text(LocalTurnNews& turn, StreamExchange& exchange, std::string_view text) {
    if (auto pieces = read_text_chunk(text)) {
        // Thinking goes before content, in the same key order as in take_stream_value. The views
        // are used up at once, before another in-place read can end their life.
        for (const auto& thinking : {pieces->reasoning_content, pieces->reasoning})
            if (thinking && !thinking->empty()) piece_news(turn, exchange, true, *thinking);
        if (pieces->content) take_content(turn, exchange, *pieces->content);
        return std::nullopt;
    }
    auto value = parse_json(text);
    if (!value) return std::nullopt;
    return take_stream_value(turn, exchange, *value);
}

// Values of an unexpected shape are skipped without an error; only an "error" member that is not
// null yields a text.
std::optional<std::string> take_stream_value(LocalTurnNews& turn, StreamExchange& exchange, const json::value& value) {
    if (!value.is_object()) return std::nullopt;
    const auto& object = value.get_object();
    if (const auto* error = object.if_contains("error"); error && !error->is_null()) {
        // Stands when the error is neither a string nor an object with a text "message".
        std::string message = "an error";
        if (error->is_object()) {
            if (const auto* text = error->get_object().if_contains("message"); text && text->is_string())
                message = std::string(text->get_string());
        } else if (error->is_string()) {
            message = std::string(error->get_string());
        }
        return turn.server_name + " stopped: " + message;
    }
    // Read before the choices, because a chunk with counts may carry an empty choices list, at
    // which the function returns below.
    if (const auto* usage = object.if_contains("usage"); usage && usage->is_object()) {
        const auto& counts = usage->get_object();
        // A count of zero keeps the earlier last_prompt. The message count is stored beside it, so
        // the number stays tied to the messages it was measured for.
        if (auto prompt = json_whole_number(counts.if_contains("prompt_tokens")); prompt && *prompt > 0)
            turn.last_prompt = std::pair(*prompt, turn.message_count);
        if (auto completion = json_whole_number(counts.if_contains("completion_tokens"))) {
            // The page gets the running total of the turn, not the single count: completions of
            // 120 and then 80 send 120 and 200.
            turn.tokens_total += *completion;
            turn.sink(json::object{{"tokens", turn.tokens_total}});
        }
    }
    const auto* choices = object.if_contains("choices");
    if (!choices || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
    const auto& first = choices->get_array()[0];
    if (!first.is_object()) return std::nullopt;
    const auto* delta = first.get_object().if_contains("delta");
    if (!delta || !delta->is_object()) return std::nullopt;
    const auto& parts = delta->get_object();
    for (std::string_view key : {"reasoning_content", "reasoning"}) {
        const auto* thinking = parts.if_contains(key);
        if (thinking && thinking->is_string() && !thinking->get_string().empty())
            piece_news(turn, exchange, true, thinking->get_string());
    }
    if (const auto* content = parts.if_contains("content"); content && content->is_string())
        take_content(turn, exchange, content->get_string());
    if (const auto* calls = parts.if_contains("tool_calls"); calls && calls->is_array())
        take_tool_calls(exchange, calls->get_array());
    return std::nullopt;
}

// The order matters: the held-back rest may itself open or close a thinking step, so it is sent
// before the open step is closed.
void finish_stream_exchange(LocalTurnNews& turn, StreamExchange& exchange) {
    if (!exchange.pending_content.empty()) {
        std::string rest = std::move(exchange.pending_content);
        exchange.pending_content.clear();
        piece_news(turn, exchange, exchange.inside_thinking, rest);
    }
    // Still open when the stream ended during thinking, for example without a "</think>" or any
    // answer text.
    if (exchange.open_step) {
        turn.sink(json::object{{"step", json::object{{"id", *exchange.open_step}, {"done", true}}}});
        exchange.open_step.reset();
    }
    // Removing entries shifts the later ones, so positions no longer match the stream's "index"
    // values; no further chunk may be taken into this exchange.
    std::erase_if(exchange.calls, [](const StreamCall& call) { return call.name.empty(); });
}

// Keeps at most one step open: the first thinking piece opens it, later ones add to it by its id,
// and a piece of answer text closes it. Thinking after that opens a new step with the next number.
void local_think_news(std::uint64_t& counter, const NewsSink& sink, bool reasoning, std::string_view piece,
                      std::optional<std::string>& open_step, bool& answered, std::string& text_so_far) {
    if (reasoning) {
        if (!open_step) {
            ++counter;
            open_step = "think" + std::to_string(counter);
            sink(json::object{{"status", "Thinking"},
                              {"step", json::object{{"id", *open_step}, {"kind", "think"}, {"more", piece}}}});
        } else {
            sink(json::object{{"step", json::object{{"id", *open_step}, {"more", piece}}}});
        }
        return;
    }
    // Done before the white space is trimmed, so even an answer piece that shows nothing ends the
    // thinking step.
    if (open_step) {
        sink(json::object{{"step", json::object{{"id", *open_step}, {"done", true}}}});
        open_step.reset();
    }
    // "\n\nHi" shows "Hi", and a piece of white space alone shows nothing and leaves `answered`
    // false, so the next piece is trimmed too. Once text was shown, white space passes unchanged.
    if (!answered) {
        // Models often open with line breaks that would show as an empty first line.
        std::string_view rest = piece;
        while (!rest.empty()) {
            Utf8Step step = decode_utf8(rest);
            // A length of 0 ends the loop as well; removing nothing would repeat it forever.
            if (step.length == 0 || !is_unicode_whitespace(step.code_point)) break;
            rest.remove_prefix(step.length);
        }
        piece = rest;
    }
    if (piece.empty()) return;
    // Takes the trimmed piece, so the gathered text equals what the sink was sent.
    text_so_far.append(piece);
    answered = true;
    sink(json::object{{"text", piece}});
}

void ctx_news(const CtxNews& context, std::uint64_t tokens) {
    // The limit itself is not small: 31,999 tokens send the news, 32,000 do not.
    if (!context.tools_on || tokens >= kSmallContext) return;
    context.sink(json::object{
        {"ctx", json::object{{"tokens", tokens}, {"ollama", context.ollama}, {"server", context.server}}}});
}

}  // namespace qv
