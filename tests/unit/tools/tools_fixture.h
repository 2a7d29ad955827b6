// The tool endpoint on a fresh data folder, a chat folder beside it, and a
// plain HTTP client that speaks to the endpoint as an agent does.
#pragma once

#include "support/temp_dir.h"
#include "tools/dispatch.h"
#include "tools/endpoint.h"
#include "tools/sessions.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv::testing {

inline constexpr auto kToolWaitLimit = std::chrono::seconds(20);

// Polls `ready` until it holds; fails the test after kToolWaitLimit.
template <class F>
[[nodiscard]] bool wait_until(F ready, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + kToolWaitLimit;
    // The condition is tried before the deadline, so one that already holds returns without
    // sleeping. A timeout records a failure but doesn't end the test; the caller has to check the
    // result.
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "timed out waiting for " << what;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// News values a pane's sink got, from any thread.
class NewsLog {
public:
    // The sink keeps a plain pointer to this log, so the log must outlive whatever holds the sink.
    NewsSink sink() {
        return [this](json::value news) {
            std::lock_guard guard(m_lock);
            m_news.push_back(std::move(news));
        };
    }
    // Hands out a copy made under the lock, so callers can walk it while more news comes in.
    std::vector<json::value> all() const {
        std::lock_guard guard(m_lock);
        return m_news;
    }
    // The change cards sent so far, in order.
    std::vector<json::object> cards() const {
        // Takes for granted that news values are objects, since as_object throws on others; those
        // without a change key are skipped.
        std::vector<json::object> found;
        for (const auto& value : all())
            if (const auto* change = value.as_object().if_contains("change")) found.push_back(change->as_object());
        return found;
    }
    // The id of the next card that waits, after `seen` waiting cards.
    std::string waiting_id(std::size_t seen = 0) const {
        std::string id;
        EXPECT_TRUE(wait_until(
            [&] {
                // Counts afresh on each poll. With cards in the states done, waiting, waiting,
                // seen = 0 gives the id of the second card and seen = 1 that of the third, because
                // count++ runs for waiting cards alone. After a timeout the id is empty and the
                // failure is recorded.
                std::size_t count = 0;
                for (const auto& card : cards())
                    if (card.at("state") == json::value("waiting") && count++ == seen) id = card.at("id").as_string();
                return !id.empty();
            },
            "a waiting card"));
        return id;
    }

private:
    mutable std::mutex m_lock;
    std::vector<json::value> m_news;
};

struct HttpAnswer {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// Owns the runtime, the folders and the endpoint state that one test works on. Tests can go in
// through dispatch with start_call, over HTTP with post or stream_call, or run a coroutine of
// their own with run.
class ToolsFixture {
public:
    ToolsFixture() {
        std::filesystem::create_directories(m_data.path() / "site");
        // canonical needs the folder to exist, so it is made first. The sessions then get a path
        // with no links in it.
        m_folder = std::filesystem::canonical(m_data.path() / "site").string();
        // Takes the place of the Trash: it notes the path and reports success, and the file stays
        // where it is.
        auto bound = bind_tool_endpoint(m_runtime, m_data.path() / "data", [this](const TrashItem& item) {
            trashed.push_back(item.path);
            return std::expected<void, std::string>();
        });
        EXPECT_TRUE(bound) << (bound ? "" : bound.error());
        if (bound) m_files = std::move(*bound);
    }
    // Work on the runtime uses the members, and the Trash callback holds this, so the runtime is
    // stopped before they are destroyed.
    ~ToolsFixture() { m_runtime.stop(); }

    FilesState& files() { return *m_files; }
    const std::shared_ptr<FilesState>& shared_files() { return m_files; }
    Runtime& runtime() { return m_runtime; }
    const std::string& folder() const { return m_folder; }
    const std::filesystem::path& data() const { return m_data.path(); }

    std::string url(std::string_view pane = "pane-1", std::string_view kind = "claude") {
        return tool_url_for_pane(*m_files, pane, m_folder, kind);
    }
    // The key is what follows the last slash: "/abc" gives "abc", and text without a slash comes
    // back whole, since npos + 1 wraps to 0.
    static std::string key_of(std::string_view url) { return std::string(url.substr(url.rfind('/') + 1)); }
    std::shared_ptr<ToolSession> session_of(std::string_view url) { return find_tool_session(*m_files, key_of(url)); }
    std::string host() const { return "127.0.0.1:" + std::to_string(m_files->port); }

    // Runs `work` on the run time and waits for its result.
    template <class T>
    T run(asio::awaitable<T> work) {
        // Blocks the calling thread, so it belongs on the test thread and not in a coroutine on
        // the runtime. An exception thrown by the work comes out of get().
        auto future = asio::co_spawn(m_runtime.make_strand(), std::move(work), asio::use_future);
        if (future.wait_for(kToolWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the work did not finish";
            // There is no T to return here, and waiting on would hang the whole run.
            std::abort();
        }
        return future.get();
    }

    // One request with exactly the given headers (no Host unless given).
    HttpAnswer request(http::verb verb, std::string_view target, std::vector<std::pair<std::string, std::string>> headers,
                       std::string body = {}) {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address("127.0.0.1"), m_files->port});
        limit_reads(socket);
        http::request<http::string_body> message(verb, target, 11);
        // set replaces an earlier field of the same name, so a name given twice keeps its last
        // value.
        for (auto& [name, value] : headers) message.set(name, value);
        message.body() = std::move(body);
        message.prepare_payload();
        http::write(socket, message);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return HttpAnswer{response.result_int(), std::string(response[http::field::content_type]), response.body()};
    }

    // A JSON-RPC POST as an agent sends it.
    HttpAnswer post(std::string_view url, const json::value& message) {
        return request(http::verb::post, "/" + key_of(url), {{"Host", host()}, {"Content-Type", "application/json"}},
                       write_json(message));
    }

    // A tools/call whose event stream is read piece by piece; `on_piece`
    // sees each piece as it arrives and may stop the reading by returning false.
    std::vector<std::string> stream_call(std::string_view url, const json::value& message,
                                         const std::function<bool(const std::string&)>& on_piece = {}) {
        asio::io_context context;
        asio::ip::tcp::socket socket(context);
        socket.connect({asio::ip::make_address("127.0.0.1"), m_files->port});
        limit_reads(socket);
        http::request<http::string_body> request(http::verb::post, "/" + key_of(url), 11);
        request.set(http::field::host, host());
        request.set(http::field::content_type, "application/json");
        request.body() = write_json(message);
        request.prepare_payload();
        http::write(socket, request);
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Reads the header alone, so that the chunk handler is in place before the body is parsed.
        http::read_header(socket, buffer, parser);
        EXPECT_EQ(parser.get()[http::field::content_type], "text/event-stream");
        // Holds the bytes of an event that has not ended yet, from one chunk to the next.
        std::string bytes;
        std::vector<std::string> pieces;
        bool stop = false;
        auto on_chunk = [&](std::uint64_t, boost::beast::string_view data, boost::system::error_code&) {
            bytes.append(data.data(), data.size());
            // An event ends at a blank line, and a chunk may carry part of one or several. With
            // "a\n\nb" in bytes, the piece "a\n\n" goes out and "b" waits for the next chunk.
            for (auto end = bytes.find("\n\n"); end != std::string::npos && !stop; end = bytes.find("\n\n")) {
                pieces.push_back(bytes.substr(0, end + 2));
                bytes.erase(0, end + 2);
                if (on_piece && !on_piece(pieces.back())) stop = true;
            }
            return data.size();
        };
        // The parser keeps a reference to the handler, so the lambda needs a name and must live as
        // long as the reading.
        parser.on_chunk_body(on_chunk);
        while (!parser.is_done() && !stop) http::read_some(socket, buffer, parser);
        // After a stop the socket closes on return, with the rest of the response unread; to the
        // endpoint that is an agent hanging up in mid-call.
        return pieces;
    }

    // A tools/call of `session` as the endpoint makes it, through tool_dispatch.
    using CallPending = std::future<ContentResult>;
    // Returns at once, so a test can decide a waiting card while the call is still open.
    CallPending start_call(std::shared_ptr<ToolSession> session, std::string name, json::value arguments) {
        return asio::co_spawn(m_runtime.make_strand(),
                              tool_dispatch(m_files, std::move(session), std::move(name), std::move(arguments)),
                              asio::use_future);
    }
    // The call's first text, "ERROR: {text}" for an error; fails loudly when it does not end.
    static std::string answer_of(CallPending& pending) {
        if (pending.wait_for(kToolWaitLimit) != std::future_status::ready) {
            ADD_FAILURE() << "the tool call did not end";
            std::abort();
        }
        auto result = pending.get();
        if (!result) return "ERROR: " + result.error();
        return std::string(result->at(0).at("text").as_string());
    }

    std::vector<std::filesystem::path> trashed;

private:
    static void limit_reads(asio::ip::tcp::socket& socket) {
        timeval limit{.tv_sec = 20, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }

    TempDir m_data;
    std::string m_folder;
    Runtime m_runtime;
    std::shared_ptr<FilesState> m_files;
};

// The JSON of the final piece "event: message\ndata: {...}\n\n".
inline json::value final_message(const std::string& piece) {
    constexpr std::string_view kHead = "event: message\ndata: ";
    EXPECT_TRUE(piece.starts_with(kHead)) << piece;
    // The blank line that ends the piece stays in the text, where it is trailing white space to
    // JSON.
    auto parsed = parse_json(std::string_view(piece).substr(kHead.size()));
    EXPECT_TRUE(parsed) << piece;
    return parsed ? *parsed : json::value();
}

inline json::value tools_call(std::string_view name, json::value arguments = json::object(), int id = 1) {
    return json::object{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", json::object{{"name", name}, {"arguments", std::move(arguments)}}}};
}

}  // namespace qv::testing
