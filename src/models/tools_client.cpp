/*
 * Sends a JSON-RPC request over a fresh HTTP connection and reduces what comes back to a value, a
 * text for the model or a list of tools. A tool call runs from local_tool_answer, which parses the
 * model's arguments, through file_tools_call to post_json; tools_reply_of_body then finds the
 * reply in the body and tool_result_text flattens its result. Failures travel upwards as
 * std::unexpected sentences until local_tool_answer turns them into an answer marked as failed.
 * The list helpers at the end work on JSON already fetched and do no network work.
 */
#include "models/tools_client.h"

#include "models/sse.h"
#include "tools/timing.h"
#include "util/json_ondemand.h"
#include "util/text.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <optional>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kNoAnswer = "The file tools did not answer";
constexpr std::string_view kStopped = "The file tools stopped";
constexpr std::string_view kGaveNoAnswer = "The file tools gave no answer";
// With this token a wait returns its error code as the first tuple element instead of throwing,
// which lets post_json map failures to its fixed sentences.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

struct Address {
    std::string host;
    std::string port;
    std::string target;
};

// "http://host[:port]/path"; the tool URLs are always of this shape.
std::optional<Address> parse_address(std::string_view url) {
    constexpr std::string_view kScheme = "http://";
    if (!url.starts_with(kScheme)) return std::nullopt;
    url.remove_prefix(kScheme.size());
    const std::size_t slash = url.find('/');
    std::string_view authority = url.substr(0, slash);
    std::string target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
    if (authority.empty()) return std::nullopt;
    std::string_view host = authority;
    std::string_view port = "80";
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        unsigned number = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
        // from_chars stops at the first non-digit, so the end check is what refuses "80a". An
        // empty port fails by error code, and 70000 parses but fails the range test.
        if (error != std::errc() || end != port.data() + port.size() || number > 65535) return std::nullopt;
    }
    if (host.empty()) return std::nullopt;
    return Address{std::string(host), std::string(port), std::move(target)};
}

// A test shortens them while the client reads them on the runtime's threads.
std::atomic<std::chrono::steady_clock::duration::rep> s_connect_limit{0};
std::atomic<std::chrono::steady_clock::duration::rep> s_silence_limit{0};

std::chrono::steady_clock::duration connect_limit() { return or_default(s_connect_limit, kToolsClientConnectLimit); }
std::chrono::steady_clock::duration silence_limit() { return or_default(s_silence_limit, kToolsClientSilenceLimit); }

// The whole call may take as long as the tool does (a change waits for the
// user's yes); what each wait may take is bounded: connecting and sending,
// and then every stretch of the answer without a byte.
asio::awaitable<std::expected<std::string, std::string>> post_json(const Address& address, std::string body) {
    auto executor = co_await asio::this_coro::executor;
    tcp::resolver resolver(executor);
    auto [resolve_error, endpoints] = co_await resolver.async_resolve(address.host, address.port, kAsTuple);
    if (resolve_error) co_return std::unexpected(std::string(kNoAnswer));
    beast::tcp_stream stream(executor);
    // This one deadline covers connecting and writing together, as it is not renewed in between:
    // when connecting takes 7 of 10 seconds, 3 are left for sending.
    stream.expires_after(connect_limit());
    auto [connect_error, connected] = co_await stream.async_connect(endpoints, kAsTuple);
    if (connect_error) co_return std::unexpected(std::string(kNoAnswer));
    http::request<http::string_body> request(http::verb::post, address.target, 11);
    request.set(http::field::host, address.host + ":" + address.port);
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    // Sets the Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    auto [write_error, written] = co_await http::async_write(stream, request, kAsTuple);
    if (write_error) co_return std::unexpected(std::string(kNoAnswer));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Must be set before reading starts; Beast's default limit for a response body is smaller, and
    // a body past the limit makes the read fail.
    parser.body_limit(kToolsClientAnswerLimit);
    stream.expires_after(silence_limit());
    auto [header_error, header_read] = co_await http::async_read_header(stream, buffer, parser, kAsTuple);
    if (header_error) co_return std::unexpected(std::string(kNoAnswer));
    // Reading piece by piece lets the deadline start afresh before each read. A tool that works
    // for five minutes survives a 60 second limit as long as some bytes keep arriving; a single
    // read of the whole body would put all of it under one deadline. From here on a failure reads
    // as "stopped", since the header had already come.
    while (!parser.is_done()) {
        stream.expires_after(silence_limit());
        auto [body_error, body_read] = co_await http::async_read_some(stream, buffer, parser, kAsTuple);
        if (body_error) co_return std::unexpected(std::string(kStopped));
    }
    co_return std::move(parser.get().body());
}

}  // namespace

#ifdef QUORVANE_TEST_BUILD
void set_tools_client_limits_for_tests(std::chrono::steady_clock::duration connect,
                                       std::chrono::steady_clock::duration silence) {
    // Relaxed order is enough because the two numbers are independent and publish no other data.
    s_connect_limit.store(connect.count(), std::memory_order_relaxed);
    s_silence_limit.store(silence.count(), std::memory_order_relaxed);
}
#endif

std::expected<json::value, std::string> tools_reply_of_body(std::string_view body) {
    // A body that parses as one JSON value is returned as it is, without a look at its id; an
    // event stream fails here, as "data:" is not JSON, and goes on to the line reader.
    if (auto whole = parse_json(body)) return std::move(*whole);
    std::string pending;
    std::string chunk(body);
    // The reader gives out finished lines and keeps the rest in `pending`. Without this line feed,
    // a body ending in `data: {"id":1}` would lose that last event and count as no answer.
    chunk.push_back('\n');
    // The last event with an "id" is the reply; only events that may hold
    // one are parsed whole.
    std::optional<json::value> reply;
    auto read = sse_data_texts(pending, chunk, [&](std::string_view text) {
        if (look_at_id(text, 0) == IdLook::Absent) return true;
        auto value = parse_json(text);
        // Each match overwrites the one before, and returning true keeps the reader going, which
        // is how the last one wins. Text that does not parse is passed over without failing the
        // call.
        if (value && value->is_object() && value->get_object().contains("id")) reply = std::move(*value);
        return true;
    });
    if (!read) return std::unexpected(std::string(kStopped));
    if (reply) return std::move(*reply);
    return std::unexpected(std::string(kGaveNoAnswer));
}

asio::awaitable<std::expected<json::value, std::string>> file_tools_call(std::string address, std::string method,
                                                                         json::value params) {
    auto parsed = parse_address(address);
    if (!parsed) co_return std::unexpected(std::string(kNoAnswer));
    // The id can be fixed because every request has a connection of its own, so there are no other
    // replies to tell apart.
    json::value request = json::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}, {"params", std::move(params)}};
    // post_json takes the address by reference; `parsed` lives in this coroutine's frame, which
    // outlasts the wait.
    auto body = co_await post_json(*parsed, write_json(request));
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto reply = tools_reply_of_body(*body);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto* object = reply->if_object();
    if (!object) co_return json::value();
    // Checked before `result`, so a reply holding both counts as failed. The endpoint's message is
    // passed on when it is a string; any other shape gets the general sentence.
    if (const auto* error = object->if_contains("error")) {
        const auto* error_object = error->if_object();
        const auto* message = error_object ? error_object->if_contains("message") : nullptr;
        if (message && message->is_string()) co_return std::unexpected(std::string(message->get_string()));
        co_return std::unexpected(std::string("The file tool said no"));
    }
    const auto* result = object->if_contains("result");
    co_return result ? *result : json::value();
}

// Whether a tools/call result is marked as an error.
static bool tool_result_failed(const json::value& result) {
    const auto* object = result.if_object();
    const auto* is_error = object ? object->if_contains("isError") : nullptr;
    // Only a JSON true marks an error; a missing member, a null or the string "true" counts as
    // success.
    return is_error && is_error->is_bool() && is_error->get_bool();
}

std::string tool_result_text(const json::value& result) {
    std::string text;
    const auto* object = result.if_object();
    if (const auto* content = object ? object->if_contains("content") : nullptr; content && content->is_array()) {
        // A flag rather than a test for empty text, so that an empty first item still gets its
        // line feed: "" and "b" give "\nb".
        bool first = true;
        for (const auto& item : content->get_array()) {
            const auto* item_object = item.if_object();
            const auto* piece = item_object ? item_object->if_contains("text") : nullptr;
            // Items without a string `text`, such as pictures, are skipped before the separator is
            // added, so they leave no blank line.
            if (!piece || !piece->is_string()) continue;
            if (!first) text += '\n';
            first = false;
            text += piece->get_string();
        }
    }
    if (tool_result_failed(result)) return "Error: " + text;
    return text;
}

asio::awaitable<LocalToolAnswer> local_tool_answer(std::string address, std::string tool, std::string arguments_text) {
    std::string_view trimmed = trim_unicode_whitespace(arguments_text);
    // Blank arguments become an empty object, so a model can call a tool that takes none without
    // writing "{}".
    json::value arguments = json::object();
    if (!trimmed.empty()) {
        auto parsed = parse_json(trimmed);
        // Ends before anything is sent; the parser's message goes back to the model so that it can
        // correct its arguments and call again.
        if (!parsed)
            co_return LocalToolAnswer{"Error: the arguments were not valid JSON (" + parsed.error() +
                                          "). Call the tool again with valid JSON.",
                                      true};
        arguments = std::move(*parsed);
    }
    // Built outside the co_await: g++ 12 cannot keep a braced temporary there.
    json::value params = json::object{{"name", tool}, {"arguments", std::move(arguments)}};
    auto result = co_await file_tools_call(std::move(address), "tools/call", std::move(params));
    // This covers a failed transport or a JSON-RPC error, which carry no prefix yet. A tool's own
    // error arrives as a normal result, and tool_result_text has already put the prefix on it.
    if (!result) co_return LocalToolAnswer{"Error: " + result.error(), true};
    co_return LocalToolAnswer{tool_result_text(*result), tool_result_failed(*result)};
}

asio::awaitable<std::string> local_tool_call(std::string address, std::string tool, std::string arguments_text) {
    // An awaitable starts lazily: the arguments move into its frame here, and the call itself
    // begins at the co_await.
    auto calling = local_tool_answer(std::move(address), std::move(tool), std::move(arguments_text));
    LocalToolAnswer answer = co_await std::move(calling);
    co_return std::move(answer.text);
}

std::vector<OfferedTool> offered_tools(const json::array& tools) {
    std::vector<OfferedTool> offered;
    for (const auto& tool : tools) {
        const auto* entry = tool.if_object();
        if (!entry) continue;
        auto field = [&](std::string_view key) {
            const auto* found = entry->if_contains(key);
            return found ? *found : json::value();
        };
        json::value name = field("name");
        // An entry whose name is missing or not a string passes this test and is still offered,
        // with that name as it stands.
        if (name.is_string() && (name.get_string() == "view_picture" || name.get_string() == "make_picture")) continue;
        offered.push_back(OfferedTool{std::move(name), field("description"), field("inputSchema")});
    }
    return offered;
}

json::array local_tool_schemas(const json::array& tools) {
    json::array declarations;
    // Going through offered_tools keeps the left-out tools the same for both lists. The loop owns
    // the temporary vector, so the members can be moved out of it.
    for (auto& tool : offered_tools(tools)) {
        declarations.push_back(json::object{
            {"type", "function"},
            {"function", json::object{{"name", std::move(tool.name)},
                                      {"description", std::move(tool.description)},
                                      {"parameters", std::move(tool.input_schema)}}},
        });
    }
    return declarations;
}

}  // namespace qv
