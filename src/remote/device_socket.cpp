/*
 * Carries a remote page's WebSocket from its opening request to its last frame.
 * remote_socket_upgrade checks pairing and origin, then answers with a callback that runs
 * remote_socket_session. The session enters a send callback and a cancel token in
 * remote.device_sockets, spawns one writer on the socket's strand and reads frames itself.
 * handle_frame turns a frame into a command, whose answer returns through the connection's
 * FrameQueue. Two tokens tie the halves together: cancel makes the queue drain or the connection
 * break, and writer_done releases the reader.
 */
#include "remote/device_socket.h"

#include "remote/device_pages.h"
#include "remote/device_server.h"
#include "remote/headers.h"
#include "remote/socket_commands.h"
#include "sync/sync.h"
#include "util/runtime.h"
#include "util/time.h"
#include "voice/voice_typing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <vector>

namespace qv {

namespace {

namespace websocket = boost::beast::websocket;
// Errors come back as values, so a socket that closes ends a loop through an ordinary check and
// not through an exception.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kSubProtocol = "quorvane";

#ifdef QUORVANE_TEST_BUILD
// The static guards only its own construction; whoever reads or replaces the runner holds
// g_test_runner_lock.
SocketCommandRunner& test_runner() {
    static SocketCommandRunner runner;
    return runner;
}
std::mutex g_test_runner_lock;
std::atomic<std::size_t> g_dropped_answers{0};
#endif

asio::awaitable<std::expected<json::value, std::string>> run_command(std::shared_ptr<RemoteState> remote,
                                                                     std::uint64_t connection, std::string cmd,
                                                                     json::value args) {
#ifdef QUORVANE_TEST_BUILD
    // Copied out because the mutex must not be held across a co_await. The copy also keeps a
    // lambda's captures alive while its coroutine runs, even if a test sets another runner
    // meanwhile.
    SocketCommandRunner runner;
    {
        std::lock_guard guard(g_test_runner_lock);
        runner = test_runner();
    }
    if (runner) co_return co_await runner(std::move(remote), connection, std::move(cmd), std::move(args));
#endif
    co_return co_await remote_socket_command(std::move(remote), connection, std::move(cmd), std::move(args));
}

ServedResponse refusal(http::status status, std::string body) {
    return security_headers(status, "text/plain", std::move(body));
}

// The result points into the caller's text and lives no longer than it.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The entries of Sec-WebSocket-Protocol, trimmed, in order.
std::vector<std::string_view> offered_protocols(const ServedRequest& request) {
    std::vector<std::string_view> entries;
    auto found = request.find(http::field::sec_websocket_protocol);
    if (found == request.end()) return entries;
    std::string_view value(found->value().data(), found->value().size());
    // For "quorvane, abc" the comma is at 8, which gives "quorvane"; from 9 on no comma is left,
    // so " abc" is trimmed to "abc" and the loop ends. An empty value or a trailing comma gives an
    // empty entry, which matches nothing later.
    for (std::size_t start = 0;;) {
        const auto comma = value.find(',', start);
        entries.push_back(trim_blanks(value.substr(start, comma == value.npos ? value.npos : comma - start)));
        if (comma == value.npos) break;
        start = comma + 1;
    }
    return entries;
}

// A space (0x20), DEL (0x7F) and the bytes above it are refused as well as control characters; an
// empty text passes.
bool visible_or_tabs(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 0x21 || byte > 0x7E)) return false;
    }
    return true;
}

// What the WebSocket layer needs before it can accept; anything else is
// left to it, so that it refuses with its own answer.
bool looks_like_opening(const ServedRequest& request) {
    if (!websocket::is_upgrade(request)) return false;
    if (request.find(http::field::sec_websocket_key) == request.end()) return false;
    // An absent field reads as empty text here, so a request without a version fails the
    // comparison too.
    return request[http::field::sec_websocket_version] == "13";
}

// The device whose token the request offers beside "quorvane" in the
// subprotocol, ignoring its cookie and bearer.
std::optional<std::string> subprotocol_device(RemoteState& remote, const ServedRequest& request) {
    auto found = request.find(http::field::sec_websocket_protocol);
    if (found == request.end()) return std::nullopt;
    // paired_device_for runs on a header set holding this one field, so the cookie that let the
    // request past the first check cannot count a second time.
    RequestHeaders only;
    only.set(http::field::sec_websocket_protocol, found->value());
    return paired_device_for(remote, only);
}

void mark_seen(RemoteState& remote, std::string_view device_id) {
    // Held until the save returns, so that what is written is the list just changed. An id that
    // matches no peer changes nothing, and the save still runs.
    auto cfg = remote.sync->cfg().lock();
    const std::int64_t now = unix_seconds_now();
    for (Peer& peer : cfg->peers)
        if (peer.id == device_id) peer.seen = now;
    save_devices_or_log(*remote.sync, *cfg, "a device's last visit");
}

// The sockets that make room for one more of `device_id`, taken out of the
// table; the caller holds its mutex and ends them once it is let go.
std::vector<DeviceSocket> make_room(std::map<std::uint64_t, DeviceSocket>& sockets, std::string_view device_id) {
    // The new socket is not in the table yet, hence ">=" in both loops: a device with 8 open
    // sockets loses its oldest and has 7, and the new one makes 8 again. The second loop does the
    // same for the whole table at 64.
    std::vector<DeviceSocket> taken;
    auto take_oldest_of = [&](std::string_view id) {
        // The table is in connection order, which is their age.
        auto oldest = std::ranges::find_if(sockets, [&](const auto& entry) { return entry.second.device_id == id; });
        if (oldest == sockets.end()) return;
        taken.push_back(std::move(oldest->second));
        sockets.erase(oldest);
    };
    const auto count_of = [&](std::string_view id) {
        return static_cast<std::size_t>(
            std::ranges::count_if(sockets, [&](const auto& entry) { return entry.second.device_id == id; }));
    };
    while (count_of(device_id) >= kSocketsPerDevice) take_oldest_of(device_id);
    while (sockets.size() >= kSocketsInAll) {
        std::map<std::string_view, std::size_t> counts;
        for (const auto& [number, socket] : sockets) ++counts[socket.device_id];
        // The map is sorted by id and the first maximum wins, so among devices holding equally
        // many the smallest id gives up a socket. The table holds at least kSocketsInAll entries
        // here, so there is always a maximum.
        const auto heaviest = std::ranges::max_element(counts, {}, [](const auto& entry) { return entry.second; });
        // The key is a view of the device_id inside a table entry that this call moves out and
        // erases, so the call gets its own copy. The counts are rebuilt each round for the same
        // reason.
        take_oldest_of(std::string(heaviest->first));
    }
    return taken;
}

// The loop's hold on one connection, shared with the callbacks that end it.
struct Connection {
    std::shared_ptr<WebSocketStream> socket;
    // Reads, writes and the closing of the socket all happen on this executor, so they never
    // overlap.
    asio::any_io_executor strand;
    std::shared_ptr<FrameQueue> queue;
    // Shared with the table entry and the queue's overflow; the session's callback decides between
    // letting the queue drain and cutting the connection.
    CancelToken cancel;
    // Cancelled when the writer ends, for whatever reason; the read loop and the end of the
    // session wait on it.
    CancelToken writer_done;
};

// The TCP connection closed under the WebSocket: every wait on it ends.
void break_connection(const std::shared_ptr<Connection>& connection) {
    // Posted because the caller may be on any thread while the socket belongs to its strand. The
    // weak pointer lets a late post find the connection gone and do nothing.
    asio::post(connection->strand, [weak = std::weak_ptr(connection)] {
        auto alive = weak.lock();
        if (!alive) return;
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*alive->socket).socket().close(ignored);
    });
}

void handle_frame(const std::shared_ptr<RemoteState>& remote, const std::shared_ptr<FrameQueue>& queue,
                  std::uint64_t connection, std::string_view text) {
    auto parsed = parse_json(text);
    // Text that is not JSON gets no answer, as it has no id to answer to.
    if (!parsed) return;
    // Fields that are missing keep these defaults and the frame still goes on as a command: [1]
    // runs with a null id, an empty cmd and null args.
    json::value id = nullptr;
    std::string cmd;
    json::value args = nullptr;
    if (const auto* frame = parsed->if_object()) {
        if (const auto* value = frame->if_contains("id")) id = *value;
        if (const auto* value = frame->if_contains("cmd"); value && value->is_string())
            cmd = std::string(value->get_string());
        if (const auto* value = frame->if_contains("args")) args = *value;
    }
    // "run" and "sync" change the device view: applied in frame order.
    if (cmd == "run" || cmd == "sync") {
        // Runs on the reader's strand before the next frame is read, which is what keeps the frame
        // order.
        const auto result = cmd == "run" ? socket_run(*remote, connection, args) : socket_sync(*remote, connection, args);
        // A closed queue means the connection is gone, and its answer with it.
        (void)queue->push(send_socket_reply(id, result));
        return;
    }
    // Other commands become tasks of their own, so a slow one does not hold up reading. Their
    // answers may leave in another order than the commands came; the id matches them up.
    remote->app->runtime().spawn("a device command",
                                 remote_command_task(remote, queue, connection, std::move(id), std::move(cmd),
                                                     std::move(args)));
}

}  // namespace

FrameQueue::FrameQueue(std::size_t limit, std::function<void()> overflow) :
    m_limit(limit), m_overflow(std::move(overflow)) {}

// The waiter and the overflow callback are taken out under the lock and called after it. The
// session's overflow leads to overflowed(), which locks m_lock again, so a call from inside could
// lock up.
bool FrameQueue::push(std::string frame) {
    std::optional<CancelToken> wake;
    std::function<void()> overflow;
    std::deque<std::string> dropped;
    {
        std::lock_guard guard(m_lock);
        if (m_closed) return false;
        // With a limit of 67108864 and 67108860 bytes queued, a frame of 4 bytes still fits and
        // one of 5 overflows. A single frame above the limit overflows even an empty queue. The
        // frame that overflows is lost with the rest.
        if (m_bytes + frame.size() > m_limit) {
            m_closed = true;
            m_overflowed = true;
            m_bytes = 0;
            // Swapped into a local so that up to the whole limit of text is freed after the lock
            // is released.
            dropped.swap(m_frames);
            overflow = std::move(m_overflow);
            wake = std::exchange(m_waiter, std::nullopt);
        } else {
            m_bytes += frame.size();
            m_frames.push_back(std::move(frame));
            wake = std::exchange(m_waiter, std::nullopt);
        }
    }
    if (wake) wake->cancel();
    if (overflow) overflow();
    // A callback taken out above marks this push as the one that overflowed, so the queue must be
    // built with a callback that is not empty.
    return !overflow;
}

void FrameQueue::close() {
    std::optional<CancelToken> wake;
    {
        std::lock_guard guard(m_lock);
        // The frames stay, so pop still hands them out before it reports the end; the wake below
        // lets a waiting writer see that the queue is closed.
        m_closed = true;
        wake = std::exchange(m_waiter, std::nullopt);
    }
    if (wake) wake->cancel();
}

// For a writer whose socket has failed. It leaves m_overflowed alone, so a failed write is not
// mistaken for an overflow.
void FrameQueue::abandon() {
    std::deque<std::string> dropped;
    std::optional<CancelToken> wake;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        m_bytes = 0;
        dropped.swap(m_frames);
        wake = std::exchange(m_waiter, std::nullopt);
    }
    if (wake) wake->cancel();
}

bool FrameQueue::overflowed() const {
    std::lock_guard guard(m_lock);
    return m_overflowed;
}

asio::awaitable<std::optional<std::string>> FrameQueue::pop() {
    for (;;) {
        // A new token each round, since the last one may already be cancelled.
        CancelToken wake;
        {
            std::lock_guard guard(m_lock);
            if (!m_frames.empty()) {
                std::string frame = std::move(m_frames.front());
                m_frames.pop_front();
                m_bytes -= frame.size();
                co_return std::optional<std::string>(std::move(frame));
            }
            // Checked only after the frames, so a closed queue is emptied first.
            if (m_closed) co_return std::optional<std::string>();
            // Stored under the same lock that found the queue empty, so no push can slip in
            // between and leave the reader asleep. There is one slot: a second reader would
            // overwrite the first one's token and leave it waiting.
            m_waiter = wake;
        }
        co_await wake.wait();
    }
}

// The key tells success from failure, not the value: a command that yields null answers {"id": 7,
// "ok": null}.
std::string send_socket_reply(const json::value& id, const std::expected<json::value, std::string>& result) {
    if (result) return write_json(json::object{{"id", id}, {"ok", *result}});
    return write_json(json::object{{"id", id}, {"err", result.error()}});
}

// Holds the queue but neither the socket nor the Connection, so a long command may outlive its
// connection; its push then finds the queue closed.
asio::awaitable<void> remote_command_task(std::shared_ptr<RemoteState> remote, std::shared_ptr<FrameQueue> queue,
                                          std::uint64_t connection, json::value id, std::string cmd,
                                          json::value args) {
    auto result = co_await run_command(std::move(remote), connection, std::move(cmd), std::move(args));
    const bool queued = queue->push(send_socket_reply(id, result));
#ifdef QUORVANE_TEST_BUILD
    if (!queued) ++g_dropped_answers;
#else
    // An answer whose connection is gone is dropped: nobody waits for it.
    (void)queued;
#endif
}

asio::awaitable<void> socket_writer(std::shared_ptr<WebSocketStream> socket, std::shared_ptr<FrameQueue> queue) {
    socket->text(true);
    while (auto frame = co_await queue->pop()) {
        // The frame stays in this coroutine until the write completes, as the buffer only refers
        // to it. Waiting here also keeps to one write at a time, which Beast requires.
        auto [error, written] = co_await socket->async_write(asio::buffer(*frame), kAsTuple);
        if (error) {
            // Without this, later pushes would pile up in a queue that nobody reads.
            queue->abandon();
            co_return;
        }
    }
    // After an overflow break_connection cuts the socket, so no closing handshake is tried.
    if (queue->overflowed()) co_return;
    // A device that never answers the close gets its connection cut.
    using asio::experimental::awaitable_operators::operator||;
    auto closing = socket->async_close(websocket::close_code::normal, kAsTuple);
    auto waiting = sleep_for(kSocketDrainWait);
    const auto winner = co_await (std::move(closing) || std::move(waiting));
    // Index 0 means the close finished, with or without an error, since errors are values here.
    // Index 1 means kSocketDrainWait ran out first.
    if (winner.index() != 0) {
        boost::system::error_code ignored;
        boost::beast::get_lowest_layer(*socket).socket().close(ignored);
    }
}

asio::awaitable<void> remote_socket_session(std::shared_ptr<RemoteState> remote, std::string device_id,
                                            std::shared_ptr<WebSocketStream> socket) {
    // The callbacks registered below hold this weakly, and the overflow callback holds only the
    // token. A strong hold from the queue or the token back to the Connection would be a cycle
    // that never frees the socket.
    auto connection = std::make_shared<Connection>();
    connection->socket = socket;
    connection->strand = co_await asio::this_coro::executor;
    // Overflow runs under the sockets' mutex (inside a push): it only cancels.
    connection->queue = std::make_shared<FrameQueue>(kSocketQueueLimit, [token = connection->cancel] { token.cancel(); });
    // Numbers only rise, so the table's key order is the age order that make_room relies on.
    const std::uint64_t number = remote->next_connection.fetch_add(1);
    std::vector<DeviceSocket> pushed_out;
    {
        // Making room and inserting happen under one lock, so two openings at the same time cannot
        // both take the last place.
        std::lock_guard guard(remote->device_sockets_lock);
        pushed_out = make_room(remote->device_sockets, device_id);
        remote->device_sockets.insert_or_assign(
            number, DeviceSocket{.device_id = device_id,
                                 .send = [queue = std::weak_ptr(connection->queue)](std::string frame) {
                                     auto alive = queue.lock();
                                     return alive && alive->push(std::move(frame));
                                 },
                                 .cancel = connection->cancel});
    }
    // Without a "bye": such a page only connects again, while one told "off"
    // or "removed" would say something untrue.
    for (auto& old : pushed_out) old.cancel.cancel();
    // Ended from elsewhere ("bye") the queued frames still go out, then the
    // close; past the queue's bound the connection is cut at once.
    const auto on_cancel = connection->cancel.on_cancel([weak = std::weak_ptr(connection)] {
        // May run on any thread: close() takes the queue's own lock and break_connection posts to
        // the strand, so the socket is not touched here.
        auto alive = weak.lock();
        if (!alive) return;
        if (alive->queue->overflowed()) break_connection(alive);
        else alive->queue->close();
    });

    Runtime& runtime = remote->app->runtime();
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters but not the captures of a temporary lambda.
    runtime.spawn(connection->strand, "a device socket's writer",
                  [](std::shared_ptr<WebSocketStream> socket, std::shared_ptr<FrameQueue> queue,
                     CancelToken done) -> asio::awaitable<void> {
                      // Signals from a destructor, so an exception in the writer also releases the
                      // reader.
                      struct Done {
                          CancelToken token;
                          ~Done() { token.cancel(); }
                      } finished{done};
                      co_await socket_writer(std::move(socket), std::move(queue));
                  }(socket, connection->queue, connection->writer_done));

    boost::beast::flat_buffer buffer;
    for (;;) {
        // Once the writer is done the socket is closed or broken: the read may go.
        auto read = co_await race_cancel(connection->writer_done, socket->async_read(buffer, kAsTuple));
        if (!read) break;
        auto [error, size] = *read;
        // A frame that arrives after the cancel is not run.
        if (error || connection->cancel.is_cancelled()) break;
        // Binary messages are ignored, and the connection goes on.
        if (!socket->got_text()) {
            buffer.consume(buffer.size());
            continue;
        }
        const std::string text = boost::beast::buffers_to_string(buffer.data());
        // Without this the next message would be appended to the one already handled.
        buffer.consume(buffer.size());
        handle_frame(remote, connection->queue, number, text);
    }

    {
        // Erased first, so that no new frames are sent to this connection through the table. If
        // make_room has already taken the entry out, this does nothing.
        std::lock_guard guard(remote->device_sockets_lock);
        remote->device_sockets.erase(number);
    }
    connection->cancel.remove_on_cancel(on_cancel);
    // The callback is gone by now, so an overflow it did not see is handled here.
    if (connection->queue->overflowed()) break_connection(connection);
    // When the device hung up, nothing else has closed the queue yet; without this the writer
    // would wait in pop for ever.
    connection->queue->close();
    // Ends the voice turn only when this very connection owned it, not another page of the same
    // device.
    if (clear_voice_owner(*remote, number))
        if (auto voice = remote->app->state<Voice>()) voice_end_turn(voice);
    // The last frames (a "bye" above all) get a while to reach the device;
    // the writer runs on past it if it must.
    // Either way the session ends here; which one won does not matter.
    if (!connection->writer_done.is_cancelled())
        (void)co_await race_cancel(connection->writer_done, sleep_for(kSocketDrainWait));
}

asio::awaitable<ServedResponse> remote_socket_upgrade(std::shared_ptr<RemoteState> remote, ServedRequest request) {
    if (!looks_like_opening(request)) {
        ServedResponse refused;
        // An upgrade that does nothing still sends the request on to the WebSocket layer, whose
        // accept then refuses it.
        refused.upgrade = [](std::shared_ptr<WebSocketStream>) -> asio::awaitable<void> { co_return; };
        co_return refused;
    }
    auto device = paired_device_for(*remote, request);
    if (!device) co_return refusal(http::status::unauthorized, "Pair this device first");

    auto origin_field = request.find(http::field::origin);
    // Browsers send Origin with each WebSocket opening; a client that leaves it out is refused
    // even with a valid token.
    if (origin_field == request.end()) co_return refusal(http::status::forbidden, "Not from this page");
    const std::string_view origin(origin_field->value().data(), origin_field->value().size());
    if (!visible_or_tabs(origin)) co_return refusal(http::status::forbidden, "Not from this page");
    const auto scheme_end = origin.find("://");
    const std::string_view after = scheme_end == origin.npos ? std::string_view() : origin.substr(scheme_end + 3);
    const auto host = host_header(request);
    const bool own_page = host && after == *host;
    if (!own_page) {
        // Cookies ignore ports: another page on this machine must show the token itself.
        if (!is_tailnet_origin(*remote, origin)) co_return refusal(http::status::forbidden, "Not from this page");
        // Replaces the device found above: the session and the last visit belong to the device of
        // the token, even if the cookie named another.
        device = subprotocol_device(*remote, request);
        if (!device) co_return refusal(http::status::forbidden, "Not from this page");
    }

    // Comes after both checks, so a refused request does not count as a visit.
    mark_seen(*remote, *device);

    ServedResponse answer;
    // The token itself is never named back.
    for (std::string_view entry : offered_protocols(request))
        if (entry == kSubProtocol) {
            // The answer may name only an entry that was offered, and browsers drop a socket when
            // they offered some and none is chosen.
            answer.headers.set(http::field::sec_websocket_protocol, kSubProtocol);
            break;
        }
    // Not a coroutine itself: it passes copies to the session, which therefore does not depend on
    // this callback staying alive.
    answer.upgrade = [remote, id = std::move(*device)](std::shared_ptr<WebSocketStream> socket) {
        return remote_socket_session(remote, id, std::move(socket));
    };
    co_return answer;
}

Route device_socket_route(const std::shared_ptr<RemoteState>& remote) {
    // This handler is a coroutine that reads its capture through the lambda, so the Route must
    // outlive the requests it serves.
    return Route{http::verb::get, "/ws", [remote](RouteRequest request) -> asio::awaitable<ServedResponse> {
                     co_return co_await remote_socket_upgrade(remote, std::move(request.http));
                 }};
}

#ifdef QUORVANE_TEST_BUILD
void set_socket_command_runner_for_tests(SocketCommandRunner runner) {
    std::lock_guard guard(g_test_runner_lock);
    test_runner() = std::move(runner);
}

std::size_t dropped_socket_answers_for_tests() { return g_dropped_answers.load(); }
#endif

}  // namespace qv
