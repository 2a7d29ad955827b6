/*
 * Runs a Gemini chat with tools on the user's key, as a loop of requests that goes on until a
 * response asks for no tool. set_up fetches the tool list and prepares the history. send_round
 * then streams one response into the shared GeminiAnswer, and call_tools runs the calls it
 * collected. The model's parts and the tool answers are appended to the contents, so each request
 * carries everything before it. Stream texts are read in place by read_text_chunk when they have
 * the plain shape, and by the ordinary parser otherwise; both roads must give the same news.
 */
#include "models/gemini_key.h"

#include "agents/claude_events.h"
#include "agents/claude_turns.h"
#include "agents/line_fields.h"
#include "agents/news.h"
#include "agents/prompt_texts.h"
#include "core/api_errors.h"
#include "core/prices.h"
#include "models/company_api.h"
#include "models/gemini_tools.h"
#include "models/sse.h"
#include "models/tools_client.h"
#include "tools/catalogue.h"
#include "tools/note_tool.h"
#include "tools/prompts.h"
#include "tools/sessions.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/text.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

namespace {

using Outcome = std::expected<void, TurnError>;

constexpr std::string_view kBadModelText = kBadModelNameText;
constexpr std::string_view kBrokeText = kBrokenStreamText;
constexpr std::string_view kNoAnswerText = "Gemini sent no answer";
// Only an error status reads the body as a whole, and its message is short.
constexpr std::size_t kErrorBodyLimit = 1024 * 1024;


// Thoughts are asked for even without a level, because the chat shows them as steps. An absent
// level is left out and not sent as null.
json::value thinking_config(const std::optional<std::string>& level) {
    json::object thinking;
    if (level) thinking["thinkingLevel"] = *level;
    thinking["includeThoughts"] = true;
    return json::object{{"thinkingConfig", std::move(thinking)}};
}


// A call the model asked for, kept until the response has ended; nothing is run while the stream
// is still being read.
struct GeminiCall {
    std::string name;
    json::value args;
};

// The system text stays the same for the whole answer, while the contents are only the start of a
// history that grows with each round of tools.
struct Prepared {
    std::string system;
    json::array contents;
};

// A chunk of the plain shape Gemini streams an answer in, read in place:
// parts of text or thought, and the token counts.
struct TextChunk {
    // `text` and `thought` serve the news at once, while `value` owns its own copy of the fields
    // and can outlive the stream text it came from.
    struct Part {
        std::optional<std::string_view> text;  // lives until this thread's next in-place read
        bool thought = false;
        json::value value;  // the part as the ordinary parser reads it
    };
    std::vector<Part> parts;
    // Empty when the chunk had no usageMetadata, so that such a chunk does not reset the meter to
    // zero counts.
    std::optional<TokenCounts> usage;
};

// simdjson's get() gives an error code that is true on failure, hence the negation. A negative
// number or a fraction fails too, which sends the whole text to the ordinary parser.
bool read_count(simdjson::simdjson_result<ondemand::value> value, std::uint64_t& into) {
    return !value.get_uint64().get(into);
}

// An array of {"modality", "tokenCount"} objects.
bool read_count_details(simdjson::simdjson_result<ondemand::value> value) {
    // The values are checked and then dropped. The check is there so that an unexpected shape is
    // refused here instead of being passed over unnoticed.
    static constexpr std::string_view kKeys[] = {"modality", "tokenCount"};
    ondemand::array details;
    if (value.get_array().get(details)) return false;
    for (auto element : details) {
        ondemand::object detail;
        if (element.get_object().get(detail)) return false;
        // `seen` belongs to one object and starts at zero for each element, so the keys of one do
        // not count against the next.
        std::uint32_t seen = 0;
        for (auto field : detail) {
            std::string_view key;
            if (!known_key(field, kKeys, seen, key)) return false;
            std::uint64_t count = 0;
            std::optional<std::string_view> ignored;
            if (key == "tokenCount" ? !read_count(field.value(), count) : !read_string(field.value(), ignored))
                return false;
        }
    }
    return true;
}

bool read_usage(simdjson::simdjson_result<ondemand::value> value, TokenCounts& counts) {
    static constexpr std::string_view kKeys[] = {
        "promptTokenCount",      "candidatesTokenCount",    "totalTokenCount",    "thoughtsTokenCount",
        "cachedContentTokenCount", "toolUsePromptTokenCount", "promptTokensDetails", "candidatesTokensDetails",
        "cacheTokensDetails",    "toolUsePromptTokensDetails"};
    ondemand::object usage;
    if (value.get_object().get(usage)) return false;
    std::uint32_t seen = 0;
    // Candidates and thoughts are gathered apart because the fields may come in any order, and one
    // left out counts as zero. With 30 and 12 the output becomes 42.
    std::uint64_t candidates = 0, thoughts = 0, ignored = 0;
    for (auto field : usage) {
        std::string_view key;
        if (!known_key(field, kKeys, seen, key)) return false;
        if (key.ends_with("Details")) {
            if (!read_count_details(field.value())) return false;
            continue;
        }
        // The total and the tool prompt count are read into `ignored`: they must be whole numbers,
        // but nothing uses them.
        std::uint64_t& slot = key == "promptTokenCount"          ? counts.input
                              : key == "cachedContentTokenCount" ? counts.cached
                              : key == "candidatesTokenCount"    ? candidates
                              : key == "thoughtsTokenCount"      ? thoughts
                                                                 : ignored;
        if (!read_count(field.value(), slot)) return false;
    }
    counts.output = candidates + thoughts;
    return true;
}

bool read_part(simdjson::simdjson_result<ondemand::value> value, TextChunk::Part& part) {
    static constexpr std::string_view kKeys[] = {"text", "thought", "thoughtSignature"};
    ondemand::object fields;
    if (value.get_object().get(fields)) return false;
    // The part is built again field by field, with the thoughtSignature in it, since this copy is
    // what goes back to Gemini as history.
    json::object kept;
    std::uint32_t seen = 0;
    for (auto field : fields) {
        std::string_view key;
        if (!known_key(field, kKeys, seen, key)) return false;
        if (key == "thought") {
            if (field.value().get_bool().get(part.thought)) return false;
            kept.emplace(key, part.thought);
            continue;
        }
        std::optional<std::string_view> text;
        if (!read_string(field.value(), text)) return false;
        kept.emplace(key, *text);
        if (key == "text") part.text = text;
    }
    part.value = std::move(kept);
    return true;
}

// The plain chunk, or nothing for any other text (an error, a function
// call, safety ratings, a shape it is unsure of), which then takes the
// ordinary road.
std::optional<TextChunk> read_text_chunk(std::string_view text) {
    // Nothing is reported while the chunk is being read, so giving up at any point costs nothing:
    // take_text() then parses the same text from its start and no news is sent twice. Each unknown
    // key or unexpected type must therefore return nothing instead of being skipped.
    static constexpr std::string_view kTopKeys[] = {"candidates", "usageMetadata", "modelVersion", "responseId",
                                                    "createTime"};
    static constexpr std::string_view kCandidateKeys[] = {"content", "index", "finishReason"};
    static constexpr std::string_view kContentKeys[] = {"parts", "role"};
    ondemand::document document;
    if (read_json_in_place(text).get(document)) return std::nullopt;
    ondemand::object top;
    if (document.get_object().get(top)) return std::nullopt;
    TextChunk chunk;
    std::uint32_t seen = 0;
    for (auto field : top) {
        std::string_view key;
        if (!known_key(field, kTopKeys, seen, key)) return std::nullopt;
        std::optional<std::string_view> ignored;
        if (key == "usageMetadata") {
            // The usage is made before it is filled; if reading fails half-way, the whole chunk is
            // thrown away with it.
            if (!read_usage(field.value(), chunk.usage.emplace())) return std::nullopt;
        } else if (key == "candidates") {
            ondemand::array candidates;
            if (field.value().get_array().get(candidates)) return std::nullopt;
            std::size_t count = 0;
            for (auto element : candidates) {
                // Only the first candidate is read; the ordinary parser checks the others.
                ondemand::object candidate;
                if (++count > 1 || element.get_object().get(candidate)) return std::nullopt;
                std::uint32_t candidate_keys = 0;
                for (auto candidate_field : candidate) {
                    // `key` is the outer loop's variable and is overwritten here and again in the
                    // content loop. That works because each branch on the old key has been chosen
                    // by then; code added after these loops must not expect the old value.
                    if (!known_key(candidate_field, kCandidateKeys, candidate_keys, key))
                        return std::nullopt;
                    if (key == "index") {
                        std::uint64_t index = 0;
                        if (!read_count(candidate_field.value(), index)) return std::nullopt;
                    } else if (key == "finishReason") {
                        if (!read_string(candidate_field.value(), ignored)) return std::nullopt;
                    } else {
                        ondemand::object content;
                        if (candidate_field.value().get_object().get(content)) return std::nullopt;
                        std::uint32_t content_keys = 0;
                        for (auto content_field : content) {
                            if (!known_key(content_field, kContentKeys, content_keys, key))
                                return std::nullopt;
                            if (key == "role") {
                                if (!read_string(content_field.value(), ignored)) return std::nullopt;
                                continue;
                            }
                            ondemand::array parts;
                            if (content_field.value().get_array().get(parts)) return std::nullopt;
                            // The part is appended first and filled in place. A half-read one is
                            // never seen, since the chunk is then not returned.
                            for (auto part : parts)
                                if (!read_part(part, chunk.parts.emplace_back())) return std::nullopt;
                        }
                    }
                }
            }
        } else if (!read_string(field.value(), ignored)) {
            return std::nullopt;
        }
    }
    // simdjson's on-demand parser checks only what it has walked over, so text after the closing
    // brace would go unnoticed without this.
    if (!json_read_to_end(document)) return std::nullopt;
    return chunk;
}

// The state of one answer, and of the response being read. A response's
// body is read on the HTTP client's thread while the answer's task waits
// for the request, so the two never touch it at once.
struct GeminiAnswer {
    // The sink is copied for this object and then moved into the meter. Members are set up in the
    // order they are declared, so `sink` must stay declared before `meter`, or it would be copied
    // from an already moved value.
    GeminiAnswer(std::string model, NewsSink sink_) :
        sink(sink_), meter(std::move(model), std::move(sink_), "gemini") {}

    NewsSink sink;
    UsageMeter meter;
    // Not reset between requests, so the step ids stay unique over the whole answer: "think1",
    // "think2" and so on.
    unsigned think_count = 0;
    // The id of the thinking step still shown as running; empty when there is none.
    std::optional<std::string> open_step;
    bool answered = false;  // a text part came in any response

    // Holds the end of one piece of the body until the next piece completes it.
    std::string sse_buffer;
    json::array kept_parts;  // the response's parts but its thoughts
    // Only handle() fills this; a text with a function call is refused by the in-place reader.
    std::vector<GeminiCall> calls;
    TokenCounts base;  // the meter's counts when the response began
    std::optional<std::string> stream_error;
    long status = 0;   // once the response's head is in
    std::string body;  // an error's body, its first kErrorBodyLimit bytes
    bool broken = false;

    // Called before each request, a retry included. It clears what belongs to one response, while
    // the meter, think_count and `answered` go on through the whole answer.
    void begin_response() {
        // The usage Gemini reports covers one response, so the sums of the earlier ones are set
        // aside here for usage_news() to add to.
        base = TokenCounts{meter.input, meter.cached, meter.output};
        sse_buffer.clear();
        kept_parts.clear();
        calls.clear();
        open_step.reset();
        stream_error.reset();
        status = 0;
        body.clear();
        broken = false;
    }

    // False while the status is still 0, that is, before the head has come.
    bool streaming() const { return status >= 200 && status <= 299; }

    // One piece of the body; false ends the response. Only a success is a
    // stream; an error's body is kept to be read whole.
    bool take(std::string_view piece) {
        if (!streaming()) {
            // Pieces beyond the limit are dropped but the request goes on, so the status is still
            // returned in the ordinary way.
            if (body.size() < kErrorBodyLimit) body.append(piece.substr(0, kErrorBodyLimit - body.size()));
            return true;
        }
        // Remembers whether take_text() ended the answer, so that the request is stopped even when
        // splitting the stream into texts went well.
        bool going = true;
        auto read = sse_data_texts(sse_buffer, piece, [&](std::string_view text) { return going = take_text(text); });
        if (!read) {
            broken = true;
            return false;
        }
        return going;
    }

    // One `data:` text; false when it ends the answer. A plain chunk of text
    // is read in place, any other JSON value is handled whole.
    bool take_text(std::string_view text) {
        if (auto chunk = read_text_chunk(text)) {
            take_chunk(*chunk);
            return true;
        }
        // Text that is not JSON is passed over; only an error object makes handle() return false.
        auto value = parse_json(text);
        return !value || handle(*value);
    }

    // What handle() does with a plain chunk's parts and counts.
    void take_chunk(const TextChunk& chunk) {
        for (const auto& part : chunk.parts) {
            // A thought adds to the open step and is not put into kept_parts, so it does not go
            // back to Gemini with the history.
            if (part.thought) {
                thought_news(std::string(part.text.value_or(std::string_view())));
                continue;
            }
            // The first part that is not a thought ends the thinking step, and this has to come
            // before the text so that the step is shown as done first.
            close_step();
            if (part.text && !part.text->empty()) {
                answered = true;
                tell(json::object{{"text", *part.text}});
            }
            // A part with empty text is kept too, as it may still carry a signature that belongs
            // in the history.
            kept_parts.push_back(part.value);
        }
        if (chunk.usage) usage_news(*chunk.usage);
    }

    void close_step() {
        if (!open_step) return;
        tell(json::object{{"step", json::object{{"id", *open_step}, {"done", true}}}});
        open_step.reset();
    }

    // An empty sink is allowed; the news is then dropped.
    void tell(json::value value) const {
        if (sink) sink(std::move(value));
    }

    // False when the value ends the answer.
    bool handle(const json::value& value) {
        // A JSON value that is not an object has nothing to read and does not end the stream.
        const auto* object = value.if_object();
        if (!object) return true;
        // The error is looked at first, so candidates or usage in the same object are not read.
        // Without a code the lookup text begins with "null", and without a message it uses "Gemini
        // stopped".
        if (const auto* error = object->if_contains("error"); error && error->is_object()) {
            const auto& fields = error->get_object();
            const auto* given = fields.if_contains("message");
            const std::string message =
                given && given->is_string() ? std::string(given->get_string()) : std::string("Gemini stopped");
            const auto* code = fields.if_contains("code");
            const std::string code_text = code ? write_json(*code) : std::string("null");
            auto known = api_error_text("gemini", code_text + " " + message);
            stream_error = known ? std::move(*known) : "Gemini stopped: " + message;
            return false;
        }
        if (const auto* candidates = object->if_contains("candidates");
            candidates && candidates->is_array() && !candidates->get_array().empty())
            parts_of(candidates->get_array().front());
        if (const auto* usage = object->if_contains("usageMetadata"); usage && usage->is_object()) {
            // A count that is missing or is not a whole number is taken as 0.
            auto count = [usage](std::string_view key) { return json_whole_number(json_member(*usage, key)).value_or(0); };
            usage_news(TokenCounts{count("promptTokenCount"), count("cachedContentTokenCount"),
                                   count("candidatesTokenCount") + count("thoughtsTokenCount")});
        }
        return true;
    }

    // Each report replaces the one before it in the same response, and only the base is added. If
    // earlier requests used 100 input tokens and this response reports 150 twice, the meter shows
    // 250 both times, not 400.
    void usage_news(const TokenCounts& counts) {
        meter.input = base.input + counts.input;
        meter.cached = base.cached + counts.cached;
        meter.output = base.output + counts.output;
        meter.cost.reset();
        tell(json::object{{"tokens", meter.output}});
    }

    // The first thought opens a step and sets the status; those that follow add their text to the
    // same id until close_step() is called. The next thought after that opens a new step.
    void thought_news(std::string text) {
        if (!open_step) {
            open_step = "think" + std::to_string(++think_count);
            tell(json::object{{"status", "Thinking"},
                              {"step", json::object{{"id", *open_step}, {"kind", "think"}, {"more", std::move(text)}}}});
        } else {
            tell(json::object{{"step", json::object{{"id", *open_step}, {"more", std::move(text)}}}});
        }
    }

    void parts_of(const json::value& candidate) {
        const json::array* parts = json_array(json_member(candidate, "content"), "parts");
        if (!parts) return;
        for (const auto& part : *parts) {
            const auto* piece = part.if_object();
            if (json_true(part, "thought")) {
                // Only an object can have a "thought" member, so `piece` is not null here.
                thought_news(std::string(json_text_or_empty(*piece, "text")));
                continue;
            }
            close_step();
            if (piece) {
                if (std::string text(json_text_or_empty(*piece, "text")); !text.empty()) {
                    answered = true;
                    tell(json::object{{"text", std::move(text)}});
                }
                if (const auto* call = piece->if_contains("functionCall"); call && call->is_object()) {
                    const auto& call_fields = call->get_object();
                    // A call without a name is stored with an empty one; gemini_key_chat removes
                    // it before it decides whether there are calls to run.
                    calls.push_back(GeminiCall{std::string(json_text_or_empty(call_fields, "name")),
                                               json_copy(call_fields, "args")});
                }
            }
            // The whole part is kept, a function call included, because the tool's answer in the
            // next request has to follow the call it belongs to.
            kept_parts.push_back(part);
        }
    }
};

// Gives a copy taken under the lock, so the caller can use it after the entry is gone. Without a
// turn for the pane it is a new token that no other code holds, so nothing cancels that answer.
CancelToken turn_token(EngineState& engines, std::string_view pane) {
    std::lock_guard guard(engines.turns_lock);
    if (auto found = engines.turns.find(pane); found != engines.turns.end()) return found->second;
    return CancelToken();
}

// Does file reading, so set_up runs it as blocking work. The system text is joined in a fixed
// order: the tools prompt for the folder, the saved rules, then the pane's notes.
std::expected<Prepared, std::string> prepare(FilesState& files, const GeminiKeyChat& chat) {
    Prepared prepared;
    prepared.system = tools_system_prompt(chat.folder, folder_commands(files, chat.folder));
    if (auto rules = files.saved_rules_prompt.get()) prepared.system += (*rules)(std::optional<std::string>(chat.folder));
    prepared.system += project_notes_prompt(files, chat.pane);

    for (const auto& message : from_first_user(newest_messages(chat.messages, kGeminiHistoryBytes))) {
        // Each message is rendered on its own, as a span of one, so that it keeps its role and its
        // pictures as a separate entry in the contents.
        HandOver one = chat_so_far_prompt(std::span<const Message>(&message, 1));
        json::array parts;
        for (const auto& [path, media_type] : one.pictures) {
            auto data = read_chat_picture(path);
            // One unreadable picture fails the whole answer before anything has been sent to
            // Gemini.
            if (!data) return std::unexpected(std::move(data.error()));
            parts.push_back(json::object{
                {"inlineData", json::object{{"mimeType", media_type}, {"data", std::move(*data)}}}});
        }
        parts.push_back(json::object{{"text", std::move(one.text)}});
        // Any role other than "user" is sent as "model".
        prepared.contents.push_back(
            json::object{{"role", message.role == "user" ? "user" : "model"}, {"parts", std::move(parts)}});
    }
    return prepared;
}

// The status of the answer to one request, its body read into `answer`.
asio::awaitable<std::expected<long, TurnError>> send_request(Runtime& runtime, const std::string& url,
                                                               const std::string& key, std::string body,
                                                               const CancelToken& stop, GeminiAnswer& answer) {
    // Has to come before the callbacks are set to work, since it clears the status and body that a
    // refused try may have left behind.
    answer.begin_response();
    HttpRequest request{.method = "POST", .url = url, .body = std::move(body)};
    api_auth_headers(request, "gemini", key);
    request.headers.push_back({"Content-Type", "application/json"});
    // The status is stored as soon as the head arrives, because take() needs it to tell a stream
    // from an error body.
    request.on_head = [&answer](long status) { answer.status = status; };
    request.on_body = [&answer](std::string_view piece) { return answer.take(piece); };
    request.cancel = stop;
    auto sent = co_await send_http(runtime, std::move(request));
    if (!sent) {
        // There is no default case, so a compiler that warns about unhandled enum values will
        // point here when a kind of failure is added.
        switch (sent.error().kind) {
        case HttpFailure::NoClient: co_return std::unexpected(std::move(sent.error().detail));
        case HttpFailure::Cancelled: co_return std::unexpected(turn_stopped());
        case HttpFailure::TimedOut:
        case HttpFailure::Refused:
        case HttpFailure::NoConnection:
        case HttpFailure::Failed:
        case HttpFailure::TooLarge: break;
        }
        // An error status with a cut body is still that error.
        if (answer.status != 0 && !answer.streaming()) co_return answer.status;
        // The status tells how far the request got: still 0 means no head ever came, so the server
        // was not reached; a success status means the stream broke off.
        co_return std::unexpected(std::string(answer.status != 0 ? kBrokeText : kUnreachableText));
    }
    co_return sent->status;
}

// A known sentence for the status and message comes first. Otherwise the company's own message is
// shown, cut to kGeminiErrorMessageChars; a body that cannot be read leaves it empty beside the
// status code.
std::string refused_text(long status, const std::string& body) {
    std::string message;
    if (auto parsed = parse_json(body))
        if (const auto* object = parsed->if_object())
            if (const auto* error = object->if_contains("error"); error && error->is_object())
                message = json_text_or_empty(error->get_object(), "message");
    const std::string code = std::to_string(status);
    if (auto known = api_error_text("gemini", code + " " + message)) return std::move(*known);
    return key_call_failed_text(code, first_chars(message, kGeminiErrorMessageChars));
}

// What every request of an answer sends: the tools the model may call,
// the system text and the history so far.
struct GeminiSetup {
    std::string tool_url;
    json::array declarations;
    Prepared prepared;
};

asio::awaitable<std::expected<GeminiSetup, std::string>> set_up(FilesState& files, const GeminiKeyChat& chat) {
    GeminiSetup setup{.tool_url = tool_url_for_pane(files, chat.pane, chat.folder, "local")};
    std::string list_method = "tools/list";
    json::value no_params = json::object();
    // The tool list is fetched before the history is prepared, so if the endpoint fails, no
    // pictures are read for nothing.
    auto listed = co_await file_tools_call(setup.tool_url, std::move(list_method), std::move(no_params));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    // A reply without a "tools" array leaves the declarations empty, and send_round then sends no
    // tools at all.
    if (const auto* object = listed->if_object())
        if (const auto* tools = object->if_contains("tools"); tools && tools->is_array())
            setup.declarations = gemini_functions(tools->get_array());

    // The lambda refers to `files` and `chat`, which stay alive because this coroutine and its
    // caller wait for it.
    auto prepared = co_await files.runtime.run_blocking([&] { return prepare(files, chat); });
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    setup.prepared = std::move(*prepared);
    co_return setup;
}

// One request with the history so far, read into `answer`. The first
// request of an answer goes again without a thinking level when the model
// refuses it, and the level stays off for the rest of the answer.
asio::awaitable<Outcome> send_round(Runtime& runtime, const GeminiKeyChat& chat, const GeminiSetup& setup,
                                    const json::array& contents, bool first, std::optional<std::string>& level,
                                    const CancelToken& stop, GeminiAnswer& answer) {
    // The model name goes into the address unescaped; gemini_key_chat has checked its characters
    // before the first round.
    const std::string url =
        gemini_api_base() + "/v1beta/models/" + chat.pick.model + ":streamGenerateContent?alt=sse";
    json::object body;
    body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", setup.prepared.system}}}}};
    // Copied, not moved, since the caller goes on appending to the same history.
    body["contents"] = contents;
    if (!setup.declarations.empty())
        body["tools"] = json::array{json::object{{"functionDeclarations", setup.declarations}}};
    body["generationConfig"] = thinking_config(level);

    std::string first_body = write_json(body);
    auto status = co_await send_request(runtime, url, chat.key, std::move(first_body), stop, answer);
    // Only the first request is tried again. By a later round the model has already taken one
    // request, so a 400 there is reported as it is.
    if (status && *status == 400 && first) {
        // A model that takes no thinking level refuses the whole request.
        level.reset();
        // Replaces the whole generationConfig for this try. `level` is the caller's variable, so
        // resetting it above also reaches the later rounds.
        body["generationConfig"] = json::object();
        std::string retry_body = write_json(body);
        status = co_await send_request(runtime, url, chat.key, std::move(retry_body), stop, answer);
    }
    if (!status) co_return std::unexpected(std::move(status.error()));
    // The order of these checks matters: answer.body is filled only for an error status, and a
    // message from Gemini itself says more than the general sentence about a broken connection.
    if (*status < 200 || *status > 299) co_return std::unexpected(refused_text(*status, answer.body));
    if (answer.stream_error) co_return std::unexpected(std::move(*answer.stream_error));
    if (answer.broken) co_return std::unexpected(std::string(kBrokeText));
    co_return Outcome();
}

// Runs the calls of one response through the tool endpoint, shown as tool
// news, and gives their answers as the next request's user parts.
asio::awaitable<json::array> call_tools(const std::string& tool_url, std::size_t round,
                                        const std::vector<GeminiCall>& calls, const GeminiAnswer& answer) {
    json::array responses;
    // The calls run one after another, and their answers keep the order in which the model asked
    // for them.
    for (std::size_t call_index = 0; call_index < calls.size(); ++call_index) {
        const GeminiCall& call = calls[call_index];
        // The round is part of the id so that calls of different responses do not share one: the
        // second call of the first response is "g0-1".
        const std::string id = "g" + std::to_string(round) + "-" + std::to_string(call_index);
        // Told twice under the same id, here without a result before the tool runs and below with
        // it.
        for (auto& news : gemini_history(id, call.name, call.args, std::nullopt)) answer.tell(std::move(news));
        std::string args_text = write_json(call.args);
        auto calling = local_tool_answer(tool_url, call.name, std::move(args_text));
        LocalToolAnswer called = co_await std::move(calling);
        GeminiToolResult result{called.text, called.failed};
        for (auto& news : gemini_history(id, call.name, call.args, result)) answer.tell(std::move(news));
        json::object response;
        // A failed tool does not end the answer; its text goes to the model under "error", so the
        // model can react to it. The text is moved only now, after the news above has used it.
        response[called.failed ? "error" : "result"] = std::move(called.text);
        responses.push_back(json::object{
            {"functionResponse", json::object{{"name", call.name}, {"response", std::move(response)}}}});
    }
    co_return responses;
}

}  // namespace

// Fails with a sentence for the user when set-up, a request, the budget or the limit of rounds
// stops it; text already sent stays with the sink. The state that lasts over the rounds is the
// growing contents, the level and the GeminiAnswer.
asio::awaitable<std::expected<void, TurnError>> gemini_key_chat(EngineState& engines, GeminiKeyChat chat) {
    FilesState& files = *engines.files;
    Runtime& runtime = files.runtime;
    // The empty name is tested separately, because the character check passes it.
    if (chat.pick.model.empty() || !api_model_name_works(chat.pick.model)) co_return std::unexpected(std::string(kBadModelText));

    auto setting_up = set_up(files, chat);
    auto setup = co_await std::move(setting_up);
    if (!setup) co_return std::unexpected(std::move(setup.error()));
    // Taken out of the setup to be extended here; from now on the rounds use only the system text,
    // the tool address and the declarations from it.
    json::array contents = std::move(setup->prepared.contents);

    // Looked up once, so each request of this answer listens to the same token even if the pane's
    // entry changes meanwhile.
    const CancelToken stop = turn_token(engines, chat.pane);
    GeminiAnswer answer(chat.pick.model, chat.sink);
    std::optional<std::string> level = chat.pick.level;

    for (std::size_t index = 0; index < kGeminiMaxRequests; ++index) {
        auto sending = send_round(runtime, chat, *setup, contents, index == 0, level, stop, answer);
        if (auto sent = co_await std::move(sending); !sent) co_return sent;

        // A response may end on a thought, with no later part to close its step.
        answer.close_step();
        // A call without a name cannot be run. If no others are left, the response counts as one
        // without calls and ends the answer.
        std::erase_if(answer.calls, [](const GeminiCall& call) { return call.name.empty(); });
        if (answer.calls.empty()) {
            // Output tokens without any text, such as thoughts alone, still count as an answer;
            // the error is only for a response chain that gave neither.
            if (answer.answered || answer.meter.output > 0) co_return Outcome();
            co_return std::unexpected(std::string(kNoAnswerText));
        }

        // The meter holds the sums of all the requests so far, so this prices the whole answer and
        // not the last round. It comes after the return above, so a finished answer is not turned
        // into an error, and before the tools run. Reaching the budget exactly also stops it, and
        // a model without a known price is not checked.
        const TokenCounts spent{answer.meter.input, answer.meter.cached, answer.meter.output};
        if (auto price = price_turn("gemini", chat.pick.model, spent); price && price->usd >= chat.budget)
            co_return std::unexpected(monthly_limit_reached());

        // The model's own parts must go in before the tool answers, as Gemini expects a function
        // response right after the turn that made the call.
        contents.push_back(json::object{{"role", "model"}, {"parts", std::move(answer.kept_parts)}});
        // Moved into this frame, so the list call_tools refers to does not depend on what happens
        // to the answer's own vector.
        std::vector<GeminiCall> calls = std::move(answer.calls);
        auto calling = call_tools(setup->tool_url, index, calls, answer);
        json::array responses = co_await std::move(calling);
        contents.push_back(json::object{{"role", "user"}, {"parts", std::move(responses)}});
        answer.tell(json::object{{"status", "Working"}});
    }
    // Reached only when each of the allowed requests ended in tool calls, and the calls of the
    // last one have been run too.
    co_return std::unexpected("Gemini used tools " + std::to_string(kGeminiMaxRequests) +
                              " times without finishing, so Quorvane stopped it");
}

#ifdef QUORVANE_TEST_BUILD
// Puts the same stream texts through one of the two roads: take_text() when `whole` is false, the
// ordinary parser and handle() when it is true. The output lists the news after each text and then
// the kept parts, calls and counts, so a test can compare both as plain strings.
std::string gemini_stream_reading_for_tests(const std::vector<std::string>& texts, bool whole) {
    std::vector<json::value> news;
    std::string out;
    {
        // `news` is declared outside this block because the sink refers to it, and the answer with
        // its meter must be gone before the last news is written out below.
        GeminiAnswer answer("gemini-2.5-flash", [&news](json::value value) { news.push_back(std::move(value)); });
        answer.begin_response();
        answer.status = 200;
        for (const auto& text : texts) {
            bool going = true;
            if (!whole) {
                going = answer.take_text(text);
            } else if (auto value = parse_json(text)) {
                going = answer.handle(*value);
            }
            for (const auto& value : news) out += write_json(value) + "\n";
            news.clear();
            out += going ? "goes on\n" : "ends\n";
        }
        out += "kept " + write_json(answer.kept_parts) + "\n";
        for (const auto& call : answer.calls) out += "call " + call.name + " " + write_json(call.args) + "\n";
        out += "counts " + std::to_string(answer.meter.input) + " " + std::to_string(answer.meter.cached) + " " +
               std::to_string(answer.meter.output) + (answer.answered ? " answered" : "") + " step " +
               answer.open_step.value_or("-") + " error " + answer.stream_error.value_or("-") + "\n";
        answer.meter.clear();
    }
    for (const auto& value : news) out += write_json(value) + "\n";
    return out;
}
#endif

}  // namespace qv
