/*
 * Runs one chat turn against a model server from the user's list, through an HTTP interface that
 * streams its answer as server-sent events. LocalTurn first finds the server, key, tools and load
 * state, then builds the message list, then repeats exchanges: send everything, read the stream,
 * run the tool calls asked for, append their answers. Within an exchange, the HTTP callbacks and a
 * one-second ticker put events on a queue that a single reader handles in order. The message list,
 * the repeat list and the learned context size live as long as the turn; which models refused
 * tools is shared by all turns of the program.
 */
#include "models/local_chat.h"

#include "agents/engine_state.h"
#include "agents/engine_turn.h"
#include "agents/prompt_texts.h"
#include "util/http_client.h"
#include "models/local_servers.h"
#include "models/local_stream.h"
#include "models/sse.h"
#include "models/tools_client.h"
#include "tools/catalogue.h"
#include "tools/files_state.h"
#include "tools/prompts.h"
#include "tools/sessions.h"
#include "util/async_queue.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <mutex>
#include <set>
#include <variant>

namespace qv {

namespace {

using Outcome = std::expected<void, std::string>;

// An error body longer than this is cut: only its start is ever shown.
constexpr std::size_t kErrorBodyKept = 64 * 1024;
constexpr std::string_view kOnlyChatsText = "This model can only chat";
constexpr std::string_view kLoadingModelText = "Loading the model";
// A local model may think for a very long time before its first word; the
// turn is stopped by the user, not by a clock.
constexpr std::chrono::milliseconds kLocalAnswerTimeLimit = std::chrono::hours(24);

// Models that refused the tools during this run; they are offered none
// again until the program starts anew.
std::mutex s_chat_only_lock;
// Holds the whole picked text, server id included, so the same model name on another server is
// judged separately. The transparent comparison lets a string_view be looked up without building a
// string.
std::set<std::string, std::less<>> s_chat_only;

bool chat_only(std::string_view model_text) {
    std::lock_guard guard(s_chat_only_lock);
    return s_chat_only.contains(model_text);
}

void mark_chat_only(const std::string& model_text) {
    std::lock_guard guard(s_chat_only_lock);
    s_chat_only.insert(model_text);
}

json::value note(std::string_view text) { return json::object{{"note", text}}; }
json::value status(std::string_view text) { return json::object{{"status", text}}; }

// Two calls with the same arguments must give the same key even when the model spaces its JSON
// differently: {"path": "a"} and {"path":"a"} are both parsed and written out alike. Text that
// does not parse is compared trimmed but otherwise as it stands.
std::string arguments_key(std::string_view arguments) {
    if (auto parsed = parse_json(arguments)) return write_json(*parsed);
    return std::string(trim_unicode_whitespace(arguments));
}

// Successful answers of these tools are remembered for the turn, until a change succeeds.
bool is_reading_tool(std::string_view name) {
    return name == "read_file" || name == "list_files" || name == "search_files";
}
// A success of one of these makes the remembered reading answers out of date.
bool is_change_tool(std::string_view name) {
    return name == "edit_file" || name == "write_file" || name == "delete_file";
}

// A call that was already answered in this turn. The name and the normalised arguments together
// identify it; the answer is kept without the sentences added for the model afterwards.
struct RepeatEntry {
    std::string name;
    std::string key;
    std::string answer;
};

// What one request gave.
struct Sent {
    std::optional<HttpError> failure;  // no answer at all, or a broken stream
    long status = 0;
    std::string error_body;            // the start of a body, kept for a status outside 2xx
    std::optional<std::string> ended;  // the stream's own error, which ends the turn
};

// What the request and the ticker tell the reader. The kind decides which field counts: status for
// Head, piece for Piece, result for Done, none for Tick. Within result, the outer optional is
// filled just for Done, and the inner expected tells whether an HTTP answer came at all.
struct RequestEvent {
    enum class Kind { Tick, Head, Piece, Done } kind = Kind::Tick;
    long status = 0;
    std::string piece;
    std::optional<std::expected<HttpResponse, HttpError>> result;
};
using EventQueue = AsyncQueue<RequestEvent>;

// Serves a single run. Its coroutines use the members across waits, so the object must stay in
// place until run has finished.
class LocalTurn {
public:
    // The runtime is reached through m_input, not the moved-from parameter, so m_input has to stay
    // declared before m_runtime.
    explicit LocalTurn(LocalChatTurn input) : m_input(std::move(input)), m_runtime(m_input.files->runtime) {}

    // Setup has to come before the system message, which names the folder commands found there.
    // After that each exchange either ends the turn or leaves tool answers in m_messages for the
    // next one; the limit stops a model that keeps calling tools.
    asio::awaitable<Outcome> run() {
        if (auto set = co_await setup(); !set) co_return set;
        system_and_history();
        for (int exchange = 0; exchange < kLocalExchangeLimit; ++exchange) {
            auto done = co_await one_exchange(exchange);
            if (!done) co_return std::unexpected(std::move(done.error()));
            if (*done) co_return finish();
            m_input.sink(status("Working"));
        }
        co_return std::unexpected(std::string("The model used tools 60 times without finishing, so Quorvane stopped it"));
    }

private:
    asio::awaitable<Outcome> setup() {
        const std::string& text = m_input.pick.model;
        // The picked text is the server id and the model name joined by '#'. The split is at the
        // first one, so "ab#qwen#2" means server "ab" and model "qwen#2".
        auto hash = text.find('#');
        if (hash == std::string::npos) co_return std::unexpected(std::string("That local model is not there any more"));
        const std::string server_id = text.substr(0, hash);
        m_model = text.substr(hash + 1);
        bool found = false;
        for (auto& server : local_servers(*m_input.store)) {
            if (server.id != server_id) continue;
            m_server = std::move(server);
            found = true;
            break;
        }
        if (!found)
            co_return std::unexpected(std::string(
                "That model server is not in the list any more. Add it again on the Usage and keys page."));
        m_news.sink = m_input.sink;
        m_news.server_name = m_server.name;

        // The keeper may ask the user to unlock it: that waits off the workers.
        auto read_key = [store = m_input.store, server = m_server] { return local_server_key(*store, server); };
        m_key = co_await m_runtime.run_blocking(read_key);

        // Without a folder there is no tool address and m_tools stays empty, which makes this a
        // plain chat. With one, a failed tools/list ends the turn before the model is asked
        // anything.
        if (m_input.folder) {
            m_tool_url = tool_url_for_pane(*m_input.files, m_input.pane, *m_input.folder, "local");
            m_command_names = folder_commands(*m_input.files, *m_input.folder);
            std::string address = *m_tool_url;
            std::string method = "tools/list";
            json::value params = json::object();
            auto call = file_tools_call(std::move(address), std::move(method), std::move(params));
            auto listed = co_await std::move(call);
            if (!listed) co_return std::unexpected(std::move(listed.error()));
            const json::value* tools = listed->is_object() ? listed->get_object().if_contains("tools") : nullptr;
            if (tools && tools->is_array()) m_tools = local_tool_schemas(tools->get_array());
        }
        // Checked after the listing, so the note appears only when there were tools to withhold.
        if (!m_tools.empty() && chat_only(m_input.pick.model)) {
            m_tools.clear();
            m_input.sink(note(kOnlyChatsText));
        }
        // Stays true even if a refusal later empties m_tools; the advice in context_too_small is
        // worded by it.
        m_tools_at_start = !m_tools.empty();

        m_loaded = co_await loaded_now();
        // Ollama loads a model when asked to generate with just its name and no prompt. Doing this
        // ahead lets the second look learn the context size before the first request, so the size
        // check can already work then.
        if (m_loaded.ollama && m_loaded.loaded == LoadState::No) {
            m_input.sink(status(kLoadingModelText));
            NativeRequest load{.path = "/api/generate",
                               .body = json::value(json::object{{"model", m_model}}),
                               .limit = std::chrono::duration_cast<std::chrono::milliseconds>(kOllamaLoadTimeLimit),
                               .key = m_key,
                               .cancel = m_input.stop};
            // Whether the load answered shows in the look just below.
            (void)co_await local_native_request(m_runtime, m_server, std::move(load));
            m_loaded = co_await loaded_now();
            m_input.sink(status("Thinking"));
        }
        // An unknown context leaves this empty, and the size check is skipped until some later
        // look fills it.
        m_context = m_loaded.context;
        if (m_context) tell_context(*m_context);
        co_return Outcome();
    }

    // A look that fails counts as a default LoadedModel instead of an error, so the turn goes on
    // without that knowledge.
    asio::awaitable<LoadedModel> loaded_now() {
        auto loaded = co_await local_loaded_models(m_runtime, m_server, m_key, m_model, m_input.stop);
        co_return loaded.value_or(LoadedModel{});
    }

    // Sent at most once a turn: after setup, the callers come here just when m_context was still
    // empty, and fill it first.
    void tell_context(std::uint64_t tokens) const {
        ctx_news(CtxNews{.tools_on = !m_tools.empty(), .sink = m_input.sink, .ollama = m_loaded.ollama,
                         .server = m_server.name},
                 tokens);
    }

    void system_and_history() {
        std::string system = m_input.folder ? tools_system_prompt(*m_input.folder, m_command_names)
                                            : std::string(kPlainChatPrompt);
        if (auto rules = m_input.files->saved_rules_prompt.get()) system += (*rules)(m_input.folder);
        m_messages.push_back(json::object{{"role", "system"}, {"content", system}});
        // Each message is turned into text on its own, as a span of one, so that it keeps its own
        // role in the request.
        for (const auto& message : newest_messages(m_input.messages, kLocalHistoryBytes)) {
            std::span<const Message> one(&message, 1);
            m_messages.push_back(json::object{{"role", message.is_user() ? "user" : "assistant"},
                                              {"content", chat_so_far_prompt(one).text}});
        }
        m_news.message_count = m_messages.size();
    }

    // The whole conversation goes with each request. Refused options are left out entirely, not
    // sent empty, because change_after_refusal looks at which members the body has to decide what
    // can still be dropped.
    json::object request_body() const {
        json::object body;
        body["model"] = m_model;
        body["stream"] = true;
        body["messages"] = json::array(m_messages.begin(), m_messages.end());
        if (m_use_usage_option) body["stream_options"] = json::object{{"include_usage", true}};
        if (!m_tools.empty()) body["tools"] = m_tools;
        return body;
    }

    // Gives the sentence that ends the turn when the next request would not fit, or nothing when
    // it fits or the context size is unknown.
    std::optional<std::string> context_too_small() const {
        if (!m_context) return std::nullopt;
        std::uint64_t estimate = 0;
        if (m_news.last_prompt) {
            // The last counted prompt is the base and just the messages added since are estimated.
            // With a count of 8000 tokens for 12 messages and 15 messages now, the last three are
            // estimated and added to 8000. The min keeps the subspan within the list.
            auto [tokens, count] = *m_news.last_prompt;
            std::span<const json::value> added(m_messages);
            estimate = tokens + estimate_tokens(added.subspan(std::min(count, added.size())));
        } else {
            std::vector<json::value> tools(m_tools.begin(), m_tools.end());
            // With no count yet, the messages and the tool schemas are both estimated from their
            // JSON.
            estimate = estimate_tokens(m_messages) + estimate_tokens(tools);
        }
        // Room for the reply is part of the need; a context exactly as large as both together
        // still passes.
        if (*m_context >= estimate + kLocalReplyRoom) return std::nullopt;
        std::string fix = m_loaded.ollama ? std::string("set Context length to 64k in Ollama's settings")
                                          : "raise its context length to 64k in " + m_server.name;
        return m_model + " has a " + thousands_text(*m_context) + " memory (" + std::to_string(*m_context) +
               " tokens), and this chat" + (m_tools_at_start ? " with the file tools" : "") + " already needs about " +
               std::to_string(estimate) + " tokens. The server would cut something off without telling you. To fix it, " +
               fix + (m_tools_at_start ? ", or send this without a folder" : "") + ".";
    }

    // True when the turn is over, false when the model's tool calls were
    // answered and it must be asked again.
    asio::awaitable<std::expected<bool, std::string>> one_exchange(int exchange) {
        json::object body = request_body();
        // Repeated before every exchange, since tool answers can make a chat outgrow a context it
        // fitted at first.
        if (auto small = context_too_small()) co_return std::unexpected(std::move(*small));
        const bool first = exchange == 0;
        // The server reports the model as not loaded, so this request will probably wait for it.
        // The flag makes answer_began replace this status once the answer starts.
        if (first && m_loaded.loaded == LoadState::No) {
            m_input.sink(status(kLoadingModelText));
            m_waiting_shown = true;
        }
        StreamExchange stream;
        Sent sent = co_await send(body, stream, first);
        int changes = 0;
        // A refusal may be met by changing the body, in the first exchange and at most twice. For
        // example, a 400 that names no option drops the tools, a second 400 drops the usage
        // option, and a third is reported to the user.
        while (!sent.failure && !sent.ended && (sent.status < 200 || sent.status > 299)) {
            if (!first || changes == 2 || !change_after_refusal(body, sent))
                co_return std::unexpected(local_server_error(m_server.name, sent.status, sent.error_body));
            ++changes;
            // Starts from an empty stream state, so nothing read during the refused request
            // reaches the next one.
            stream = StreamExchange();
            sent = co_await send(body, stream, false);
        }
        if (sent.failure) co_return std::unexpected(local_unreachable_text(m_server, *sent.failure));
        if (sent.ended) co_return std::unexpected(std::move(*sent.ended));

        finish_stream_exchange(m_news, stream);
        // Calls from a model that was offered no tools are not run; the turn ends with the text it
        // gave.
        if (!m_tool_url || stream.calls.empty() || m_tools.empty()) co_return true;
        co_await run_tool_calls(stream);
        co_return false;
    }

    // Changes the body after a refusal in the first exchange; false when no rule applies.
    bool change_after_refusal(json::object& body, const Sent& sent) {
        // The order of the rules matters. An error naming the usage option is handled first, so
        // that it does not cost the model its tools. Tools go next, on a 400 or 422 whatever the
        // text, but on a server error only if the text speaks of tools or functions. The usage
        // option is the last guess.
        const std::string error = to_lower(sent.error_body);
        const long code = sent.status;
        // Both places must change: the body for the retry at hand, the member for the bodies that
        // later exchanges build.
        auto drop_usage_option = [&] {
            body.erase("stream_options");
            m_use_usage_option = false;
            return true;
        };
        const bool has_usage_option = body.contains("stream_options");
        if (has_usage_option &&
            (error.find("stream_options") != std::string::npos || error.find("include_usage") != std::string::npos))
            return drop_usage_option();
        if (body.contains("tools") &&
            (code == 400 || code == 422 ||
             (code >= 500 && (error.find("tool") != std::string::npos || error.find("function") != std::string::npos)))) {
            mark_chat_only(m_input.pick.model);
            m_tools.clear();
            m_input.sink(note(kOnlyChatsText));
            body.erase("tools");
            return true;
        }
        if (has_usage_option && (code == 400 || code == 422)) return drop_usage_option();
        return false;
    }

    // Sends one request and reads its stream; in the first exchange a load
    // check runs every second until the answer begins. The request is a
    // branch of this wait, so that nothing of it outlives the turn.
    asio::awaitable<Sent> send(const json::object& body, StreamExchange& stream, bool watch_loading) {
        using asio::experimental::awaitable_operators::operator&&;
        // Shared by the callbacks, the ticker and the reader. The ticker is spawned and not
        // awaited here, so it holds its own reference to the queue.
        auto queue = std::make_shared<EventQueue>();
        // As children of the turn's token, both stop when the user stops the turn, while each can
        // be ended alone: the ticker when the answer begins, the request when the stream reports
        // an error.
        CancelToken request_stop = m_input.stop.child();
        CancelToken ticker_stop = m_input.stop.child();
        ScopeGuard stop_all([request_stop, ticker_stop] {
            request_stop.cancel();
            ticker_stop.cancel();
        });

        HttpRequest request = local_request(m_server.url, m_key, body);
        request.cancel = request_stop;
        // The callbacks do nothing but queue events, so news, status and stream state are touched
        // by the reader alone.
        request.on_head = [queue](long head_status) {
            queue->push(RequestEvent{.kind = RequestEvent::Kind::Head, .status = head_status});
        };
        request.on_body = [queue, request_stop](std::string_view piece) {
            // Copied, because the view need not stay valid once the callback returns.
            queue->push(RequestEvent{.kind = RequestEvent::Kind::Piece, .piece = std::string(piece)});
            return !request_stop.is_cancelled();
        };
        auto shared_request = std::make_shared<const HttpRequest>(std::move(request));
        // Later exchanges and retries pass false, and a model known to be loaded needs no
        // watching.
        const bool timer_on = watch_loading && m_loaded.loaded != LoadState::Yes;
        if (timer_on) {
            m_runtime.spawn("local chat load check", [queue, ticker_stop]() -> asio::awaitable<void> {
                for (;;) {
                    auto wait = sleep_for(kLocalLoadCheckEvery);
                    if (!co_await race_cancel(ticker_stop, std::move(wait))) co_return;
                    if (!queue->push(RequestEvent{.kind = RequestEvent::Kind::Tick})) co_return;
                }
            });
        }
        auto requesting = run_request(m_runtime, queue, shared_request);
        auto reading = read_events(queue, stream, watch_loading, timer_on, request_stop, ticker_stop);
        // Waits for both branches: the request ends by queueing Done, and the reader ends when it
        // takes that. Only the reader has a value, so the combined result is its Sent.
        Sent sent = co_await (std::move(requesting) && std::move(reading));
        co_return sent;
    }

    static asio::awaitable<void> run_request(Runtime& runtime, std::shared_ptr<EventQueue> queue,
                                             std::shared_ptr<const HttpRequest> request) {
        auto result = co_await send_http(runtime, request);
        // Done goes in before the queue is closed, so the reader meets the result ahead of the
        // end.
        queue->push(RequestEvent{.kind = RequestEvent::Kind::Done, .result = std::move(result)});
        queue->close();
    }

    asio::awaitable<Sent> read_events(std::shared_ptr<EventQueue> queue, StreamExchange& stream, bool watch_loading,
                                      bool timer_on, CancelToken request_stop, CancelToken ticker_stop) {
        // However this ends, the request must end soon after.
        ScopeGuard stop_request([request_stop, ticker_stop] {
            request_stop.cancel();
            ticker_stop.cancel();
        });
        Sent sent;
        bool began = false;
        std::optional<long> head_status;
        std::string raw;
        for (;;) {
            auto event = co_await queue->pop();
            if (!event) break;
            if (event->kind == RequestEvent::Kind::Tick) {
                // May turn timer_on off when it finds the model loaded; the next line then ends
                // the ticker.
                if (timer_on && !began) co_await load_check(timer_on);
                if (!timer_on) ticker_stop.cancel();
                continue;
            }
            // The headers (or, failing them, the first piece) mean the answer began.
            if (!began && (event->kind != RequestEvent::Kind::Done || event->result->has_value())) {
                // A Done that carries an error does not count as a beginning, so an unreachable
                // server brings no "Thinking" status.
                began = true;
                timer_on = false;
                ticker_stop.cancel();
                co_await answer_began(watch_loading);
            }
            if (event->kind == RequestEvent::Kind::Done) {
                auto& result = *event->result;
                if (!result) {
                    // A stream that we ended ourselves already holds its reason.
                    if (!sent.ended && !sent.failure) sent.failure = std::move(result.error());
                    break;
                }
                sent.status = result->status;
                if (sent.status < 200 || sent.status > 299) sent.error_body = std::move(raw);
                break;
            }
            if (event->kind == RequestEvent::Kind::Head) {
                head_status = event->status;
                continue;
            }
            // Pieces queued before the request noticed its cancelling are dropped here, while the
            // loop goes on waiting for Done.
            if (sent.ended || sent.failure) continue;
            // The start is kept for every answer and used only if the final status is a refusal.
            // With 65,530 bytes held and a piece of 100, just 6 more are taken.
            if (raw.size() < kErrorBodyKept) raw.append(event->piece, 0, kErrorBodyKept - raw.size());
            // A refusal's body is only kept for its sentence, never read as a stream.
            if (head_status && (*head_status < 200 || *head_status > 299)) continue;
            // A data line may be split between two pieces, so the unfinished bytes stay in the
            // stream state from one call to the next. The callback returns false to stop reading
            // once a text has ended the turn with an error.
            auto read = sse_data_texts(stream.pending_bytes, event->piece, [&](std::string_view text) {
                auto ended = take_stream_text(m_news, stream, text);
                if (!ended) return true;
                sent.ended = std::move(ended);
                request_stop.cancel();
                return false;
            });
            if (!read) {
                sent.failure = HttpError{HttpFailure::Failed, read.error()};
                request_stop.cancel();
                continue;
            }
        }
        // The stream's own error wins over a failure recorded beside it, so the user gets the
        // server's reason and not that of a broken request.
        if (sent.ended) sent.failure.reset();
        co_return sent;
    }

    // Runs once per request. A server that loads a model on demand may report its context size
    // only now; it is too late for this request's size check but serves the following exchanges.
    asio::awaitable<void> answer_began(bool first_exchange) {
        if (m_waiting_shown) {
            m_waiting_shown = false;
            m_input.sink(status("Thinking"));
        }
        if (first_exchange && !m_context && m_loaded.loaded == LoadState::No) {
            auto again = co_await local_loaded_models(m_runtime, m_server, m_key, m_model, m_input.stop);
            if (again && again->context) {
                m_context = again->context;
                tell_context(*m_context);
            }
        }
    }

    // One wake-up of the load check while the answer has not begun.
    asio::awaitable<void> load_check(bool& timer_on) {
        // Not loaded: look again at each tick until the server says Yes, then show "Thinking" and
        // clear the waiting flag, so that answer_began does not send the same status twice.
        if (m_loaded.loaded == LoadState::No) {
            auto again = co_await local_loaded_models(m_runtime, m_server, m_key, m_model, m_input.stop);
            if (again && again->loaded == LoadState::Yes) {
                timer_on = false;
                m_waiting_shown = false;
                m_input.sink(status("Thinking"));
                if (!m_context && again->context) {
                    m_context = again->context;
                    tell_context(*m_context);
                }
                m_loaded.loaded = LoadState::Yes;
            }
            co_return;
        }
        // A server that does not report loading gets a single waiting status. The first tick comes
        // after a full interval, so a quick answer shows none.
        if (m_loaded.loaded == LoadState::Unreported && !m_waiting_told) {
            m_waiting_told = true;
            m_waiting_shown = true;
            m_input.sink(status("Waiting for " + m_server.name));
        }
    }

    // Appends the assistant message with its calls first, then one tool message per call in the
    // same order. The protocol matches them by id, so no call may be left without an answer, even
    // a repeated or failed one.
    asio::awaitable<void> run_tool_calls(StreamExchange& stream) {
        json::array calls;
        for (std::size_t i = 0; i < stream.calls.size(); ++i) {
            StreamCall& call = stream.calls[i];
            // Written back into the stream's call, because the second loop needs the same id for
            // the answer. The first call without one becomes "call_0".
            if (call.id.empty()) call.id = "call_" + std::to_string(i);
            // The protocol carries arguments as JSON text, so blank ones go into the history as an
            // empty object. The tool itself is still given the original text.
            std::string arguments =
                trim_unicode_whitespace(call.arguments).empty() ? std::string("{}") : call.arguments;
            calls.push_back(json::object{{"id", call.id},
                                         {"type", "function"},
                                         {"function", json::object{{"name", call.name}, {"arguments", arguments}}}});
        }
        m_messages.push_back(
            json::object{{"role", "assistant"}, {"content", stream.answer_text}, {"tool_calls", std::move(calls)}});
        for (const auto& call : stream.calls) {
            const std::string key = arguments_key(call.arguments);
            std::optional<std::string> answer;
            // A repeated call is not run again: the model gets the earlier answer plus a nudge to
            // finish, which helps to break loops.
            for (const auto& entry : m_repeats)
                if (entry.name == call.name && entry.key == key) {
                    answer = entry.answer + "\nAlready done. Now answer Orvel.";
                    break;
                }
            if (!answer) {
                std::string address = *m_tool_url;
                std::string name = call.name;
                std::string arguments = call.arguments;
                auto running = local_tool_answer(std::move(address), std::move(name), std::move(arguments));
                LocalToolAnswer called = co_await std::move(running);
                std::string made = std::move(called.text);
                if (is_reading_tool(call.name)) {
                    // A failed reading is not remembered, so the model may try it again.
                    if (!called.failed) m_repeats.push_back({call.name, key, made});
                } else if (is_change_tool(call.name) && made.starts_with("Done.")) {
                    // Older readings may no longer be true after a change. If the model reads a
                    // file, edits it and reads it again, the second reading really runs. The
                    // change is then remembered itself, so repeating it word for word does not
                    // apply it twice.
                    m_repeats.clear();
                    m_repeats.push_back({call.name, key, made});
                    made += " The file is changed now. Do not write it again to check it. Answer Orvel.";
                }
                answer = std::move(made);
            }
            m_messages.push_back(json::object{
                {"role", "tool"}, {"tool_call_id", call.id}, {"name", call.name}, {"content", std::move(*answer)}});
        }
        m_news.message_count = m_messages.size();
    }

    // An answer with visible text is a success. Without text, a count of zero tokens means that
    // nothing came and is an error, while counted tokens mean the model worked but wrote nothing,
    // which is just noted.
    Outcome finish() {
        if (m_news.text_shown) return Outcome();
        if (m_news.tokens_total == 0) return std::unexpected(m_server.name + " sent no answer");
        m_input.sink(note("The model finished without writing an answer"));
        return Outcome();
    }

    LocalChatTurn m_input;
    Runtime& m_runtime;
    LocalServer m_server;
    std::string m_model;
    std::optional<std::string> m_key;
    std::optional<std::string> m_tool_url;
    std::vector<std::string> m_command_names;
    // Empty means that no tools are offered, whether there is no folder or the model refused them.
    json::array m_tools;
    bool m_tools_at_start = false;
    LoadedModel m_loaded;
    std::optional<std::uint64_t> m_context;
    // The system message comes first and entries are only ever appended; the count in last_prompt
    // is used as an index into this list, so removing or reordering entries would spoil the
    // estimate.
    std::vector<json::value> m_messages;
    LocalTurnNews m_news;
    // Turned off for the rest of the turn after a refusal; a new turn tries the option again.
    bool m_use_usage_option = true;
    std::vector<RepeatEntry> m_repeats;
    // "Loading the model" or "Waiting for ..." is on screen without a "Thinking" since.
    bool m_waiting_shown = false;
    bool m_waiting_told = false;
};

}  // namespace

// Slashes at the end of the base are removed first, so "base/v1//" gives
// "base/v1/chat/completions". Without a key no Authorization header is sent.
HttpRequest local_request(std::string_view base, const std::optional<std::string>& key, const json::value& body) {
    std::string url(base);
    while (!url.empty() && url.back() == '/') url.pop_back();
    HttpRequest request{
        .method = "POST",
        .url = url + "/chat/completions",
        .headers = {{"Content-Type", "application/json"}},
        .body = write_json(body),
        .time_limit = kLocalAnswerTimeLimit,
    };
    if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
    return request;
}

// Reckons 3.3 bytes of written JSON to a token, rounding down: 3300 bytes give 1000 tokens, and 10
// bytes give 3. Multiplying before dividing keeps this in whole numbers without losing the
// fraction early.
std::uint64_t estimate_tokens(std::span<const json::value> values) {
    std::uint64_t bytes = 0;
    for (const auto& value : values) bytes += write_json(value).size();
    return bytes * 10 / 33;
}

asio::awaitable<std::expected<void, std::string>> local_chat(LocalChatTurn turn) {
    // Held by this coroutine until run is over, so the members stay valid through its waits.
    auto running = std::make_unique<LocalTurn>(std::move(turn));
    auto outcome = co_await running->run();
    co_return outcome;
}

asio::awaitable<std::expected<void, std::string>> local_engine_turn(EngineState& engines, const EngineTurn& turn) {
    // The lock covers just the lookup and is released before the wait below. A pane without a
    // running turn leaves the default token in place.
    CancelToken stop;
    {
        std::lock_guard guard(engines.turns_lock);
        if (auto found = engines.turns.find(turn.pane); found != engines.turns.end()) stop = found->second;
    }
    LocalChatTurn local{.store = engines.store,
                        .files = engines.files,
                        .pane = turn.pane,
                        .pick = turn.pick,
                        .messages = turn.messages,
                        .folder = turn.folder,
                        .sink = turn.sink,
                        .stop = stop};
    auto outcome = co_await local_chat(std::move(local));
    co_return outcome;
}

}  // namespace qv
