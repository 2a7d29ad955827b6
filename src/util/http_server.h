// A small HTTP/1.1 server over Boost.Beast for the program's own endpoints:
// one listener, one coroutine per connection with a deadline on every read
// and write, handlers that answer a whole body or stream one piece by piece.
// It logs nothing of a request: request paths may carry credentials.
#pragma once

#include "util/cancel.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

class Runtime;

namespace asio = boost::asio;
namespace http = boost::beast::http;

// A request as the server read it, with the address of the peer that sent it.
struct ServedRequest : http::request<http::string_body> {
    using Message = http::request<http::string_body>;
    using Message::Message;
    ServedRequest() = default;
    explicit ServedRequest(Message message, std::optional<asio::ip::tcp::endpoint> from = std::nullopt) :
        Message(std::move(message)), peer(std::move(from)) {}

    // Set by the server for every request it reads; none for one built by hand.
    std::optional<asio::ip::tcp::endpoint> peer;
};

// The IP address of the peer of a served request, or none.
[[nodiscard]] std::optional<asio::ip::address> peer_address(const ServedRequest& request);

// A connection handed over after a WebSocket opening handshake.
using WebSocketStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using WebSocketSession = std::function<asio::awaitable<void>(std::shared_ptr<WebSocketStream> socket)>;

namespace detail {
struct BodyQueue;
}

// The sending half of a streamed body. Dropping it ends the body once the
// pieces already queued have been sent.
class BodyWriter {
public:
    BodyWriter(BodyWriter&&) noexcept = default;
    BodyWriter& operator=(BodyWriter&&) noexcept;
    ~BodyWriter();

    // Waits for room; false once the reader is gone (the piece is dropped).
    [[nodiscard]] asio::awaitable<bool> send(std::string piece) const;
    // Never waits; false when the queue is full or the reader is gone.
    bool try_send(std::string piece) const;
    // Cancelled once the reader is gone: the peer went away or the server
    // stopped. Work that only feeds this body can stop then.
    [[nodiscard]] CancelToken gone() const;

private:
    friend std::pair<BodyWriter, class BodyReader> make_body_stream(const asio::any_io_executor&, std::size_t);
    explicit BodyWriter(std::shared_ptr<detail::BodyQueue> queue) : m_queue(std::move(queue)) {}
    std::shared_ptr<detail::BodyQueue> m_queue;
};

// The receiving half, held by the server while it sends the body.
class BodyReader {
public:
    BodyReader(BodyReader&&) noexcept = default;
    BodyReader& operator=(BodyReader&&) noexcept;
    ~BodyReader();

    // Every piece queued so far, joined in order, waiting for at least one;
    // none once the writer is gone and every piece was taken. Raceable: a
    // wait that loses takes nothing.
    [[nodiscard]] asio::awaitable<std::optional<std::string>> next() const;
    // Every piece queued so far, joined, without waiting; none when nothing is queued.
    [[nodiscard]] std::optional<std::string> take_ready() const;
    // Whether the writer is gone and nothing is left to take.
    [[nodiscard]] bool ended() const;

private:
    friend std::pair<BodyWriter, BodyReader> make_body_stream(const asio::any_io_executor&, std::size_t);
    explicit BodyReader(std::shared_ptr<detail::BodyQueue> queue) : m_queue(std::move(queue)) {}
    std::shared_ptr<detail::BodyQueue> m_queue;
};

// A body stream that holds at most `capacity` pieces (at least one). A side
// that waits is woken on its own executor; a writer that runs on the
// reader's strand (as a handler's own task does) hands pieces over without
// a hop between threads.
[[nodiscard]] std::pair<BodyWriter, BodyReader> make_body_stream(const asio::any_io_executor& executor,
                                                                 std::size_t capacity);

struct ServedResponse {
    http::status status = http::status::ok;
    http::fields headers;
    std::string body;
    // When set, `body` is ignored and the pieces go out with chunked
    // transfer encoding as the writer sends them. The server drops the
    // reader as soon as the body ends or the peer goes away.
    std::optional<BodyReader> stream;
    // When set, the request is taken as a WebSocket opening: the server
    // accepts it (the WebSocket layer refuses a handshake that is not valid
    // with its own answer), adds `headers` to its 101 answer, and hands the
    // connection over, which then no longer counts as one of the server's.
    // `status`, `body` and `stream` are ignored.
    WebSocketSession upgrade;
};

// A response with no body beyond `body` and no headers of its own.
[[nodiscard]] ServedResponse plain_response(http::status status, std::string body = {});

// A HEAD request is answered with the header of the handler's answer, its
// Content-Length included, and no body.
using HttpHandler = std::function<asio::awaitable<ServedResponse>(ServedRequest request)>;

// What a server makes of a request as soon as its header is read, before any
// of its body: a refusal is answered at once with an empty body and the
// connection closed, so that a stranger's body is never read; `known` says
// the request showed a credential of the server's own peers (a valid key), which
// gives its connection the full read deadlines and its place in the
// connection table from then on.
struct HeadCheck {
    std::optional<http::status> refusal;
    bool known = false;
    // This request's body limit in place of the server's own.
    std::optional<std::size_t> body_limit;
    // A whole answer sent in place of the bare refusal; the body is never read.
    std::optional<ServedResponse> refusal_answer;
    // The answer in place of the bare 413 or 400 when the body is over its
    // limit or cannot be read whole.
    std::optional<ServedResponse> too_big_answer;
};
// Sees the request with its header only (the body is still empty) and its peer.
using HeadChecker = std::function<HeadCheck(const ServedRequest& head)>;

struct HttpServerOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks a free one
    // Past these the request is answered 413 or 431 and the connection closed
    // (413 as soon as the header announces a longer body).
    std::size_t body_limit = 8 * 1024 * 1024;
    std::size_t header_limit = 16 * 1024;
    // A whole request (or the wait for the next one on a kept connection)
    // must arrive within this; each write of a response must finish within
    // `write_timeout`.
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // Beyond this many connections, the oldest of the address holding the
    // most connections that have not shown who they are makes room for the
    // new one; when every one has shown who it is, the new one is closed.
    std::size_t max_connections = 512;
    // Beyond this many connections of one address that have not shown who
    // they are, the oldest of them makes room for its new one; 0: no bound.
    std::size_t max_unknown_per_address = 0;
    // With a checker, a connection that has not yet shown who it is must send
    // each request, header and body, within `unknown_header_timeout`; without
    // one, every connection counts as known.
    HeadChecker check_head;
    std::chrono::steady_clock::duration unknown_header_timeout = std::chrono::seconds(5);
};

class HttpServer {
public:
    // Binds and listens at once, then serves on `runtime` until stop() or
    // the run time's end. Fails with the system's text; an address that
    // does not parse gives "could not resolve to any address".
    [[nodiscard]] static std::expected<std::shared_ptr<HttpServer>, std::string> start(
        Runtime& runtime, HttpServerOptions options, HttpHandler handler);

    // Stops the server (see stop()).
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // Closes the listener and every open connection; streamed bodies see
    // their reader gone. Idempotent, callable from any thread.
    void stop();

    struct Impl;

private:
    explicit HttpServer(std::shared_ptr<Impl> impl, std::uint16_t port) : m_impl(std::move(impl)), m_port(port) {}
    std::shared_ptr<Impl> m_impl;
    std::uint16_t m_port;
};

// The value of the first `name` header when it is text (visible ASCII,
// spaces and tabs only); none when missing or holding other bytes.
[[nodiscard]] std::optional<std::string_view> header_text(const ServedRequest& request, std::string_view name);

}  // namespace qv
