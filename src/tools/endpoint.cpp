/*
 * Serves the tools to agents as JSON-RPC over HTTP on the local machine, with the session's key as
 * the URL path. bind_tool_endpoint prepares the shared state and starts the server; each request
 * then passes check_tool_request_head and reaches mcp_endpoint. Simple methods are answered at
 * once, while a tools/call gets an event stream that tool_call_task fills from its own task. That
 * task races the tool against keep-alive pieces and the peer leaving. The state owns the server,
 * so the server's callbacks hold the state only weakly.
 */
#include "tools/endpoint.h"

#include "core/store.h"
#include "tools/catalogue.h"
#include "tools/dispatch.h"
#include "tools/sessions.h"
#include "tools/timing.h"
#include "util/runtime.h"
#include "util/scope_guard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace qv {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";
// In an event stream a line starting with a colon is a comment that clients skip, so these pieces
// keep the connection busy without counting as messages.
constexpr std::string_view kWorking = ": working\n\n";
constexpr std::string_view kWaiting = ": waiting\n\n";

ServedResponse empty(http::status status) { return plain_response(status); }

json::value result_envelope(const json::value& id, json::value result) {
    return json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// Gives back the protocol version the client asked for, unchecked; the constant is used only when
// none was given.
json::value initialize_result(const json::value& params) {
    json::value version = json::string(kProtocolVersion);
    if (const auto* object = params.if_object())
        if (const auto* asked = object->if_contains("protocolVersion")) version = *asked;
    return json::object{
        {"protocolVersion", std::move(version)},
        {"capabilities", json::object{{"tools", json::object{}}}},
        {"serverInfo", json::object{{"name", "quorvane"}, {"version", "0.4.0"}}},
    };
}

// The token goes back exactly as the client sent it, since the client matches progress to its call
// by that value.
std::string progress_piece(const json::value& token, std::uint64_t progress) {
    json::value notification = json::object{
        {"jsonrpc", "2.0"},
        {"method", "notifications/progress"},
        {"params", json::object{{"progressToken", token}, {"progress", progress}}},
    };
    return "data: " + write_json(notification) + "\n\n";
}

// Ticks every keep-alive period from the start of the call (a piece that
// finds no room at once is dropped) until the stream's reader goes away.
// One timer serves both, and a wait that loses the race ends quietly
// rather than with an exception: this runs beside every call.
asio::awaitable<void> keep_alive_until_gone(const BodyWriter& out, const json::value* token) {
    const auto executor = co_await asio::this_coro::executor;
    // Shared so that the cancel callback can hold it weakly: a callback that runs after this
    // coroutine has ended finds no timer and does nothing.
    auto timer = std::make_shared<asio::steady_timer>(executor);
    const CancelToken gone = out.gone();
    // The callback may run on another thread, and a timer must not be touched from two at once, so
    // the cancel is posted to the timer's executor.
    const std::size_t watch = gone.on_cancel([executor, weak = std::weak_ptr(timer)] {
        asio::post(executor, [weak] {
            if (auto alive = weak.lock()) alive->cancel();
        });
    });
    // Zero is treated as nothing registered, so this returns before the guard that would withdraw
    // the callback.
    if (watch == 0) co_return;
    ScopeGuard withdraw([&] { gone.remove_on_cancel(watch); });
    const auto period = tool_keep_alive_period();
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 1;; ++tick) {
        // Deadlines build on the previous deadline, not on the time of waking, so delays do not
        // add up: a period of 10 s gives 10, 20 and 30 s even if one tick wakes late.
        next += period;
        timer->expires_at(next);
        auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        // A cancel that arrives just after the timer fired finds no wait to end and leaves `error`
        // unset, so the token is asked as well.
        if (error || gone.is_cancelled()) co_return;
        // The tick rises even when a piece is dropped, so progress only grows: if the second is
        // lost, the client sees 1, then 3.
        out.try_send(token ? progress_piece(*token, tick) : std::string(kWaiting));
    }
}

// A tool that fails inside is logged and answers that it stopped.
asio::awaitable<ContentResult> guarded_dispatch(std::shared_ptr<FilesState> files,
                                                std::shared_ptr<ToolSession> session, std::string name,
                                                json::value arguments) {
    // Taken before `files` is moved away on the next line, which leaves that pointer empty.
    Runtime& runtime = files->runtime;
    auto dispatching = tool_dispatch(std::move(files), std::move(session), std::move(name), std::move(arguments));
    auto settling = runtime.settle("a tool call", std::move(dispatching), "The file tool stopped");
    co_return co_await std::move(settling);
}

// Holds the order weakly, so the pending wait does not keep a finished answer's order alive.
asio::awaitable<void> stop_waiting_later(std::weak_ptr<NewsOrder> order, std::uint64_t call) {
    co_await sleep_for(tool_announcement_wait());
    if (auto alive = order.lock()) alive->stop_waiting_for(call);
}

// Counts the call in its answer's news order before the tool can report
// anything; should the agent never announce the call, its news go out after
// a short wait all the same.
void count_call(FilesState& files, const ToolSession& session, const asio::any_io_executor& executor) {
    auto live = current_live_answer(files, session);
    if (!live || !live->order) return;
    const std::uint64_t call = live->order->call_made();
    // A task of its own, because the wait must neither delay the call nor end with it.
    files.runtime.spawn(executor, "a tool call's wait", stop_waiting_later(live->order, call));
}

// The search goes on behind the inserted text, so a replacement containing `from` is not replaced
// again. An empty `from` would match at every position, hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// A failed tool is still a JSON-RPC result, marked by isError, so the agent can read the reason.
// The folder's path is shortened in error texts: with folder "/home/u/p", "/home/u/p/a.txt"
// becomes "./a.txt".
json::value call_result(ContentResult outcome, const ToolSession& session) {
    if (outcome) return json::object{{"content", std::move(*outcome)}, {"isError", false}};
    std::string text = std::move(outcome.error());
    replace_all(text, session.folder, ".");
    return json::object{{"content", json::array{text_item(text)}}, {"isError", true}};
}

// "/{key}" with exactly one non-empty segment; the query does not count.
std::optional<std::string_view> key_of_target(std::string_view target) {
    // "/abc?x=1" gives "abc"; "/", "/abc/" and "abc" give nothing. The result is a view into the
    // target, so the request must outlive it.
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/')) return std::nullopt;
    target.remove_prefix(1);
    if (target.empty() || target.find('/') != std::string_view::npos) return std::nullopt;
    return target;
}

// Whether the request names this endpoint as 127.0.0.1 at its port and
// comes from no web page (no Origin header at all).
bool host_and_origin_ok(const FilesState& files, const ServedRequest& request) {
    // The comparison is exact, so "localhost" with the right port is refused too.
    const std::string host = "127.0.0.1:" + std::to_string(files.port);
    auto given_host = header_text(request, "host");
    return given_host && *given_host == host && request.find(http::field::origin) == request.end();
}

}  // namespace

// A path of the wrong shape gives 404. An unknown key and a wrong Host or Origin both give 403, so
// the answer does not tell which one failed.
HeadCheck check_tool_request_head(FilesState& files, const ServedRequest& head) {
    auto key = key_of_target(std::string_view(head.target().data(), head.target().size()));
    if (!key) return HeadCheck{.refusal = http::status::not_found};
    if (!find_tool_session(files, *key) || !host_and_origin_ok(files, head))
        return HeadCheck{.refusal = http::status::forbidden};
    return HeadCheck{.known = true};
}

// Without a value the body is empty but still labelled as JSON.
ServedResponse json_response(http::status status, const std::optional<json::value>& value) {
    ServedResponse response = plain_response(status, value ? write_json(*value) : std::string());
    response.headers.set(http::field::content_type, "application/json");
    return response;
}

// Deletes entries last modified longer ago than kUndoNoteLifetime. A folder that cannot be opened
// is skipped silently, so it does not keep the endpoint from starting.
void sweep_undo_folder(const fs::path& undo, std::chrono::system_clock::time_point now) {
    std::error_code error;
    fs::directory_iterator entries(undo, error);
    if (error) return;
    const auto cutoff = now.time_since_epoch() - kUndoNoteLifetime;
    for (const auto& entry : entries) {
        // lstat looks at a symbolic link itself, so a link is judged by its own age and not by its
        // target's.
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        const auto modified = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
        // unlink refuses folders, which therefore stay whatever their age.
        if (modified < cutoff) (void)::unlink(entry.path().c_str());
    }
}

// Answers one request whose body has been read. It is a plain function, not a coroutine: whatever
// must outlast the request is copied or moved into the spawned task.
ServedResponse mcp_endpoint(const std::shared_ptr<FilesState>& files, std::string_view key, const ServedRequest& request,
                          const asio::any_io_executor& executor) {
    // Looked up again although the head was checked, because the session may have ended while the
    // body was arriving.
    auto session = find_tool_session(*files, key);
    if (!session || !host_and_origin_ok(*files, request)) return empty(http::status::forbidden);
    // Only acknowledged; nothing is removed here, and the session's key goes on working.
    if (request.method() == http::verb::delete_) return empty(http::status::ok);
    if (request.method() != http::verb::post) return empty(http::status::method_not_allowed);
    auto body = parse_json(request.body());
    // A JSON array, and so a batch of calls, is refused here with 400.
    if (!body || !body->is_object()) return empty(http::status::bad_request);
    const json::object& message = body->get_object();
    const json::value* id = message.if_contains("id");
    // In JSON-RPC a message without an id is a notification and gets no reply, so it is accepted
    // with an empty body whatever its method. A null id is treated the same way.
    if (!id || id->is_null()) return empty(http::status::accepted);
    const json::value* found_params = message.if_contains("params");
    json::value params = found_params ? *found_params : json::value();
    const json::value* found_method = message.if_contains("method");
    // A missing or non-string method becomes an empty name, which matches no branch and gets the
    // error at the end.
    std::string_view method = found_method && found_method->is_string() ? std::string_view(found_method->get_string())
                                                                        : std::string_view();
    if (method == "ping") return json_response(http::status::ok, result_envelope(*id, json::object{}));
    if (method == "initialize") return json_response(http::status::ok, result_envelope(*id, initialize_result(params)));
    if (method == "tools/list") {
        auto names = folder_commands(*files, session->folder);
        return json_response(http::status::ok,
                             result_envelope(*id, json::object{{"tools", screen_tool_list(*files, *session, names)}}));
    }
    if (method == "tools/call") {
        count_call(*files, *session, executor);
        // The task keeps the writing end and the response carries the reading end, so the response
        // can go out while the tool is still running.
        auto [writer, reader] = make_body_stream(executor, kToolCallQueue);
        // The task turns every failure of a tool into its answer; what is
        // left is a failure of the program itself, reported under a name
        // that never holds the session key.
        files->runtime.spawn(executor, "a tools/call answer",
                             tool_call_task(std::move(writer), *id, std::move(params), session, files));
        // The status goes out before the outcome is known, so a tool's failure can only be told
        // inside the stream.
        ServedResponse response = plain_response(http::status::ok);
        response.headers.set(http::field::content_type, "text/event-stream");
        response.headers.set(http::field::cache_control, "no-cache");
        response.stream.emplace(std::move(reader));
        return response;
    }
    // -32601 is JSON-RPC's code for an unknown method; the HTTP status stays 200 because the
    // request itself was understood.
    return json_response(http::status::ok,
                         json::object{{"jsonrpc", "2.0"},
                                      {"id", *id},
                                      {"error", json::object{{"code", -32601}, {"message", "Not available"}}}});
}

// Runs one tools/call from first piece to final message. Its parameters are taken by value because
// the task outlives the request that started it.
asio::awaitable<void> tool_call_task(BodyWriter out, json::value id, json::value params,
                                     std::shared_ptr<ToolSession> session, std::shared_ptr<FilesState> files) {
    using asio::experimental::awaitable_operators::operator||;
    // Goes out before the tool starts, so the client sees life at once; if it cannot be sent, the
    // tool is not run.
    if (!co_await out.send(std::string(kWorking))) co_return;
    boost::system::error_code no_token;
    // Points into `params`, or is null when the client sent no token. `params` must therefore stay
    // unchanged until the race is over, which is why the arguments below are copied out, not
    // moved.
    const json::value* token = params.find_pointer("/_meta/progressToken", no_token);
    std::string name;
    // A call without arguments gets an empty object; given ones are passed on whatever their type,
    // for the tool to judge.
    json::value arguments = json::object();
    if (const auto* object = params.if_object()) {
        if (const auto* given = object->if_contains("name"); given && given->is_string()) name = given->get_string();
        if (const auto* given = object->if_contains("arguments")) arguments = *given;
    }
    // One race: the tool against its keep-alive pieces and the peer going away.
    if (out.gone().is_cancelled()) co_return;
    // The first side to finish cancels the other. Index 0 is the tool's outcome; index 1 means the
    // keep-alive loop ended because the reader is gone, and then no answer is written.
    auto first = co_await (guarded_dispatch(files, session, std::move(name), std::move(arguments)) ||
                           keep_alive_until_gone(out, token));
    if (first.index() != 0) co_return;
    json::value final_answer = result_envelope(id, call_result(std::move(std::get<0>(first)), *session));
    // A peer gone by now has nobody left to read the answer.
    (void)co_await out.send("event: message\ndata: " + write_json(final_answer) + "\n\n");
}

// Prepares the undo folder first, so a data folder that cannot be used fails before any server
// exists. The caller must hold the returned pointer: the callbacks hold only weak ones, and once
// the state is gone they answer 503.
std::expected<std::shared_ptr<FilesState>, std::string> bind_tool_endpoint(Runtime& runtime,
                                                                           const fs::path& data_folder,
                                                                           MoveToTrash move_to_trash) {
    const fs::path undo = data_folder / "undo";
    if (auto made = make_private_folders(undo); !made) return std::unexpected(std::move(made.error()));
    sweep_undo_folder(undo, std::chrono::system_clock::now());
    auto files = std::make_shared<FilesState>(runtime);
    files->pictures_dir = data_folder / "pictures";
    files->undo_dir = undo;
    files->commands_file = data_folder / "commands.json";
    files->move_to_trash = std::move(move_to_trash);
    // The server must not keep the state alive: the state holds the server.
    std::weak_ptr<FilesState> weak = files;
    auto handler = [weak](ServedRequest request) -> asio::awaitable<ServedResponse> {
        // The key is a view into `request`, which lives in this coroutine's frame until the answer
        // is made.
        auto key = key_of_target(std::string_view(request.target().data(), request.target().size()));
        if (!key) co_return plain_response(http::status::not_found);
        auto alive = weak.lock();
        if (!alive) co_return plain_response(http::status::service_unavailable);
        co_return mcp_endpoint(alive, *key, request, co_await asio::this_coro::executor);
    };
    // The key and Host are checked before any body is read, and a
    // connection without a key gets only a short wait for its header.
    auto check_head = [weak](const ServedRequest& head) {
        auto alive = weak.lock();
        if (!alive) return HeadCheck{.refusal = http::status::service_unavailable};
        return check_tool_request_head(*alive, head);
    };
    // Port 0 lets the system pick a free port, so the real number is known only after the start.
    auto server = HttpServer::start(runtime,
                                    HttpServerOptions{.address = "127.0.0.1",
                                                      .port = 0,
                                                      .body_limit = kToolRequestLimit,
                                                      .check_head = std::move(check_head),
                                                      .unknown_header_timeout = tool_header_wait()},
                                    std::move(handler));
    if (!server) return std::unexpected(std::move(server.error()));
    // The Host check compares against this number, so it must be the port the server really got.
    files->port = (*server)->port();
    files->server = std::move(*server);
    return files;
}

}  // namespace qv
