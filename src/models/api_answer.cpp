/*
 * Asks OpenAI or Google directly for one chat answer and turns the streamed reply into text news
 * and token counts. answer_on_api registers a cancel token for the pane and races answer_stream
 * against it. answer_stream builds the request off the coroutine, sends it, and lets a fresh
 * StreamReader take the head and the body pieces as they arrive. The reader's flags and kept body
 * are looked at only after send_http has returned, and they decide which sentence the user sees.
 * stream_api_answer wraps the same run as a final record.
 */
#include "models/api_answer.h"

#include "agents/claude_turns.h"
#include "agents/codex_events.h"
#include "agents/news.h"
#include "core/api_errors.h"
#include "models/company_api.h"
#include "models/openai_delta.h"
#include "models/sse.h"
#include "tools/files_state.h"
#include "tools/note_tool.h"
#include "util/cancel.h"
#include "util/http_client.h"
#include "util/json_member.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <initializer_list>
#include <optional>

namespace qv {

namespace {

namespace asio = boost::asio;

// Of a body, only this much is kept for the error message of a refusal;
// a longer one is no error object the companies send.
constexpr std::size_t kKeptBodyBytes = 1024 * 1024;


// One response's body as it streams in, on the HTTP client's thread; the
// answer's coroutine looks at it only after the request has ended.
class StreamReader {
public:
    // Keeps only a view of the kind and a reference to the sink, so both must outlive the reader;
    // answer_stream takes them from the ApiAnswer it was given.
    StreamReader(std::string_view kind, const std::string& model, const NewsSink& sink, CancelToken token) :
        meter(model, sink, std::string(kind)), m_kind(kind), m_sink(sink), m_token(std::move(token)) {}

    // Must run before the first piece of the body, since take() chooses between stream and error
    // message by `accepted`.
    void head(long status) {
        arrived = true;
        accepted = status >= 200 && status <= 299;
    }

    // Returning false ends the request, which happens on a cancelled token or an unreadable
    // stream.
    bool take(std::string_view piece) {
        if (m_token.is_cancelled()) return false;
        arrived = true;
        // A refusal's body is only its error message, never a stream.
        if (!accepted) {
            // The cut is made inside the piece: with 1048570 bytes held, a 10-byte piece adds only
            // 6. Later pieces are dropped, but the request still runs to its end.
            if (body.size() < kKeptBodyBytes) body.append(piece.substr(0, kKeptBodyBytes - body.size()));
            return true;
        }
        auto read = sse_data_texts(m_pending, piece, [this](std::string_view text) {
            // Plain text deltas take a short road without a full parse. An empty delta counts as
            // handled but sends no news; all other events go on to openai_value().
            if (m_kind == "codex") {
                if (auto delta = openai_text_delta(text)) {
                    if (!delta->empty()) m_sink(json::object{{"text", *delta}});
                    return true;
                }
            }
            // Text that is not JSON is passed over and the stream goes on.
            if (auto value = parse_json(text)) m_kind == "codex" ? openai_value(*value) : gemini_value(*value);
            return true;
        });
        if (!read) {
            broken = true;
            return false;
        }
        return true;
    }

    bool arrived = false;   // the response head came
    bool accepted = false;  // with a status from 200 to 299
    bool broken = false;    // a line too long to be a stream's
    std::string body;
    // An error told inside a stream whose status was a success, so the status alone does not show
    // the failure.
    std::optional<std::string> stream_error;
    UsageMeter meter;

private:
    // Handles the events the short road did not take: the usage, the failures, and text deltas in
    // a shape openai_text_delta() did not recognize.
    void openai_value(const json::value& value) {
        const auto type = json_optional_text(value, "type");
        if (type == "response.output_text.delta") text_delta_news(m_sink, json_member(value, "delta"));
        if (const auto* usage = json_member(value, {"response", "usage"}); usage && usage->is_object()) {
            // The counts are set, not added, so a later usage object replaces an earlier one. The
            // cost is dropped because it would belong to the old counts.
            meter.input = json_count(*usage, "input_tokens");
            meter.cached = json_count(json_member(*usage, "input_tokens_details"), "cached_tokens");
            meter.output = json_count(*usage, "output_tokens");
            meter.cost.reset();
        }
        if (type == "response.failed" || type == "error") {
            // The message nested under response.error comes first, then one at the top of the
            // event, then a fixed sentence, so a failure is never left without text.
            auto message = json_optional_text(json_member(value, {"response", "error"}), "message");
            if (!message) message = json_optional_text(value, "message");
            stream_error = message.value_or(std::string(kChatGptStoppedText));
        }
    }

    void gemini_value(const json::value& value) {
        const json::array* candidates = json_array(value, "candidates");
        if (candidates && !candidates->empty())
            if (const json::array* parts = json_array(json_member(candidates->front(), "content"), "parts"))
                for (const auto& part : *parts) {
                    // Thoughts are not shown in this kind of chat, though their tokens are counted
                    // below.
                    if (json_true(part, "thought")) continue;
                    text_delta_news(m_sink, json_member(part, "text"));
                }
        if (const auto* usage = json_member(value, "usageMetadata"); usage && usage->is_object()) {
            meter.input = json_count(*usage, "promptTokenCount");
            meter.cached = json_count(*usage, "cachedContentTokenCount");
            // Thinking is counted as output: 120 candidate tokens and 80 thought tokens give 200.
            meter.output = json_count(*usage, "candidatesTokenCount") + json_count(*usage, "thoughtsTokenCount");
            meter.cost.reset();
        }
    }

    std::string_view m_kind;
    const NewsSink& m_sink;
    CancelToken m_token;
    std::string m_pending;
};

// The status and message are looked up together, as in "429 some message", so that either can
// match a known sentence. A body that is not JSON leaves the message empty, and the status still
// reaches the user.
std::string refusal_text(std::string_view kind, long status, const std::string& body) {
    std::string message;
    if (auto parsed = parse_json(body))
        if (auto text = json_optional_text(json_member(*parsed, "error"), "message")) message = std::move(*text);
    const std::string number = std::to_string(status);
    if (auto known = api_error_text(kind, number + " " + message)) return std::move(*known);
    return key_call_failed_text(number, first_chars(message, kRefusalMessageChars));
}

asio::awaitable<std::expected<void, TurnError>> answer_stream(const ApiAnswer& answer, const CancelToken& token) {
    Runtime& runtime = answer.app->files_state->runtime;
    FilesState& files = *answer.app->files_state;
    const Pick& pick = answer.pick;
    const ApiTarget target{.kind = pick.kind, .model = pick.model, .effort = pick.level};
    const std::vector<Message>& messages = answer.messages;
    // Building the request reads pictures from disk, so it runs as blocking work. The lambda's
    // references stay good because this coroutine waits for it.
    auto request = co_await runtime.run_blocking([&] {
        std::string extra;
        // There is no folder in this chat, so the rules are asked for without one.
        if (auto rules = files.saved_rules_prompt.get()) extra = (*rules)(std::nullopt);
        extra += project_notes_prompt(files, answer.pane);
        return api_request(target, messages, extra);
    });
    if (!request) co_return std::unexpected(std::move(request.error()));

    // Runs at most twice. Each pass has its own reader, so the error body of a refused first try
    // cannot mix with the second response.
    for (bool retried = false;; retried = true) {
        StreamReader reader(pick.kind, pick.model, answer.sink, token);
        HttpRequest http = api_http_request(pick.kind, answer.key, *request);
        http.cancel = token;
        http.on_head = [&reader](long status) { reader.head(status); };
        http.on_body = [&reader](std::string_view piece) { return reader.take(piece); };
        auto response = co_await send_http(runtime, std::move(http));
        if (!response) {
            if (response.error().kind == HttpFailure::Cancelled) co_return std::unexpected(turn_stopped());
            if (response.error().kind == HttpFailure::NoClient) co_return std::unexpected(response.error().detail);
            // Without a head or a piece of the body the server counts as unreachable; after that,
            // the same failure is a break in the middle of the answer.
            if (!reader.arrived) co_return std::unexpected(std::string(kUnreachableText));
            co_return std::unexpected(std::string(kBrokenStreamText));
        }
        if (token.is_cancelled()) co_return std::unexpected(turn_stopped());
        const long status = response->status;
        if (status < 200 || status > 299) {
            reader.meter.clear();
            // Only a Google request with a thinking level has generationConfig, so erase() returns
            // 0 for the others and their 400 is reported at once. `retried` is tested first, so
            // the body is changed only on the first pass.
            if (status == 400 && !retried && request->body.erase("generationConfig") > 0) continue;
            co_return std::unexpected(refusal_text(pick.kind, status, reader.body));
        }
        if (reader.broken) co_return std::unexpected(std::string(kBrokenStreamText));
        if (reader.stream_error) co_return std::unexpected(std::move(*reader.stream_error));
        co_return std::expected<void, TurnError>();
    }
}

}  // namespace

void text_delta_news(const NewsSink& sink, const json::value* value) {
    if (!value || !value->is_string() || value->get_string().empty()) return;
    sink(json::object{{"text", value->get_string()}});
}

asio::awaitable<std::expected<void, TurnError>> answer_on_api(ApiAnswer answer) {
    App& app = *answer.app;
    const CancelToken token;
    answer.sink(json::object{{"paid", true}});
    {
        // An older answer's token in the same pane is replaced here, which is why the guard below
        // compares tokens before it erases.
        std::lock_guard guard(app.answers_lock);
        app.answers.insert_or_assign(answer.pane, token);
    }
    ScopeGuard leave([&] {
        std::lock_guard guard(app.answers_lock);
        // A newer answer in the pane owns the entry now.
        if (auto found = app.answers.find(answer.pane); found != app.answers.end() && found->second == token)
            app.answers.erase(found);
    });
    auto work = answer_stream(answer, token);
    auto outcome = co_await race_cancel(token, std::move(work));
    // An empty outer result means the cancel won the race; otherwise the inner result is the
    // answer's own success or error.
    if (!outcome) co_return std::unexpected(turn_stopped());
    co_return std::move(*outcome);
}

asio::awaitable<json::object> stream_api_answer(ApiAnswer answer) {
    auto answering = answer_on_api(std::move(answer));
    auto outcome = co_await std::move(answering);
    if (!outcome) co_return json::object{{"error", std::move(outcome.error().text)}};
    co_return json::object{};
}

}  // namespace qv
