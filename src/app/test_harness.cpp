/*
 * Lets an outside test drive the running program over a local socket, one JSON object a line each
 * way. A coroutine per connection reads lines on that socket's strand and hands each to the
 * harness, which posts the work to the shell's main thread. Commands go through the same
 * dispatcher as a page's, with a responder that turns the answer into a line carrying the
 * request's id. Events the shell emits are copied to the open connections. Answers and events may
 * come from other threads, so outgoing lines are posted to the strand and queued there.
 */
#include "app/test_harness.h"

#ifdef QUORVANE_TEST_BUILD

#include "commands/dispatch.h"
#include "util/base64.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace qv {

namespace {

using Socket = asio::local::stream_protocol::socket;

// Bounds what one test line may hold.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

}  // namespace

// One test connection: lines in, lines out through a queue on its strand.
class HarnessConnection : public std::enable_shared_from_this<HarnessConnection> {
public:
    explicit HarnessConnection(Socket socket) : m_socket(std::move(socket)) {}

    // Callable from any thread: the line is built here, but the queue is touched only on the
    // strand. Posting never runs the handler inline, so a caller may hold a lock.
    void send(json::value message) {
        std::string line = write_json(message) + "\n";
        asio::post(m_socket.get_executor(), [self = shared_from_this(), line = std::move(line)]() mutable {
            // A non-empty queue means a write is in flight, and its completion will send this line
            // too. Starting a second write here could mix the bytes of two lines.
            bool idle = self->m_queue.empty();
            self->m_queue.push_back(std::move(line));
            if (idle) self->write_next();
        });
    }

    Socket& socket() { return m_socket; }
    bool open() const { return m_open.load(); }
    void mark_closed() { m_open = false; }

private:
    // Runs on the strand with a non-empty queue. The front string must stay in place until the
    // write completes, as the buffer only points at it; a deque's push_back leaves its existing
    // elements where they are.
    void write_next() {
        asio::async_write(m_socket, asio::buffer(m_queue.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->m_queue.pop_front();
                              if (ec) {
                                  // Emptying the queue drops the unsent lines and lets a later
                                  // send see it as idle, instead of waiting on a write that has
                                  // ended.
                                  self->m_queue.clear();
                                  return;
                              }
                              if (!self->m_queue.empty()) self->write_next();
                          });
    }

    Socket m_socket;
    std::deque<std::string> m_queue;
    // Atomic because the reading strand clears it while broadcast reads it from whichever thread
    // emits.
    std::atomic<bool> m_open{true};
};

class TestHarness : public std::enable_shared_from_this<TestHarness> {
public:
    TestHarness(AppContext& app, std::string path) :
        m_app(app), m_path(std::move(path)), m_acceptor(app.runtime().make_strand()) {}

    // Needs a shared_ptr to own the harness already, so it cannot be called from the constructor.
    // The old socket file goes first, since bind fails on a path that exists.
    bool listen() {
        ::unlink(m_path.c_str());
        boost::system::error_code ec;
        m_acceptor.open(asio::local::stream_protocol(), ec);
        // Each step runs only if the ones before it succeeded, so the message below reports the
        // first failure.
        if (!ec) m_acceptor.bind(asio::local::stream_protocol::endpoint(m_path), ec);
        if (!ec) m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::fprintf(stderr, "quorvane: the test harness cannot listen on %s: %s\n", m_path.c_str(),
                         ec.message().c_str());
            return false;
        }
        // The shell keeps this observer, so it holds the harness weakly and does nothing once the
        // harness is gone.
        m_app.shell().set_event_observer([weak = weak_from_this()](std::string_view target, std::string_view event,
                                                                    const json::value& payload) {
            if (auto self = weak.lock()) self->broadcast(target, event, payload);
        });
        m_app.runtime().spawn("test harness", [self = shared_from_this()]() -> asio::awaitable<void> {
            co_await self->accept_loop();
        });
        return true;
    }

private:
    // Sends one answer per request, whichever thread gives it. If the call is dropped unanswered,
    // the destructor sends an error, so the test is not left waiting.
    class Reply final : public Responder {
    public:
        Reply(std::shared_ptr<HarnessConnection> connection, json::value id) :
            m_connection(std::move(connection)), m_id(std::move(id)) {}
        ~Reply() override {
            if (!m_answered) reject(std::string(kNoCommandAnswerText));
        }
        void resolve(json::value result) override { answer("ok", std::move(result)); }
        void resolve_bytes(std::string bytes) override { answer("bytes", json::string(base64_encode(bytes))); }
        void reject(std::string message) override { answer("error", json::string(message)); }

    private:
        void answer(std::string_view key, json::value value) {
            // The exchange lets the first answer through and ignores later ones, even when two
            // threads answer at once.
            if (m_answered.exchange(true)) return;
            json::object message;
            message["id"] = m_id;
            message[key] = std::move(value);
            m_connection->send(std::move(message));
        }
        std::shared_ptr<HarnessConnection> m_connection;
        json::value m_id;
        std::atomic<bool> m_answered{false};
    };

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            Socket socket(m_app.runtime().make_strand());
            co_await m_acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            // An accept error ends the loop for good; connections already open go on being served.
            if (ec) co_return;
            auto connection = std::make_shared<HarnessConnection>(std::move(socket));
            {
                std::lock_guard guard(m_lock);
                m_connections.push_back(connection);
            }
            // Reads and writes of one socket stay on the socket's own strand.
            asio::co_spawn(connection->socket().get_executor(), serve(shared_from_this(), connection),
                           [](std::exception_ptr) {});
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<TestHarness> self,
                                       std::shared_ptr<HarnessConnection> connection) {
        // If the buffer fills to its limit without a newline, the read fails and this connection's
        // loop ends.
        asio::streambuf buffer(kMaxLineBytes);
        for (;;) {
            boost::system::error_code ec;
            std::size_t length = co_await asio::async_read_until(connection->socket(), buffer, '\n',
                                                                 asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            // The length runs through the newline, but the buffer may already hold more. With
            // "{}\n{" read, length is 3 and the last brace stays for the next round.
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + length);
            buffer.consume(length);
            self->handle(connection, line);
        }
        connection->mark_closed();
    }

    void handle(const std::shared_ptr<HarnessConnection>& connection, const std::string& line) {
        auto parsed = parse_json(line);
        if (!parsed || !parsed->is_object()) {
            connection->send(json::object{{"id", nullptr}, {"error", "The test line is not a JSON object"}});
            return;
        }
        json::object request = std::move(parsed->get_object());
        // The id is echoed back as it came, of any JSON type; a request without one is answered
        // with null.
        json::value id = request.contains("id") ? request["id"] : json::value();
        std::string window = request.contains("window") && request["window"].is_string()
                                 ? std::string(request["window"].get_string())
                                 : std::string("main");
        // The order of these checks decides: a string "eval" wins over "show", and "show" over
        // "cmd".
        if (auto* script = request.if_contains("eval"); script && script->is_string()) {
            std::string text(script->get_string());
            m_app.shell().post_to_main([this, connection, id, window, text] {
                m_app.shell().evaluate_script(window, text, [connection, id](std::expected<json::value, std::string> r) {
                    json::object message;
                    message["id"] = id;
                    if (r) message["ok"] = std::move(*r);
                    else message["error"] = r.error();
                    connection->send(std::move(message));
                });
            });
            return;
        }
        // A test run's windows stay hidden; a page that must count as seen
        // (WebKit opens the microphone only for a visible page) is shown.
        if (request.contains("show")) {
            m_app.shell().post_to_main([this, connection, id, window] {
                auto shown = m_app.shell().show_window(window);
                json::object message;
                message["id"] = id;
                if (shown) message["ok"] = true;
                else message["error"] = shown.error();
                connection->send(std::move(message));
            });
            return;
        }
        auto* name = request.if_contains("cmd");
        if (!name || !name->is_string()) {
            connection->send(json::object{{"id", id}, {"error", "The test line names no command"}});
            return;
        }
        // An object is passed on and the string "bytes" leaves the arguments unset; anything else,
        // such as 5, counts as an empty object.
        std::optional<json::object> args = json::object();
        if (auto* given = request.if_contains("args")) {
            if (given->is_object()) args = given->get_object();
            else if (given->is_string() && given->get_string() == "bytes") args.reset();
        }
        auto call = std::make_shared<CommandCall>(CommandCall{.name = std::string(name->get_string()),
                                                              .args = std::move(args),
                                                              .window = window,
                                                              .responder = std::make_unique<Reply>(connection, id)});
        m_app.shell().post_to_main([this, call] {
            // Copied beforehand, because the dispatcher gets the call by non-const reference and
            // may change it.
            std::string command = call->name;
            if (!dispatch_command(m_app, *call)) call->responder->reject(unknown_command_text(command));
        });
    }

    void broadcast(std::string_view target, std::string_view event, const json::value& payload) {
        json::object message;
        message["event"] = event;
        message["target"] = target.empty() ? json::value() : json::value(json::string(target));
        message["payload"] = payload;
        std::lock_guard guard(m_lock);
        // Closed connections are let go here, at the next event, not when their reading ends.
        std::erase_if(m_connections, [](const auto& c) { return !c->open(); });
        for (const auto& connection : m_connections) connection->send(message);
    }

    AppContext& m_app;
    std::string m_path;
    asio::local::stream_protocol::acceptor m_acceptor;
    std::mutex m_lock;
    std::vector<std::shared_ptr<HarnessConnection>> m_connections;
};

// An unset or empty path, or a failed listen, gives null, and the program runs on without a
// harness.
std::shared_ptr<TestHarness> start_test_harness(AppContext& app) {
    const char* path = std::getenv("QUORVANE_TEST_SOCKET");
    if (!path || !*path) return nullptr;
    auto harness = std::make_shared<TestHarness>(app, path);
    if (!harness->listen()) return nullptr;
    return harness;
}

}  // namespace qv

#endif
