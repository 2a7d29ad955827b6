#include "apps/mcp_client.h"

#include "agents/claude_turns.h"
#include "agents/rpc_agent.h"
#include "models/sse.h"
#include "platform/temp_folder.h"
#include "tools/files_state.h"
#include "util/http_client.h"
#include "util/json_ondemand.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kServerClosed = kServerClosedText;
constexpr std::string_view kNoAnswer = "The server gave no answer";
constexpr std::string_view kServerError = "The server returned an error";
constexpr std::string_view kNeitherAnswer = "The server sent an answer with neither a result nor an error";
constexpr std::string_view kSignIn =
    "This server wants a sign-in that the app it came from keeps for itself, so Quorvane cannot use it.";
constexpr std::string_view kPictureLine = "[a picture, which Quorvane does not pass on yet]";
constexpr std::string_view kFileLine = "[a file]";
// An http answer that broke off, in the words of a stdio server that ends
// in the middle of one.
constexpr std::string_view kClosedMidAnswer = "The server closed: The connection ended in the middle of the answer";
// What a cancelled request tells the server, for its logs.
constexpr std::string_view kStoppedReason = "The user stopped the answer";
constexpr std::string_view kLateReason = "The answer took too long";
// Room past the caller's deadline for the HTTP client's own limit, which
// only stands in for a deadline that failed to stop the request.
constexpr auto kHttpBackstop = std::chrono::seconds(30);

// Why a request failed, beside its sentence: a lost session is opened anew
// and the request sent once more; a stopped request was given up.
enum class McpFault { Failed, SessionLost, Stopped };
struct McpFailure {
    McpFault kind;
    std::string text;
};
using McpAnswer = std::expected<json::value, McpFailure>;

std::unexpected<McpFailure> fault(McpFault kind, std::string text) {
    return std::unexpected(McpFailure{kind, std::move(text)});
}

// The server's own outcome: an error it sent is a plain failure.
McpAnswer with_kind(McpOutcome outcome) {
    if (outcome) return std::move(*outcome);
    return fault(McpFault::Failed, std::move(outcome.error()));
}

McpOutcome without_kind(McpAnswer answer) {
    if (answer) return std::move(*answer);
    return std::unexpected(std::move(answer.error().text));
}

std::mutex s_limits_lock;
std::optional<McpLimits> s_limits_for_tests;

std::string did_not_answer(const McpConnection& connection) {
    return connection.server_record.name + " did not answer in time";
}

std::string could_not_be_reached(const McpConnection& connection) {
    return unreachable_text(connection.server_record.name);
}

json::object request_message(std::uint64_t id, std::string_view method, json::object params) {
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

const json::object kInitialized{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};

// A JSON integer that is not negative; a text or a float is none.
std::optional<std::uint64_t> whole_id(const json::value& id) {
    if (id.is_uint64()) return id.get_uint64();
    if (id.is_int64() && id.get_int64() >= 0) return static_cast<std::uint64_t>(id.get_int64());
    return std::nullopt;
}

// The outcome an answer carries: its error's message, or its result; an
// answer with neither is broken, never an empty success.
McpOutcome outcome_of(const json::object& answer) {
    if (const json::value* error = answer.if_contains("error")) {
        const json::object* object = error->if_object();
        const json::value* message = object ? object->if_contains("message") : nullptr;
        if (message && message->is_string()) return std::unexpected(std::string(message->get_string()));
        return std::unexpected(std::string(kServerError));
    }
    const json::value* result = answer.if_contains("result");
    if (!result) return std::unexpected(std::string(kNeitherAnswer));
    return *result;
}

// Completes after `limit`, cancelling `token` first; raced against the work
// that the token stops.
asio::awaitable<void> cancel_after(CancelToken token, std::chrono::steady_clock::duration limit) {
    co_await sleep_for(limit);
    token.cancel();
}

// ---- stdio ----------------------------------------------------------------

// The program a command names: the command itself when it holds a slash or
// a backslash, else the first regular file of that name along PATH.
std::optional<fs::path> find_program(const std::string& command) {
    std::vector<fs::path> candidates;
    if (command.find_first_of("/\\") != std::string::npos) {
        candidates.emplace_back(command);
    } else if (const char* path = std::getenv("PATH")) {
        std::string_view rest = path;
        for (;;) {
            const std::size_t colon = rest.find(':');
            candidates.push_back(fs::path(std::string(rest.substr(0, colon))) / command);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // Made absolute here: the server runs in a folder of its own, and the
        // file found must be the file run.
        if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec);
    }
    return std::nullopt;
}

// A batch file: the extension "bat" or "cmd" in any case after the last
// dot, which is not the name's first character.
bool is_batch_file(const fs::path& program) {
    const std::string name = program.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string extension = ascii_lower(std::string_view(name).substr(dot + 1));
    return extension == "bat" || extension == "cmd";
}

// The reader's share of the child: set once the start has handed it over.
struct ReaderShare {
    std::mutex lock;
    ChildRef guard;
};

// The answer to a request the server sends its client.
json::object answer_server_request(const json::value& id, std::string_view method) {
    json::object answer{{"jsonrpc", "2.0"}, {"id", id}};
    if (method == "ping")
        answer["result"] = json::object();
    else if (method == "roots/list")
        answer["result"] = json::object{{"roots", json::array()}};
    else
        answer["error"] = json::object{{"code", -32601}, {"message", kNotInQuorvaneText}};
    return answer;
}

// One line of a stdio server's output.
void read_server_line(McpPending& pending, ReaderShare& share, json::value line) {
    json::object* message = line.if_object();
    if (!message) return;
    const json::value* id = message->if_contains("id");
    if (id && id->is_null()) id = nullptr;
    const json::value* method = message->if_contains("method");
    if (method && method->is_string()) {
        // A notification of the server (no id) changes nothing here.
        if (!id) return;
        ChildRef guard;
        {
            std::lock_guard hold(share.lock);
            guard = share.guard;
        }
        // A server that takes no more input is ending, and its requests with it.
        if (guard) (void)guard->send_line(write_json(answer_server_request(*id, method->get_string())));
        return;
    }
    if (!id) return;
    // An answer nobody waits for any more (stopped or timed out) is dropped.
    if (auto number = whole_id(*id)) (void)pending.answer(*number, outcome_of(*message));
}

std::expected<void, std::string> start_stdio_child(Hub& hub, McpConnection& connection) {
    const McpServer& server = connection.server_record;
    auto program = find_program(server.command);
    if (!program) return std::unexpected(not_installed_text(server.command));
    LineChildOptions options{.program = *program, .arguments = server.args};
    if (is_batch_file(*program)) {
        const char* shell = std::getenv("ComSpec");
        options.program = shell ? shell : "cmd.exe";
        options.arguments = {"/d", "/c", program->string()};
        options.arguments.insert(options.arguments.end(), server.args.begin(), server.args.end());
    }
    auto folder = chat_work_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    options.folder = *folder;
    options.extra_env = server.env;
    auto share = std::make_shared<ReaderShare>();
    std::shared_ptr<McpPending> pending = connection.pending;
    options.on_line = [pending, share](json::value line) { read_server_line(*pending, *share, std::move(line)); };
    options.on_end = [pending, share](std::string reason) {
        pending->fail_all(std::string(kServerClosed) + ": " + reason);
        std::lock_guard hold(share->lock);
        share->guard.reset();
    };
    options.end_on_long_line = true;
    // A server may flood us with requests and never read our answers, or
    // exit and leave a child of its own holding its output.
    options.bound_unread_input = true;
    options.end_at_exit = true;
    options.exit_wait = mcp_limits().exit_wait;
    auto child = start_line_child(hub.runtime(), std::move(options));
    if (!child) return std::unexpected(std::move(child.error()));
    {
        std::lock_guard hold(share->lock);
        // A child that already ended keeps no share for the reader.
        if (!(*child)->gone()) share->guard = *child;
    }
    connection.child.store(*child);
    return {};
}

asio::awaitable<std::expected<std::monostate, std::string>> start_connection(Hub& hub, McpConnectionRef connection) {
    if (connection->server_record.kind == "stdio")
        if (auto started = start_stdio_child(hub, *connection); !started)
            co_return std::unexpected(std::move(started.error()));
    json::object params{{"protocolVersion", kProtocolVersion},
                        {"capabilities", json::object()},
                        {"clientInfo", json::object{{"name", "quorvane"}, {"version", "0.4.0"}}}};
    auto initialized = co_await mcp_request(hub, connection, "initialize", std::move(params), mcp_limits().initialize);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    if (ChildRef guard = connection->child_guard()) {
        (void)guard->send_line(write_json(kInitialized));  // a server that cannot take it fails its first call
    } else {
        using asio::experimental::awaitable_operators::operator||;
        const auto limit = mcp_limits().notification;
        CancelToken stop;
        auto post = mcp_http_post(hub, connection, kInitialized, std::nullopt, stop, limit);
        auto deadline = cancel_after(stop, limit);
        // Whatever the server says to it, the start goes on.
        (void)co_await (std::move(post) || std::move(deadline));
    }
    co_return std::monostate{};
}

// ---- http -----------------------------------------------------------------

bool is_header_name(std::string_view name) {
    constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
    if (name.empty()) return false;
    for (char c : name) {
        const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && kMarks.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
    }
    return true;
}

// What the HTTP client's callbacks gather on the pool thread.
struct PostState {
    std::optional<std::uint64_t> id;
    long status = 0;
    bool event_stream = false;
    std::optional<std::string> session;
    std::string pending;
    std::string body;
    bool body_too_long = false;
    std::optional<McpOutcome> outcome;  // settled from the event stream
};

bool wanted_body(const PostState& state) {
    return state.id && state.status >= 200 && state.status <= 299;
}

bool take_piece(PostState& state, std::string_view piece) {
    if (!wanted_body(state)) return false;
    if (!state.event_stream) {
        if (state.body.size() + piece.size() > kMcpBodyLimit) {
            state.body_too_long = true;
            return false;
        }
        state.body.append(piece);
        return true;
    }
    auto read = sse_data_texts(state.pending, piece, [&](std::string_view text) {
        if (auto answer = mcp_answer_of_text(*state.id, text)) state.outcome = std::move(*answer);
        return !state.outcome;
    });
    if (!read) {
        state.outcome = std::unexpected(std::move(read.error()));
        return false;
    }
    return !state.outcome;
}

// The POST of `body` with the protocol's headers, then the configured ones
// and the session's; null when a header is not fit to send.
std::shared_ptr<HttpRequest> post_request(const McpConnection& connection, std::string body,
                                          const std::optional<std::string>& session) {
    auto request = std::make_shared<HttpRequest>();
    request->method = "POST";
    request->url = connection.server_record.url;
    request->headers = {{"Accept", "application/json, text/event-stream"},
                        {"MCP-Protocol-Version", std::string(kProtocolVersion)},
                        {"Content-Type", "application/json"}};
    const std::size_t fixed = request->headers.size();
    for (const auto& [name, value] : connection.server_record.headers) request->headers.push_back({name, value});
    if (session) request->headers.push_back({"mcp-session-id", *session});
    for (std::size_t i = fixed; i < request->headers.size(); ++i)
        if (!is_header_name(request->headers[i].name) || !is_header_value(request->headers[i].value)) return nullptr;
    request->body = std::move(body);
    request->connect_time_limit = kMcpConnectLimit;
    return request;
}

std::optional<std::string> stored_session(McpConnection& connection) {
    std::lock_guard guard(connection.session_lock);
    return connection.session_id;
}

using HttpSent = std::expected<HttpResponse, HttpError>;

// Runs the transfer on the blocking pool without tying the caller to it:
// once `stop` fires the caller goes on at once (none), and the transfer,
// told by the request's own token, ends within about a second by itself,
// so that an abandoned request never holds a pool thread for long.
asio::awaitable<std::optional<HttpSent>> send_unless_stopped(Runtime& runtime,
                                                             std::shared_ptr<const HttpRequest> request,
                                                             CancelToken stop) {
    using asio::experimental::awaitable_operators::operator||;
    auto [sender, receiver] = make_oneshot<HttpSent>();
    // A receiver that stopped waiting needs no answer.
    auto transfer = [request, sender = std::move(sender)]() mutable { (void)sender.send(send_http_blocking(*request)); };
    asio::post(runtime.blocking_pool(), std::move(transfer));
    auto receiving = receiver.receive();
    auto stopping = stop.wait();
    auto raced = co_await (std::move(receiving) || std::move(stopping));
    if (raced.index() != 0) co_return std::nullopt;
    // Also none when the pool dropped the transfer unrun, as the program ends.
    co_return std::move(std::get<0>(raced));
}

json::object cancel_notice(std::uint64_t id, std::string_view reason) {
    return json::object{{"jsonrpc", "2.0"},
                        {"method", "notifications/cancelled"},
                        {"params", json::object{{"requestId", id}, {"reason", reason}}}};
}

// Tells the server to drop request `id` without waiting: one line to a
// stdio server, a POST of its own to an http one. Nobody needs its outcome.
void send_cancel_notice(Runtime& runtime, McpConnection& connection, std::uint64_t id, std::string_view reason) {
    std::string notice = write_json(cancel_notice(id, reason));
    if (ChildRef guard = connection.child_guard()) {
        if (!guard->gone()) (void)guard->send_line(std::move(notice));  // nobody needs its outcome (above)
        return;
    }
    if (connection.server_record.kind != "http") return;
    std::shared_ptr<HttpRequest> request = post_request(connection, std::move(notice), stored_session(connection));
    if (!request) return;
    request->response_body = HttpBody::Skip;
    request->time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(mcp_limits().notification);
    asio::post(runtime.blocking_pool(), [request] { (void)send_http_blocking(*request); });  // as above
}

// Hands the answer's status, headers and body to `state` as they come.
void watch_post_answer(HttpRequest& request, const std::shared_ptr<PostState>& state) {
    request.on_headers = [state](long status, const std::vector<HttpHeader>& headers) {
        state->status = status;
        for (const auto& header : headers) {
            if (equals_ignore_ascii_case(header.name, "content-type"))
                state->event_stream = header.value.find("event-stream") != std::string::npos;
            if (equals_ignore_ascii_case(header.name, "mcp-session-id") && is_header_value(header.value))
                state->session = header.value;
        }
    };
    request.on_body = [state](std::string_view piece) { return take_piece(*state, piece); };
}

// The failure of a post whose transfer failed, by how far the answer came.
McpAnswer failed_post(const HttpError& error, const PostState& state, const McpConnection& connection) {
    if (error.kind == HttpFailure::Cancelled) return fault(McpFault::Stopped, did_not_answer(connection));
    if (error.kind == HttpFailure::NoClient) return fault(McpFault::Failed, error.detail);
    if (state.status == 0) return fault(McpFault::Failed, could_not_be_reached(connection));
    if (error.kind == HttpFailure::TimedOut) return fault(McpFault::Failed, did_not_answer(connection));
    // The answer had begun: the server went away in the middle of it.
    return fault(McpFault::Failed, std::string(kClosedMidAnswer));
}

// The answer to request `id` out of a whole answer of `status`.
McpAnswer read_post_answer(Hub& hub, const McpConnectionRef& connection, PostState& state, long status,
                           std::uint64_t id, bool sent_session) {
    const McpServer& server = connection->server_record;
    if (status < 200 || status > 299) {
        const std::string text = answered_with_error_text(server.name, status);
        // The server no longer knows the session (it restarted): 404, as the
        // transport asks, or 400, as servers made with the SDK answer. The
        // connection is dropped, so that the next request opens a new session.
        if ((status == 404 || status == 400) && sent_session) {
            connection->lost.store(true);
            close_server_connection(*connection);
            hub.remove_connection(connection);
            return fault(McpFault::SessionLost, text);
        }
        return fault(McpFault::Failed, text);
    }
    if (state.event_stream) {
        if (state.outcome) return with_kind(std::move(*state.outcome));
        return fault(McpFault::Failed, std::string(kNoAnswer));
    }
    if (state.body_too_long) return fault(McpFault::Failed, server.name + " sent an answer over 64 MB");
    auto parsed = parse_json(state.body);
    if (!parsed) return fault(McpFault::Failed, std::move(parsed.error()));
    if (auto answer = mcp_answer(id, *parsed)) return with_kind(std::move(*answer));
    return fault(McpFault::Failed, std::string(kNoAnswer));
}

asio::awaitable<McpAnswer> post_message(Hub& hub, McpConnectionRef connection, json::value message,
                                        std::optional<std::uint64_t> id, CancelToken stop,
                                        std::chrono::steady_clock::duration limit) {
    const std::optional<std::string> sent_session = stored_session(*connection);
    std::shared_ptr<HttpRequest> request = post_request(*connection, write_json(message), sent_session);
    if (!request) co_return fault(McpFault::Failed, could_not_be_reached(*connection));
    request->time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit + kHttpBackstop);
    // The transfer's own token ends it on every way out, also on one that no
    // answer ended (a stop, a deadline, a caller that went away).
    const CancelToken transfer = stop.child();
    ScopeGuard end_transfer([transfer] { transfer.cancel(); });
    request->cancel = transfer;
    if (!id) request->response_body = HttpBody::Skip;
    auto state = std::make_shared<PostState>();
    state->id = id;
    watch_post_answer(*request, state);

    auto sending = send_unless_stopped(hub.runtime(), request, stop);
    std::optional<HttpSent> sent = co_await std::move(sending);
    if (!sent) co_return fault(McpFault::Stopped, did_not_answer(*connection));
    if (!*sent) co_return failed_post(sent->error(), *state, *connection);
    const long status = state->status ? state->status : (*sent)->status;
    if (status == 401 || status == 403) co_return fault(McpFault::Failed, std::string(kSignIn));
    if (state->session) {
        std::lock_guard guard(connection->session_lock);
        connection->session_id = state->session;
    }
    if (!id) co_return json::value();
    co_return read_post_answer(hub, connection, *state, status, *id, sent_session.has_value());
}

asio::awaitable<McpAnswer> send_request(Hub& hub, McpConnectionRef connection, std::string method,
                                        json::object params, std::chrono::steady_clock::duration limit,
                                        CancelToken stop) {
    using asio::experimental::awaitable_operators::operator||;
    if (stop.is_cancelled()) co_return fault(McpFault::Stopped, std::string(kStoppedText));
    const std::uint64_t id = ++connection->next_id;
    json::value message = request_message(id, method, std::move(params));
    Runtime& runtime = hub.runtime();
    // A request given up without its answer may still run on the server,
    // which is told to drop it, on every way out but an answer. The
    // handshake is never cancelled, as the protocol asks.
    std::string_view reason = kStoppedReason;
    ScopeGuard tell_server([&runtime, &connection, &reason, id] { send_cancel_notice(runtime, *connection, id, reason); });
    if (method == "initialize") tell_server.dismiss();

    if (ChildRef guard = connection->child_guard()) {
        McpPending& pending = *connection->pending;
        OneshotReceiver<McpOutcome> slot = pending.enter(id);
        ScopeGuard leave([&pending, id] { pending.remove(id); });
        if (guard->gone() || !guard->send_line(write_json(message))) {
            tell_server.dismiss();
            co_return fault(McpFault::Failed, std::string(kServerClosed));
        }
        auto receiving = slot.receive();
        auto late = sleep_for(limit);
        auto stopping = stop.wait();
        auto answer = co_await (std::move(receiving) || std::move(late) || std::move(stopping));
        if (answer.index() == 1) {
            reason = kLateReason;
            co_return fault(McpFault::Failed, did_not_answer(*connection));
        }
        if (answer.index() == 2) co_return fault(McpFault::Stopped, std::string(kStoppedText));
        tell_server.dismiss();
        auto& received = std::get<0>(answer);
        if (!received) co_return fault(McpFault::Failed, std::string(kServerClosed));
        co_return with_kind(std::move(*received));
    }
    auto posting = post_message(hub, connection, std::move(message), id, stop, limit);
    auto late = sleep_for(limit);
    auto raced = co_await (std::move(posting) || std::move(late));
    if (raced.index() == 1) {
        reason = kLateReason;
        co_return fault(McpFault::Failed, did_not_answer(*connection));
    }
    McpAnswer answer = std::move(std::get<0>(raced));
    // Only a POST that was given up may have left the request running.
    if (answer || answer.error().kind != McpFault::Stopped) {
        tell_server.dismiss();
        co_return answer;
    }
    if (stop.is_cancelled()) co_return fault(McpFault::Stopped, std::string(kStoppedText));
    co_return fault(McpFault::Failed, did_not_answer(*connection));
}

}  // namespace

McpLimits mcp_limits() {
    std::lock_guard guard(s_limits_lock);
    return s_limits_for_tests.value_or(McpLimits{});
}

#ifdef QUORVANE_TEST_BUILD
void set_mcp_limits_for_tests(std::optional<McpLimits> limits) {
    std::lock_guard guard(s_limits_lock);
    s_limits_for_tests = limits;
}
#endif

std::optional<McpOutcome> mcp_answer(std::uint64_t id, const json::value& message) {
    const json::object* object = message.if_object();
    const json::value* given = object ? object->if_contains("id") : nullptr;
    if (!given || whole_id(*given) != id) return std::nullopt;
    return outcome_of(*object);
}

std::optional<McpOutcome> mcp_answer_of_text(std::uint64_t id, std::string_view text) {
    // Notices and the server's own requests come before the answer.
    if (look_at_id(text, id) != IdLook::Maybe) return std::nullopt;
    auto message = parse_json(text);
    return message ? mcp_answer(id, *message) : std::nullopt;
}

asio::awaitable<McpOutcome> mcp_http_post(Hub& hub, McpConnectionRef connection, json::value message,
                                          std::optional<std::uint64_t> id, CancelToken stop,
                                          std::chrono::steady_clock::duration limit) {
    auto posting = post_message(hub, std::move(connection), std::move(message), id, std::move(stop), limit);
    co_return without_kind(co_await std::move(posting));
}

asio::awaitable<McpOutcome> mcp_request(Hub& hub, McpConnectionRef connection, std::string method, json::object params,
                                        std::chrono::steady_clock::duration limit, CancelToken stop) {
    auto sending = send_request(hub, std::move(connection), std::move(method), std::move(params), limit, std::move(stop));
    co_return without_kind(co_await std::move(sending));
}

asio::awaitable<std::expected<McpConnectionRef, std::string>> server_connection(Hub& hub, std::string name) {
    const std::vector<McpServer> servers = configured_servers(hub);
    std::optional<McpServer> found = find_tool_server(servers, name);
    if (!found) co_return std::unexpected(no_server_text(name));
    McpConnectionRef connection = hub.connection_for(*found);
    auto start = [&hub, connection] { return start_connection(hub, connection); };
    auto started = co_await connection->started.get(start);
    if (!started) {
        close_server_connection(*connection);
        hub.remove_connection(connection);
        co_return std::unexpected(std::move(started.error()));
    }
    co_return connection;
}

namespace {

asio::awaitable<std::expected<json::array, std::string>> read_tool_pages(Hub& hub, McpConnectionRef connection) {
    json::array tools;
    json::value cursor;
    for (std::size_t page = 0; page < kToolListPages; ++page) {
        json::object params;
        if (page > 0) params["cursor"] = cursor;
        auto answer = co_await mcp_request(hub, connection, "tools/list", std::move(params), mcp_limits().tools_list);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        const json::object* object = answer->if_object();
        if (!object) break;
        if (const json::value* listed = object->if_contains("tools"); listed && listed->is_array())
            for (const auto& tool : listed->get_array()) tools.push_back(tool);
        const json::value* next = object->if_contains("nextCursor");
        if (!next || !next->is_string()) break;
        cursor = *next;
    }
    co_return tools;
}

}  // namespace

asio::awaitable<std::expected<json::array, std::string>> server_tools(Hub& hub, std::string name) {
    for (int attempt = 0;; ++attempt) {
        auto connection = co_await server_connection(hub, name);
        if (!connection) co_return std::unexpected(std::move(connection.error()));
        auto read = [&hub, connection = *connection] { return read_tool_pages(hub, connection); };
        auto listed = co_await (*connection)->tool_list.get(read);
        // A server that lost the session (it restarted) is read once more on a new one.
        if (listed || attempt > 0 || !(*connection)->lost.load()) co_return listed;
    }
}

ToolCallText tool_result_text_of(const json::value& result) {
    const json::object* object = result.if_object();
    std::vector<std::string> parts;
    const json::value* content = object ? object->if_contains("content") : nullptr;
    if (content && content->is_array()) {
        for (const auto& item : content->get_array()) {
            const json::object* part = item.if_object();
            const json::value* type = part ? part->if_contains("type") : nullptr;
            if (!type || !type->is_string()) continue;
            if (type->get_string() == "text") {
                const json::value* text = part->if_contains("text");
                parts.emplace_back(text && text->is_string() ? std::string_view(text->get_string()) : "");
            } else if (type->get_string() == "image") {
                parts.emplace_back(kPictureLine);
            } else if (type->get_string() == "resource") {
                const json::value* resource = part->if_contains("resource");
                const json::object* file = resource ? resource->if_object() : nullptr;
                const json::value* text = file ? file->if_contains("text") : nullptr;
                parts.emplace_back(text && text->is_string() ? std::string_view(text->get_string()) : kFileLine);
            }
        }
    }
    if (parts.empty() && object)
        if (const json::value* structured = object->if_contains("structuredContent"); structured && !structured->is_null())
            parts.push_back(write_json(*structured));
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) joined += '\n';
        joined += parts[i];
    }
    ToolCallText answer;
    answer.text = std::string(first_chars(joined, kToolAnswerChars));
    const json::value* is_error = object ? object->if_contains("isError") : nullptr;
    answer.failed = is_error && is_error->is_bool() && is_error->get_bool();
    if (answer.text.empty()) answer.text = answer.failed ? "The tool said it failed" : "Done.";
    return answer;
}

asio::awaitable<ToolCallText> mcp_tool_result_text(Hub& hub, std::string server, std::string tool,
                                                   json::value arguments, CancelToken stop) {
    for (int attempt = 0;; ++attempt) {
        auto connection = co_await server_connection(hub, server);
        if (!connection) co_return ToolCallText{true, std::move(connection.error())};
        json::object params{{"name", tool}, {"arguments", arguments}};
        auto calling = send_request(hub, *connection, "tools/call", std::move(params), mcp_limits().tools_call, stop);
        auto result = co_await std::move(calling);
        if (result) co_return tool_result_text_of(*result);
        // The server never ran a call sent in a session it lost: one new
        // session, one more try, then the error.
        if (result.error().kind == McpFault::SessionLost && attempt == 0) continue;
        co_return ToolCallText{true, std::move(result.error().text)};
    }
}

}  // namespace qv
