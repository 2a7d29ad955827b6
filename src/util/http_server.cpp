#include "util/http_server.h"

#include "util/runtime.h"
#include "util/scope_guard.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace qv {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace detail {

// One writer and one reader, each with at most one wait at a time. The
// pieces live under the lock; the two signals only wake a waiting side,
// which then looks again, so a stale or coalesced signal does no harm.
struct BodyQueue {
    using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    BodyQueue(const asio::any_io_executor& executor, std::size_t capacity_) :
        capacity(capacity_ == 0 ? 1 : capacity_), readable(executor, 1), writable(executor, 1) {}

    std::mutex lock;
    std::deque<std::string> pieces;
    const std::size_t capacity;
    bool writer_done = false;
    bool reader_gone = false;
    Signal readable;
    Signal writable;
    CancelToken gone;
};

}  // namespace detail

namespace {

using detail::BodyQueue;

constexpr std::size_t kWatchReadBytes = 4096;
// Bodies are read in pieces of up to this (Beast reads what the buffer has
// room for, which for a fresh buffer is 512 bytes).
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// After a failed accept (out of file descriptors and the like), so that the
// listener does not spin.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// Turns of its thread a streamed body's writer gets before the header goes
// out alone; a quick tool's answer is done within them.
constexpr int kQuickWriterTurns = 8;

// A signal already waiting wakes the writer just the same.
void wake(BodyQueue::Signal& signal) { (void)signal.try_send(boost::system::error_code()); }

asio::awaitable<void> wait_for(BodyQueue::Signal& signal) {
    auto [error] = co_await signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

void end_writer(const std::shared_ptr<BodyQueue>& queue) {
    if (!queue) return;
    {
        std::lock_guard guard(queue->lock);
        queue->writer_done = true;
    }
    wake(queue->readable);
}

void end_reader(const std::shared_ptr<BodyQueue>& queue) {
    if (!queue) return;
    std::deque<std::string> dropped;
    {
        std::lock_guard guard(queue->lock);
        queue->reader_gone = true;
        dropped.swap(queue->pieces);
    }
    wake(queue->writable);
    queue->gone.cancel();
}

}  // namespace

std::pair<BodyWriter, BodyReader> make_body_stream(const asio::any_io_executor& executor, std::size_t capacity) {
    auto queue = std::make_shared<BodyQueue>(executor, capacity);
    return {BodyWriter(queue), BodyReader(queue)};
}

BodyWriter& BodyWriter::operator=(BodyWriter&& other) noexcept {
    end_writer(m_queue);
    m_queue = std::move(other.m_queue);
    return *this;
}

BodyWriter::~BodyWriter() { end_writer(m_queue); }

asio::awaitable<bool> BodyWriter::send(std::string piece) const {
    auto queue = m_queue;
    for (;;) {
        bool queued = false;
        {
            std::lock_guard guard(queue->lock);
            if (queue->reader_gone) co_return false;
            if (queue->pieces.size() < queue->capacity) {
                queue->pieces.push_back(std::move(piece));
                queued = true;
            }
        }
        if (queued) break;
        co_await wait_for(queue->writable);
    }
    wake(queue->readable);
    co_return true;
}

bool BodyWriter::try_send(std::string piece) const {
    {
        std::lock_guard guard(m_queue->lock);
        if (m_queue->reader_gone || m_queue->pieces.size() >= m_queue->capacity) return false;
        m_queue->pieces.push_back(std::move(piece));
    }
    wake(m_queue->readable);
    return true;
}

CancelToken BodyWriter::gone() const { return m_queue->gone; }

BodyReader& BodyReader::operator=(BodyReader&& other) noexcept {
    end_reader(m_queue);
    m_queue = std::move(other.m_queue);
    return *this;
}

BodyReader::~BodyReader() { end_reader(m_queue); }

namespace {

// Every queued piece joined, or nothing; the caller holds the lock.
std::optional<std::string> take_queued(detail::BodyQueue& queue) {
    if (queue.pieces.empty()) return std::nullopt;
    std::optional<std::string> taken = std::move(queue.pieces.front());
    queue.pieces.pop_front();
    for (; !queue.pieces.empty(); queue.pieces.pop_front()) *taken += queue.pieces.front();
    return taken;
}

}  // namespace

asio::awaitable<std::optional<std::string>> BodyReader::next() const {
    auto queue = m_queue;
    for (;;) {
        std::optional<std::string> taken;
        {
            std::lock_guard guard(queue->lock);
            taken = take_queued(*queue);
            if (!taken && queue->writer_done) co_return std::nullopt;
        }
        if (taken) {
            wake(queue->writable);
            co_return taken;
        }
        co_await wait_for(queue->readable);
    }
}

std::optional<std::string> BodyReader::take_ready() const {
    std::optional<std::string> taken;
    {
        std::lock_guard guard(m_queue->lock);
        taken = take_queued(*m_queue);
    }
    if (taken) wake(m_queue->writable);
    return taken;
}

bool BodyReader::ended() const {
    std::lock_guard guard(m_queue->lock);
    return m_queue->writer_done && m_queue->pieces.empty();
}

ServedResponse plain_response(http::status status, std::string body) {
    ServedResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

std::optional<std::string_view> header_text(const ServedRequest& request, std::string_view name) {
    auto found = request.find(beast::string_view(name.data(), name.size()));
    if (found == request.end()) return std::nullopt;
    std::string_view value(found->value().data(), found->value().size());
    for (unsigned char c : value)
        if (!((c >= 0x20 && c < 0x7f) || c == '\t')) return std::nullopt;
    return value;
}

std::optional<asio::ip::address> peer_address(const ServedRequest& request) {
    if (!request.peer) return std::nullopt;
    return request.peer->address();
}

struct HttpServer::Impl {
    Impl(Runtime& runtime_, HttpServerOptions options_, HttpHandler handler_) :
        runtime(runtime_),
        options(std::move(options_)),
        handler(std::move(handler_)),
        strand(runtime.make_strand()),
        acceptor(strand) {}

    Runtime& runtime;
    const HttpServerOptions options;
    const HttpHandler handler;
    asio::any_io_executor strand;
    tcp::acceptor acceptor;

    // The open connections, oldest first: each one's closer posts a close to
    // its own strand; `known` once a request of it passed the head check.
    struct Open {
        std::function<void()> close;
        bool known = false;
    };
    std::mutex lock;
    bool stopped = false;
    std::size_t next_id = 0;
    std::map<std::size_t, Open> open;

    std::optional<std::size_t> admit(std::function<void()> closer) {
        std::function<void()> evicted;
        std::lock_guard guard(lock);
        if (stopped) return std::nullopt;
        if (open.size() >= options.max_connections) {
            // Strangers cannot keep out a peer that shows who it is.
            auto stranger = std::find_if(open.begin(), open.end(), [](const auto& entry) { return !entry.second.known; });
            if (stranger == open.end()) return std::nullopt;
            evicted = std::move(stranger->second.close);
            open.erase(stranger);
            evicted();
        }
        const std::size_t id = next_id++;
        open.emplace(id, Open{std::move(closer), !options.check_head});
        return id;
    }
    void mark_known(std::size_t id) {
        std::lock_guard guard(lock);
        if (auto found = open.find(id); found != open.end()) found->second.known = true;
    }
    void forget(std::size_t id) {
        std::function<void()> dropped;
        std::lock_guard guard(lock);
        if (auto found = open.find(id); found != open.end()) {
            dropped = std::move(found->second.close);
            open.erase(found);
        }
    }
};

namespace {

using Impl = HttpServer::Impl;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> write_plain(beast::tcp_stream& stream, const Impl& impl, unsigned version, bool keep_alive,
                                  ServedResponse response, bool head_only = false) {
    http::response<http::string_body> message;
    message.version(version);
    message.result(response.status);
    for (const auto& field : response.headers) message.set(field.name_string(), field.value());
    message.keep_alive(keep_alive);
    message.body() = std::move(response.body);
    message.prepare_payload();
    stream.expires_after(impl.options.write_timeout);
    if (head_only) {
        http::response_serializer<http::string_body> serializer(message);
        auto [error, written] = co_await http::async_write_header(stream, serializer, kAsTuple);
        co_return !error;
    }
    auto [error, written] = co_await http::async_write(stream, message, kAsTuple);
    co_return !error;
}

// Accepts a WebSocket opening on the connection and hands it to the session.
asio::awaitable<void> hand_over(beast::tcp_stream& stream, const ServedRequest::Message& opening,
                                ServedResponse response) {
    namespace websocket = beast::websocket;
    auto socket = std::make_shared<WebSocketStream>(std::move(stream.socket()));
    beast::get_lowest_layer(*socket).expires_never();
    // A quiet page is pinged at half the idle limit instead of being cut
    // after it; the browser answers pings by itself.
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.keep_alive_pings = true;
    socket->set_option(limits);
    socket->set_option(websocket::stream_base::decorator([headers = response.headers](websocket::response_type& answer) {
        for (const auto& field : headers) answer.set(field.name_string(), field.value());
    }));
    auto [error] = co_await socket->async_accept(opening, kAsTuple);
    if (error) co_return;
    co_await response.upgrade(std::move(socket));
}

// Reads from the peer while a streamed body goes out, so that a peer that
// hangs up is noticed between pieces. Bytes that arrive (a pipelined next
// request) stay in `buffer` for the next read, up to the header limit.
asio::awaitable<void> watch_peer(beast::tcp_stream& stream, beast::flat_buffer& buffer, std::size_t limit) {
    for (;;) {
        if (buffer.size() >= limit) co_await CancelToken().wait();
        auto space = buffer.prepare(kWatchReadBytes);
        auto [error, read] = co_await stream.socket().async_read_some(space, kAsTuple);
        buffer.commit(read);
        if (error) co_return;
    }
}

asio::awaitable<bool> pump_body(beast::tcp_stream& stream, const Impl& impl, const BodyReader& reader) {
    for (;;) {
        auto piece = co_await reader.next();
        if (!piece) break;
        // An empty chunk would end the body early.
        if (piece->empty()) continue;
        stream.expires_after(impl.options.write_timeout);
        if (reader.ended()) {
            // The body's end goes out with its last piece, in one write.
            auto [error, written] = co_await asio::async_write(
                stream, beast::buffers_cat(http::make_chunk(asio::buffer(*piece)), http::make_chunk_last()), kAsTuple);
            co_return !error;
        }
        auto [error, written] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(*piece)), kAsTuple);
        if (error) co_return false;
    }
    stream.expires_after(impl.options.write_timeout);
    auto [error, written] = co_await asio::async_write(stream, http::make_chunk_last(), kAsTuple);
    co_return !error;
}

asio::awaitable<bool> write_streamed(beast::tcp_stream& stream, beast::flat_buffer& buffer, const Impl& impl,
                                     unsigned version, bool keep_alive, ServedResponse response) {
    using asio::experimental::awaitable_operators::operator||;
    // Held here so that the writer sees the reader gone however this ends.
    BodyReader reader = std::move(*response.stream);
    http::response<http::empty_body> message;
    message.version(version);
    message.result(response.status);
    for (const auto& field : response.headers) message.set(field.name_string(), field.value());
    message.keep_alive(keep_alive);
    message.chunked(true);
    // A writer on this thread that has its pieces at hand (a quick answer)
    // gets them out with the header, in one write: it is given a few turns
    // to finish before anything is sent.
    const auto executor = co_await asio::this_coro::executor;
    for (int turn = 0; turn < kQuickWriterTurns && !reader.ended(); ++turn)
        co_await asio::post(executor, asio::use_awaitable);
    std::optional<std::string> ready = reader.take_ready();
    if (ready && !ready->empty()) {
        std::ostringstream header;
        header << message.base();
        const std::string head = header.str();
        stream.expires_after(impl.options.write_timeout);
        if (reader.ended()) {
            auto [error, written] = co_await asio::async_write(
                stream,
                beast::buffers_cat(asio::buffer(head), http::make_chunk(asio::buffer(*ready)), http::make_chunk_last()),
                kAsTuple);
            co_return !error;
        }
        auto [error, written] = co_await asio::async_write(
            stream, beast::buffers_cat(asio::buffer(head), http::make_chunk(asio::buffer(*ready))), kAsTuple);
        if (error) co_return false;
    } else {
        http::response_serializer<http::empty_body> serializer(message);
        stream.expires_after(impl.options.write_timeout);
        auto [error, written] = co_await http::async_write_header(stream, serializer, kAsTuple);
        if (error) co_return false;
    }
    auto outcome = co_await (pump_body(stream, impl, reader) || watch_peer(stream, buffer, impl.options.header_limit));
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

asio::awaitable<ServedResponse> call_handler(const Impl& impl, ServedRequest request) {
    try {
        co_return co_await impl.handler(std::move(request));
    } catch (...) {
        // The failure text is not shown: it could quote the request.
        co_return plain_response(http::status::internal_server_error);
    }
}

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> impl, std::shared_ptr<beast::tcp_stream> stream,
                                       std::size_t id) {
    ScopeGuard forget([&] { impl->forget(id); });
    std::optional<tcp::endpoint> peer;
    {
        boost::system::error_code unknown;
        auto endpoint = stream->socket().remote_endpoint(unknown);
        if (!unknown) peer = endpoint;
    }
    beast::flat_buffer buffer;
    bool known = !impl->options.check_head;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(impl->options.header_limit));
        // With a checker the limit is the checker's to set, after the header.
        if (impl->options.check_head) parser.body_limit(boost::none);
        else parser.body_limit(impl->options.body_limit);
        stream->expires_after(known ? impl->options.read_timeout : impl->options.unknown_header_timeout);
        auto [header_error, header_read] = co_await http::async_read_header(*stream, buffer, parser, kAsTuple);
        boost::system::error_code error = header_error;
        std::optional<ServedResponse> too_big;
        if (!error && impl->options.check_head) {
            // The checker sees the header with its peer; the header goes back
            // to the parser, which reads the body into its own message.
            ServedRequest head;
            head.base() = std::move(parser.get().base());
            head.peer = peer;
            HeadCheck check = impl->options.check_head(head);
            parser.get().base() = std::move(head.base());
            if (check.refusal && !check.refusal_answer) check.refusal_answer = plain_response(*check.refusal);
            if (check.refusal_answer) {
                // Named first: g++ 12 mishandles a conditional inside a co_await.
                ServedResponse refusal = std::move(*check.refusal_answer);
                co_await write_plain(*stream, *impl, parser.get().version(), false, std::move(refusal));
                break;
            }
            if (check.known && !known) {
                known = true;
                impl->mark_known(id);
            }
            // The parser meets the limit in chunks; an announced length, here.
            too_big = std::move(check.too_big_answer);
            const std::size_t limit = check.body_limit.value_or(impl->options.body_limit);
            parser.body_limit(limit);
            if (auto announced = parser.content_length(); announced && *announced > limit) error = http::error::body_limit;
        }
        if (!error) {
            auto expect = parser.get().find(http::field::expect);
            if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                stream->expires_after(impl->options.write_timeout);
                auto [continue_error, sent] = co_await asio::async_write(*stream, asio::buffer(kContinue), kAsTuple);
                if (continue_error) break;
            }
            stream->expires_after(impl->options.read_timeout);
            if (buffer.capacity() < kBodyReadBytes) buffer.reserve(kBodyReadBytes);
            auto [body_error, body_read] = co_await http::async_read(*stream, buffer, parser, kAsTuple);
            error = body_error;
        }
        if (error) {
            // Set only once the header was read: the body's read failed.
            if (too_big) {
                ServedResponse answer = std::move(*too_big);
                co_await write_plain(*stream, *impl, parser.get().version(), false, std::move(answer));
                break;
            }
            std::optional<http::status> refusal;
            if (error == http::error::body_limit) refusal = http::status::payload_too_large;
            else if (error == http::error::header_limit) refusal = http::status::request_header_fields_too_large;
            else if (error.category() == http::make_error_code(http::error::end_of_stream).category() &&
                     error != http::error::end_of_stream && error != http::error::partial_message)
                refusal = http::status::bad_request;
            if (refusal) co_await write_plain(*stream, *impl, 11, false, plain_response(*refusal));
            break;
        }
        ServedRequest request(parser.release(), peer);
        const unsigned version = request.version();
        const bool keep_alive = request.keep_alive();
        const bool head_only = request.method() == http::verb::head;
        // A GET may turn out to be a WebSocket opening, which is accepted
        // with its header once the handler has looked at it.
        std::optional<ServedRequest::Message> opening;
        if (request.method() == http::verb::get) opening.emplace(request.base());
        ServedResponse response = co_await call_handler(*impl, std::move(request));
        if (response.upgrade) {
            if (!opening) {
                co_await write_plain(*stream, *impl, version, false, plain_response(http::status::bad_request));
                break;
            }
            // From here the connection is the session's, not the server's.
            forget.dismiss();
            impl->forget(id);
            co_await hand_over(*stream, *opening, std::move(response));
            co_return;
        }
        if (head_only) response.stream.reset();
        const bool sent = response.stream
                              ? co_await write_streamed(*stream, buffer, *impl, version, keep_alive, std::move(response))
                              : co_await write_plain(*stream, *impl, version, keep_alive, std::move(response), head_only);
        if (!sent || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> impl) {
    for (;;) {
        // Each connection lives on one lane: its reads, handler and writes
        // never wait for another thread to wake.
        auto strand = impl->runtime.next_lane();
        auto [error, socket] = co_await impl->acceptor.async_accept(strand, kAsTuple);
        if (error) {
            if (error == asio::error::operation_aborted || !impl->acceptor.is_open()) co_return;
            co_await sleep_for(kAcceptRetryDelay);
            continue;
        }
        // Responses go out in several small writes (a header, then pieces);
        // Nagle's delay would hold each one back for the peer's late ack.
        boost::system::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
        auto closer = [strand, weak = std::weak_ptr(stream)] {
            asio::post(strand, [weak] {
                if (auto alive = weak.lock()) alive->close();
            });
        };
        auto id = impl->admit(closer);
        if (!id) {
            stream->close();
            continue;
        }
        // The connection ends its own failures; what escapes it is a fault of
        // ours, reported without anything of the request.
        impl->runtime.spawn(strand, "a served connection", serve_connection(impl, std::move(stream), *id));
    }
}

}  // namespace

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::start(Runtime& runtime, HttpServerOptions options,
                                                                          HttpHandler handler) {
    boost::system::error_code error;
    auto address = asio::ip::make_address(options.address, error);
    if (error) return std::unexpected("could not resolve to any address");
    auto impl = std::make_shared<Impl>(runtime, std::move(options), std::move(handler));
    tcp::endpoint endpoint(address, impl->options.port);
    impl->acceptor.open(endpoint.protocol(), error);
    if (!error) impl->acceptor.set_option(asio::socket_base::reuse_address(true), error);
    if (!error) impl->acceptor.bind(endpoint, error);
    if (!error) impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) return std::unexpected(error.message());
    const std::uint16_t port = impl->acceptor.local_endpoint(error).port();
    if (error) return std::unexpected(error.message());
    // On the acceptor's own strand, where stop() closes it. The loop ends
    // only when the listener closes.
    runtime.spawn(impl->strand, "the listener", accept_loop(impl));
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(impl), port));
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
    std::vector<std::function<void()>> closers;
    {
        std::lock_guard guard(m_impl->lock);
        if (m_impl->stopped) return;
        m_impl->stopped = true;
        for (auto& [id, connection] : m_impl->open) closers.push_back(connection.close);
    }
    asio::post(m_impl->strand, [impl = m_impl] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
    for (auto& closer : closers) closer();
}

}  // namespace qv
