/*
 * Drives a running HttpServer over loopback sockets and checks what a peer sees: answers,
 * refusals, timeouts, streamed bodies, upgrades and shutdown. Most tests build a ServerFixture,
 * which starts a server on its own Runtime, and then talk to the reported port through blocking
 * Clients on the test thread. Handlers and head checkers run on the runtime's side, so tests wait
 * on a future, poll or take a lock before they look at what those recorded. State that a handler
 * captures by reference is declared before the fixture, so that it outlives the server. Several
 * tests turn on the difference between a known connection, whose head check said so, and a
 * stranger, whose head check has not.
 */
#include "util/http_server.h"

#include "util/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace qv {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The bound for waits that are expected to succeed, so it is generous: only a failing test uses it
// up. Shorter waits in the tests are those where running out of time is itself the expected
// result.
constexpr auto kWaitLimit = 10s;

// Polls until `ready` holds; false after kWaitLimit.
template <class F>
bool eventually(F ready) {
    // The steady clock is used because a change of the wall clock would stretch or cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    // The condition is asked before the deadline, so one that already holds returns at once, and
    // one that came true during the last sleep still counts.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A blocking HTTP client on a single connection. Its io_context is never run, since synchronous
// operations do not need that. Failures in connecting, sending and reading messages are thrown as
// boost::system::system_error; read_to_end and closed_within take an error as the end of the
// connection instead.
class Client {
public:
    // From `from`, any address of the loopback network.
    explicit Client(std::uint16_t port, const char* from = "127.0.0.1") : m_socket(m_context) {
        m_socket.open(tcp::v4());
        // Port 0 lets the kernel pick the source port; only the address matters, because the
        // server counts strangers by it. The socket has to be opened before it can be bound.
        m_socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        // This returns once the kernel has completed the handshake, which can be before the server
        // has accepted the connection.
        m_socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // A test that goes wrong must not hang on a read.
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    // Sends exactly these bytes with no framing added, so a test can send half a request, two at
    // once or no HTTP at all.
    void send_raw(std::string_view bytes) { asio::write(m_socket, asio::buffer(bytes)); }
    http::response<http::string_body> request(http::verb verb, std::string target, std::string body = {}) {
        // 11 is Beast's number for HTTP/1.1, where a connection stays open unless one side says
        // otherwise. Repeated calls on one Client rely on that.
        http::request<http::string_body> message(verb, target, 11);
        message.set(http::field::host, "127.0.0.1");
        message.body() = std::move(body);
        // Derives Content-Length from the body, so it must follow the assignment above: "body"
        // gives 4. An empty body gives 0 with POST and no such header with GET.
        message.prepare_payload();
        http::write(m_socket, message);
        return read();
    }
    // Reads one message and leaves surplus bytes in m_buffer for the next call. The parser is not
    // told which method was asked, so it would wait for the body that a HEAD answer announces but
    // does not carry; such an answer needs read_to_end.
    http::response<http::string_body> read() {
        http::response<http::string_body> response;
        http::read(m_socket, m_buffer, response);
        return response;
    }
    // Everything until the server closes the connection.
    std::string read_to_end() {
        // An earlier read() may have taken more from the socket than its own message, so those
        // bytes come first. A flat_buffer is contiguous, so one pointer and a size cover it.
        std::string all(static_cast<const char*>(m_buffer.data().data()), m_buffer.size());
        m_buffer.clear();
        boost::system::error_code error;
        char piece[4096];
        for (;;) {
            // At the end of the stream this gives 0 bytes and an error, so appending before the
            // check is harmless. A reset ends the loop just as an orderly close does, and an empty
            // result therefore means closed with nothing sent.
            std::size_t got = m_socket.read_some(asio::buffer(piece), error);
            all.append(piece, got);
            if (error) break;
        }
        return all;
    }
    // Reads made directly on the socket bypass m_buffer: they do not see what it holds, and read()
    // will not see what they took.
    tcp::socket& socket() { return m_socket; }
    // Whether the server closes the connection within `limit`, once what it sent is read.
    bool closed_within(std::chrono::milliseconds limit) {
        // One deadline covers the whole loop, so a server that keeps sending small pieces cannot
        // extend the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char piece[4096];
        for (;;) {
            // A remainder under one millisecond is cut to 0 and counts as expired. The test for
            // zero or less also keeps a negative number from poll, which would take it as waiting
            // without limit.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{.fd = m_socket.native_handle(), .events = POLLIN, .revents = 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            // Data is read and thrown away to reach the close behind it, so a later read() cannot
            // get it back. A result of 0 is an orderly close and -1 covers a reset; both count as
            // closed.
            const ssize_t got = ::recv(m_socket.native_handle(), piece, sizeof piece, MSG_DONTWAIT);
            if (got <= 0) return true;
        }
    }

private:
    // Must stay above m_socket, which is built from it and has to be destroyed before it.
    asio::io_context m_context;
    tcp::socket m_socket;
    beast::flat_buffer m_buffer;
};

// Puts target and body into one string, so a single comparison shows that both arrived: POST /n0
// with "body" gives "/n0:body", and GET /a gives "/a:".
ServedResponse echo(const ServedRequest& request) {
    ServedResponse response = plain_response(http::status::ok, std::string(request.target()) + ":" + request.body());
    response.headers.set(http::field::content_type, "text/plain");
    return response;
}

// Starts a server with the given handler and holds it for the test. A constructor cannot use
// ASSERT, so a failed start is only recorded and `server` stays null; tests assert on it before
// asking for the port.
struct ServerFixture {
    explicit ServerFixture(HttpHandler handler, HttpServerOptions options = {}) {
        auto started = HttpServer::start(runtime, std::move(options), std::move(handler));
        EXPECT_TRUE(started) << (started ? "" : started.error());
        if (started) server = std::move(*started);
    }
    // Declared before `server`, so that it is destroyed after the fixture has let go of the server
    // that runs on it.
    Runtime runtime;
    std::shared_ptr<HttpServer> server;
};

TEST(HttpServer, answers_several_requests_on_one_kept_connection) {
    // The request is taken by value so that it lives in the coroutine's frame and stays valid
    // across suspensions.
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); });
    ASSERT_TRUE(fixture.server);
    EXPECT_NE(fixture.server->port(), 0);
    Client client(fixture.server->port());
    // The number in the target tells the answers apart: only the second request may get
    // "/n1:body". Had the server closed after the first answer, the second call would throw.
    for (int i = 0; i < 3; ++i) {
        auto response = client.request(http::verb::post, "/n" + std::to_string(i), "body");
        EXPECT_EQ(response.result(), http::status::ok);
        EXPECT_EQ(response.body(), "/n" + std::to_string(i) + ":body");
        EXPECT_EQ(response[http::field::content_type], "text/plain");
    }
}

TEST(HttpServer, refuses_what_is_over_its_limits_and_closes) {
    struct Case {
        std::string request;
        std::string_view status_line;
    };
    // Each case breaks one rule: a body one byte over the limit of 100, a header field that alone
    // exceeds 1024 bytes, and text the parser cannot take as a request.
    const Case cases[] = {
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'), "HTTP/1.1 413"},
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(2000, 'b') + "\r\n\r\n", "HTTP/1.1 431"},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
    };
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); },
                          HttpServerOptions{.body_limit = 100, .header_limit = 1024});
    ASSERT_TRUE(fixture.server);
    for (const auto& c : cases) {
        // Each case needs a fresh connection, since the previous one was closed. read_to_end
        // returns only on that close, so getting past it is the check that the server closes.
        Client client(fixture.server->port());
        client.send_raw(c.request);
        std::string answer = client.read_to_end();
        EXPECT_TRUE(answer.starts_with(c.status_line)) << answer.substr(0, 40);
    }
}

TEST(HttpServer, a_request_that_does_not_arrive_in_time_closes_the_connection) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); },
                          HttpServerOptions{.read_timeout = 200ms});
    ASSERT_TRUE(fixture.server);
    Client client(fixture.server->port());
    // The header is complete but only 3 of the 10 announced body bytes follow, so it is the wait
    // for the body that runs out.
    client.send_raw("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // The connection is dropped without any status line; an answer such as 408 would fail here.
    EXPECT_EQ(client.read_to_end(), "");
}

// A checker that knows the path "/key" only.
HeadCheck key_only(const ServedRequest& head) {
    // A refusal carries the status to answer with. Fields not named in the braces keep their
    // defaults, so the second result is known and refuses nothing.
    if (head.target() != "/key") return HeadCheck{.refusal = http::status::forbidden};
    return HeadCheck{.known = true};
}

TEST(HttpServer, a_refused_head_is_answered_before_its_body_and_the_connection_closed) {
    // Counted on the runtime's side and read by the test thread, hence atomic.
    std::atomic<int> handled{0};
    ServerFixture fixture(
        [&](ServedRequest request) -> asio::awaitable<ServedResponse> {
            ++handled;
            co_return echo(request);
        },
        HttpServerOptions{.check_head = key_only});
    ASSERT_TRUE(fixture.server);
    // Only the header is sent: the answer cannot wait for the 4 MiB it announces.
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
        Client stranger(fixture.server->port());
        // With the Expect header the client also asks whether it may go on. The 403 has to be the
        // first thing on the wire then too, so an interim "100 Continue" before it would fail the
        // check below.
        stranger.send_raw(std::string("POST /other HTTP/1.1\r\nHost: x\r\n") + expect +
                          "Content-Length: 4194304\r\n\r\n");
        const std::string answer = stranger.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    }
    Client known(fixture.server->port());
    EXPECT_EQ(known.request(http::verb::post, "/key", "body").body(), "/key:body");
    // Three requests reached the server and one reached the handler, so a refused head never gets
    // that far.
    EXPECT_EQ(handled.load(), 1);
}

TEST(HttpServer, a_connection_that_shows_no_key_gets_a_short_wait_and_makes_room) {
    // The known connection and three idle ones fill the limit of 4. The two timeouts are far
    // apart, 200ms and 10s, so the time taken to close tells which of them was applied.
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); },
                          HttpServerOptions{.read_timeout = 10s,
                                            .max_connections = 4,
                                            .check_head = key_only,
                                            .unknown_header_timeout = 200ms});
    ASSERT_TRUE(fixture.server);
    // A known connection keeps the full wait between its requests.
    Client known(fixture.server->port());
    // This round trip ensures that the server has already marked the connection as known before
    // the idle ones arrive.
    EXPECT_EQ(known.request(http::verb::get, "/key").result(), http::status::ok);
    // Held by pointer because a Client contains an io_context, which can be neither copied nor
    // moved when the vector grows.
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<Client>(fixture.server->port()));
    // The server is full: the next peer takes the place of the oldest stranger.
    Client late(fixture.server->port());
    EXPECT_EQ(late.request(http::verb::get, "/key").result(), http::status::ok);
    const auto started = std::chrono::steady_clock::now();
    // One idle connection is pushed out by `late`, and the other two run into the 200ms wait.
    // Finishing within 5s rules out the 10s read timeout as the cause.
    for (auto& client : idle) EXPECT_EQ(client->read_to_end(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Longer than the wait for strangers, so the two requests that follow succeed only if showing
    // a key has lifted it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(known.request(http::verb::get, "/key").result(), http::status::ok);
    EXPECT_EQ(late.request(http::verb::get, "/key").result(), http::status::ok);
}

TEST(HttpServer, expect_continue_gets_the_interim_answer_before_the_body) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); });
    ASSERT_TRUE(fixture.server);
    Client client(fixture.server->port());
    client.send_raw("POST /c HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
    // 25 is the exact length of the interim answer, 21 characters and two line ends. Nothing can
    // follow it yet, because the body has not been sent, so reading past m_buffer loses nothing.
    std::string interim(25, '\0');
    asio::read(client.socket(), asio::buffer(interim));
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // Sent only after the interim answer has been read; a server that waited for the body first
    // would leave both sides waiting.
    client.send_raw("hi");
    EXPECT_EQ(client.read().body(), "/c:hi");
}

TEST(HttpServer, a_streamed_body_arrives_in_order_and_the_connection_stays_usable) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> {
        if (request.target() != "/stream") co_return echo(request);
        // Room for two pieces while more are sent, so the feeder depends on the server draining
        // the stream as it goes.
        auto [writer, reader] = make_body_stream(co_await asio::this_coro::executor, 2);
        ServedResponse response = plain_response(http::status::ok);
        response.headers.set(http::field::content_type, "text/event-stream");
        response.stream.emplace(std::move(reader));
        // The writer is passed as a parameter because parameters move into the coroutine's frame.
        // A capture would live in the lambda object, which is gone once the handler returns.
        auto feed = [](BodyWriter out) -> asio::awaitable<void> {
            // Each send is awaited, which keeps the order and lets the feeder wait when the queue
            // is full. The empty piece after the loop is a trap: in chunked coding a chunk of size
            // zero ends the body, so "end\n" would be lost if it were written as one.
            for (int i = 0; i < 5; ++i) (void)co_await out.send("piece " + std::to_string(i) + "\n");
            (void)co_await out.send("");
            (void)co_await out.send("end\n");
        };
        // Runs beside the response. Awaiting it here would stall, since the queue fills before the
        // server has been given the reader. The stream ends when the feeder finishes and its
        // writer is destroyed.
        asio::co_spawn(co_await asio::this_coro::executor, feed(std::move(writer)), asio::detached);
        co_return response;
    });
    ASSERT_TRUE(fixture.server);
    Client client(fixture.server->port());
    auto streamed = client.request(http::verb::post, "/stream");
    EXPECT_TRUE(streamed.chunked());
    // Beast removes the chunk framing, so the body is the pieces joined, with no trace of the
    // empty one.
    EXPECT_EQ(streamed.body(), "piece 0\npiece 1\npiece 2\npiece 3\npiece 4\nend\n");
    EXPECT_EQ(client.request(http::verb::post, "/after", "x").body(), "/after:x");
}

TEST(HttpServer, a_peer_that_hangs_up_mid_stream_is_seen_as_gone) {
    std::promise<CancelToken> gone_promise;
    auto gone_future = gone_promise.get_future();
    // Keeps the writer alive after the handler has returned. Were it destroyed there, the stream
    // would simply end, and no hang-up in the middle could be observed.
    auto writer_slot = std::make_shared<std::optional<BodyWriter>>();
    ServerFixture fixture([&, writer_slot](ServedRequest) -> asio::awaitable<ServedResponse> {
        auto [writer, reader] = make_body_stream(co_await asio::this_coro::executor, 8);
        EXPECT_TRUE(writer.try_send("first\n"));
        // The token has to be taken before the writer is moved away on the next line.
        gone_promise.set_value(writer.gone());
        *writer_slot = std::move(writer);
        ServedResponse response = plain_response(http::status::ok);
        response.stream.emplace(std::move(reader));
        co_return response;
    });
    ASSERT_TRUE(fixture.server);
    {
        // The inner block is the hang-up: leaving it destroys the Client and closes the socket
        // while the stream is still open.
        Client client(fixture.server->port());
        client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        http::response_parser<http::string_body> parser;
        beast::flat_buffer buffer;
        // Reads the header only. A full read would wait for the end of a body that the held writer
        // keeps open.
        http::read_header(client.socket(), buffer, parser);
        ASSERT_EQ(gone_future.wait_for(kWaitLimit), std::future_status::ready);
    }
    CancelToken gone = gone_future.get();
    // The server notices the close in its own time, so the token is polled.
    EXPECT_TRUE(eventually([&] { return gone.is_cancelled(); }));
    // At most one piece was ever queued in a stream with room for 8, so the refusal comes from the
    // lost peer and not from a full queue.
    EXPECT_FALSE((*writer_slot)->try_send("late"));
    fixture.runtime.stop();
}

TEST(HttpServer, a_full_body_stream_drops_quick_pieces_and_waits_with_slow_ones) {
    Runtime runtime;
    // No server is involved; the test works both ends of the stream itself, with room for two
    // pieces.
    auto [writer, reader] = make_body_stream(runtime.make_strand(), 2);
    EXPECT_TRUE(writer.try_send("a"));
    EXPECT_TRUE(writer.try_send("b"));
    EXPECT_FALSE(writer.try_send("dropped"));
    std::promise<bool> sent;
    auto sent_future = sent.get_future();
    runtime.spawn("send", [&writer, &sent]() -> asio::awaitable<void> { sent.set_value(co_await writer.send("c")); });
    // Running into the timeout is the passing result: "a" and "b" fill the queue, so the awaited
    // send must still be waiting.
    EXPECT_EQ(sent_future.wait_for(50ms), std::future_status::timeout);
    std::promise<std::string> taken;
    auto taken_future = taken.get_future();
    runtime.spawn("read", [&reader, &taken, &writer]() -> asio::awaitable<void> {
        // What is queued comes out joined, in order.
        std::string bytes;
        while (bytes.size() < 3) bytes += *co_await reader.next();
        // Assigning a new writer destroys the old one, which ends the stream. By now three bytes
        // have been taken, so "c" has already come through.
        writer = make_body_stream(co_await asio::this_coro::executor, 1).first;  // the old writer is gone now
        // After the end next() gives an empty optional. Any further piece would turn the result
        // into "abc and then ..." and fail the comparison below.
        if (auto end = co_await reader.next()) bytes += " and then " + *end;
        taken.set_value(bytes);
    });
    ASSERT_EQ(sent_future.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_TRUE(sent_future.get());
    ASSERT_EQ(taken_future.wait_for(kWaitLimit), std::future_status::ready);
    EXPECT_EQ(taken_future.get(), "abc");
}

TEST(HttpServer, stop_closes_the_listener_and_open_connections) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); });
    ASSERT_TRUE(fixture.server);
    Client open(fixture.server->port());
    // The completed exchange shows that the connection was accepted and is idle when stop() is
    // called.
    EXPECT_EQ(open.request(http::verb::get, "/a").body(), "/a:");
    fixture.server->stop();
    EXPECT_EQ(open.read_to_end(), "");
    // After stop() a connection attempt may be refused, which throws, or may still complete and be
    // closed unanswered. Either counts as stopped, while an answer makes the poll try again.
    EXPECT_TRUE(eventually([&] {
        try {
            Client late(fixture.server->port());
            late.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
            return late.read_to_end().empty();
        } catch (const boost::system::system_error&) {
            return true;
        }
    }));
}

TEST(HttpServer, an_address_that_is_not_one_cannot_be_bound) {
    Runtime runtime;
    auto started = HttpServer::start(runtime, HttpServerOptions{.address = "not an address"},
                                     [](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); });
    ASSERT_FALSE(started);
    // A failed start comes back as a value with a text, not as an exception, and the exact text is
    // fixed here.
    EXPECT_EQ(started.error(), "could not resolve to any address");
}

TEST(HttpServer, header_text_takes_only_visible_ascii) {
    ServedRequest request;
    // Set as "X-Plain" and looked up as "x-plain", since field names ignore case. The tab shows
    // that it is accepted along with visible characters.
    request.set("X-Plain", "127.0.0.1:80 with\tspace");
    // The last two bytes are the UTF-8 form of an accented letter, both above the ASCII range. The
    // result is the same nullopt as for a missing header, so a caller cannot tell the two apart.
    request.set("X-Binary", "caf\xc3\xa9");
    EXPECT_EQ(header_text(request, "x-plain"), "127.0.0.1:80 with\tspace");
    EXPECT_EQ(header_text(request, "X-Binary"), std::nullopt);
    EXPECT_EQ(header_text(request, "X-Missing"), std::nullopt);
}

TEST(HttpServer, handler_and_head_checker_see_the_peer_and_a_checker_can_lower_the_body_limit) {
    // Guards `checked`, which the head checker fills on the runtime's side and the test thread
    // compares.
    std::mutex lock;
    std::vector<std::string> checked;
    HttpServerOptions options;
    options.check_head = [&](const ServedRequest& head) {
        std::lock_guard guard(lock);
        checked.push_back(peer_address(head) ? peer_address(head)->to_string() : "none");
        HeadCheck check{.known = true};
        if (head.target() == "/small") check.body_limit = 10;
        return check;
    };
    ServerFixture fixture(
        [](ServedRequest request) -> asio::awaitable<ServedResponse> {
            auto peer = peer_address(request);
            co_return plain_response(http::status::ok, (peer ? peer->to_string() : "none") + " " + request.body());
        },
        std::move(options));
    ASSERT_TRUE(fixture.server);
    Client client(fixture.server->port());
    // Exactly 10 bytes, so a body at the lowered limit still passes. The next request sends 20 on
    // the same connection, which shows that the lowering holds for one request only.
    EXPECT_EQ(client.request(http::verb::post, "/small", "0123456789").body(), "127.0.0.1 0123456789");
    EXPECT_EQ(client.request(http::verb::post, "/other", std::string(20, 'b')).body(), "127.0.0.1 " + std::string(20, 'b'));
    {
        std::lock_guard guard(lock);
        // Two requests give two entries, so the checker runs once for each request and not once
        // for the connection.
        EXPECT_EQ(checked, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
    }
    // Over the lowered limit, announced or in chunks.
    const std::string over[] = {
        "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n",
        "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n",
    };
    // The first announces 11 bytes and sends none, so it must be refused from its header. The
    // second announces no length: its first chunk brings 6 bytes, within the limit of 10, and the
    // second makes 12.
    for (const auto& request : over) {
        Client stranger(fixture.server->port());
        stranger.send_raw(request);
        const std::string answer = stranger.read_to_end();
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    }
}

TEST(HttpServer, a_head_request_gets_the_header_of_the_answer_without_its_body) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); });
    ASSERT_TRUE(fixture.server);
    Client client(fixture.server->port());
    // Both requests go out in one write. The GET asks for the connection to be closed, which is
    // what lets read_to_end finish.
    client.send_raw("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read_to_end();
    // The Content-Length of "/page:" and no body before the next answer.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The search starts at 1 to skip the status line at position 0 and find that of the second
    // answer. Everything before it belongs to the HEAD answer, which must therefore end with the
    // blank line after its header.
    const auto second = answer.find("HTTP/1.1 200 OK\r\n", 1);
    ASSERT_NE(second, std::string::npos) << answer;
    const std::string first = answer.substr(0, second);
    EXPECT_NE(first.find("Content-Length: 6\r\n"), std::string::npos) << first;
    EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;
    EXPECT_TRUE(answer.ends_with("/next:")) << answer;
}

TEST(HttpServer, a_websocket_opening_is_handed_to_the_session_with_the_answer_headers) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> {
        if (request.target() != "/ws") co_return echo(request);
        ServedResponse answer;
        answer.headers.set(http::field::sec_websocket_protocol, "quorvane");
        // The handler returns this callback inside its answer, and the session runs later with the
        // opened socket. It captures nothing, so it depends on nothing in the finished handler.
        answer.upgrade = [](std::shared_ptr<WebSocketStream> socket) -> asio::awaitable<void> {
            beast::flat_buffer buffer;
            // as_tuple delivers errors as values, so a peer that leaves ends the session quietly
            // instead of throwing out of it.
            auto [error, read] = co_await socket->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            // Needs a name because asio::buffer only refers to the bytes, and they must last until
            // the write below has completed.
            const std::string text = beast::buffers_to_string(buffer.data()) + " back";
            socket->text(true);
            (void)co_await socket->async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
            (void)co_await socket->async_close(beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
        };
        co_return answer;
    });
    ASSERT_TRUE(fixture.server);
    asio::io_context context;
    beast::websocket::stream<tcp::socket> client(context);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fixture.server->port()));
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(client.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The decorator edits the opening request before it is sent, so it has to be installed before
    // the handshake. It offers two protocols, and the answer must name just the one the handler
    // chose.
    client.set_option(beast::websocket::stream_base::decorator([](beast::websocket::request_type& opening) {
        opening.set(http::field::sec_websocket_protocol, "quorvane, abc");
    }));
    beast::websocket::response_type opened;
    client.handshake(opened, "127.0.0.1", "/ws");
    EXPECT_EQ(opened.result(), http::status::switching_protocols);
    EXPECT_EQ(opened[http::field::sec_websocket_protocol], "quorvane");
    client.text(true);
    client.write(asio::buffer(std::string("hi")));
    beast::flat_buffer buffer;
    client.read(buffer);
    EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hi back");

    // A plain request to the same route gets the WebSocket layer's refusal.
    Client plain(fixture.server->port());
    const auto refused = plain.request(http::verb::get, "/ws");
    EXPECT_EQ(refused.result(), http::status::bad_request);
}

// "/key" shows a key; "/open" may be asked without one; anything else is refused.
HeadCheck key_or_open(const ServedRequest& head) {
    // An empty check neither refuses nor marks as known: the request is served, but the connection
    // still counts as a stranger.
    if (head.target() == "/open") return HeadCheck{};
    return key_only(head);
}

// Both timeouts are 10s, so a connection that closes within 2s was pushed out and did not time
// out.
TEST(HttpServer, strangers_of_one_address_push_out_their_own_oldest_and_a_full_table_the_busiest_strangers) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); },
                          HttpServerOptions{.read_timeout = 10s,
                                            .max_connections = 6,
                                            .max_unknown_per_address = 3,
                                            .check_head = key_or_open,
                                            .unknown_header_timeout = 10s});
    ASSERT_TRUE(fixture.server);
    const auto port = fixture.server->port();
    Client known(port, "127.0.0.4");
    EXPECT_EQ(known.request(http::verb::get, "/key").result(), http::status::ok);
    std::vector<std::unique_ptr<Client>> busy, quiet;
    for (int i = 0; i < 4; ++i) busy.push_back(std::make_unique<Client>(port, "127.0.0.2"));
    // The fourth of one address takes the place of its own first.
    EXPECT_TRUE(busy[0]->closed_within(2s));
    for (int i = 0; i < 2; ++i) quiet.push_back(std::make_unique<Client>(port, "127.0.0.3"));
    // Full (one known, three and two strangers): a newcomer pushes out the busiest address's oldest.
    Client newcomer(port, "127.0.0.5");
    EXPECT_TRUE(busy[1]->closed_within(2s));
    for (auto& client : quiet) EXPECT_FALSE(client->closed_within(200ms));
    EXPECT_FALSE(busy[3]->closed_within(200ms));
    EXPECT_EQ(newcomer.request(http::verb::get, "/open").result(), http::status::ok);
    // The oldest connection of all is still served, so being known keeps it out of the choice of
    // whom to push out.
    EXPECT_EQ(known.request(http::verb::get, "/key").result(), http::status::ok);
}

TEST(HttpServer, a_strangers_body_must_come_as_quickly_as_its_header) {
    ServerFixture fixture([](ServedRequest request) -> asio::awaitable<ServedResponse> { co_return echo(request); },
                          HttpServerOptions{.read_timeout = 10s, .check_head = key_or_open, .unknown_header_timeout = 200ms});
    ASSERT_TRUE(fixture.server);
    Client stranger(fixture.server->port());
    // Passes the head check without becoming known, then stalls after 3 of 10 body bytes. Closing
    // within 3s shows that the 200ms wait applied and not the 10s one.
    stranger.send_raw("POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(stranger.closed_within(3s));
    Client known(fixture.server->port());
    known.send_raw("POST /key HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
    // The same stall on a known connection lasts three times the strangers' wait and must be
    // tolerated. The 7 bytes sent next complete the 10.
    EXPECT_FALSE(known.closed_within(600ms));
    known.send_raw("defghij");
    EXPECT_EQ(known.read().body(), "/key:abcdefghij");
}

TEST(HttpServer, a_handler_that_throws_is_answered_500_and_reported_under_its_place) {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> reported;
    // The server is started by hand in this test because ServerFixture builds its Runtime without
    // options, and the failure callback has to be given to the constructor.
    Runtime runtime(RuntimeOptions{.on_task_failure = [&](std::string_view task, std::string_view error) {
        std::lock_guard guard(lock);
        reported.emplace_back(task, error);
    }});
    auto started = HttpServer::start(runtime, {}, [](ServedRequest) -> asio::awaitable<ServedResponse> {
        throw std::runtime_error("the handler broke");
        // Never reached, but the co_return makes this lambda a coroutine. Without it the exception
        // would leave the call itself instead of coming out when the result is awaited.
        co_return plain_response(http::status::ok);
    });
    ASSERT_TRUE(started);
    Client client((*started)->port());
    auto answer = client.request(http::verb::get, "/secret-key-in-the-path");
    EXPECT_EQ(answer.result(), http::status::internal_server_error);
    EXPECT_EQ(answer.body(), "");
    // The answer can reach the client before the report is recorded, so the test polls, taking the
    // lock anew for each look.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return !reported.empty();
    }));
    std::lock_guard guard(lock);
    // The whole list is compared: one report, under a fixed place name. Neither it nor the empty
    // answer body repeats the requested path.
    EXPECT_EQ(reported, (std::vector<std::pair<std::string, std::string>>{
                            {"a handler of a served request", "the handler broke"}}));
}

}  // namespace
}  // namespace qv
