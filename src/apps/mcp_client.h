// The MCP client of the user's own servers: one connection per switched-on
// server, made on the first request and past its handshake, over a child's
// standard input and output ("stdio") or streamable HTTP ("http"); JSON-RPC
// requests with a time limit each; the server's tools, read once; and a
// tool call's result as the one text an agent gets.
#pragma once

#include "apps/hub.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct McpLimits {
    std::chrono::steady_clock::duration initialize = std::chrono::seconds(120);
    std::chrono::steady_clock::duration tools_list = std::chrono::seconds(60);  // each page
    std::chrono::steady_clock::duration tools_call = std::chrono::seconds(900);
    // The one notification, "notifications/initialized", over HTTP.
    std::chrono::steady_clock::duration notification = std::chrono::seconds(15);
    // How long a stdio server may run on once it closed its output.
    std::chrono::steady_clock::duration exit_wait = std::chrono::seconds(5);
};

inline constexpr auto kMcpConnectLimit = std::chrono::seconds(15);
// An HTTP answer's body read whole may be this long at most.
inline constexpr std::size_t kMcpBodyLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kToolListPages = 10;
// Characters of a tool's answer an agent gets at most.
inline constexpr std::size_t kToolAnswerChars = 100'000;

[[nodiscard]] McpLimits mcp_limits();
#ifdef QUORVANE_TEST_BUILD
// Shortens the limits for the whole process; none puts them back.
void set_mcp_limits_for_tests(std::optional<McpLimits> limits);
#endif

// The connection of the switched-on server named `name` (trimmed, ASCII
// letters in any case), started and past its handshake; or "There is no
// server called {} that is switched on", or the failed start's text.
[[nodiscard]] asio::awaitable<std::expected<McpConnectionRef, std::string>> server_connection(Hub& hub,
                                                                                             std::string name);

// One request and its answer's `result`, within `limit`. A request given
// up without its answer (`stop` cancelled, the limit passed, the caller
// gone) lets its caller go at once and is cancelled on the server with
// "notifications/cancelled"; a stopped one fails with "Stopped".
[[nodiscard]] asio::awaitable<McpOutcome> mcp_request(Hub& hub, McpConnectionRef connection, std::string method,
                                                      json::object params, std::chrono::steady_clock::duration limit,
                                                      CancelToken stop = CancelToken());

// One POST of `message` to an http server; a notification (no `id`)
// succeeds with null whatever the status, but for 401 and 403. `stop` ends
// the wait at once (the caller's deadline); the transfer then ends on its
// own within about a second. A 404 or a 400 to a POST that carried a
// session id drops the connection, so that the next one opens a new session.
[[nodiscard]] asio::awaitable<McpOutcome> mcp_http_post(Hub& hub, McpConnectionRef connection, json::value message,
                                                        std::optional<std::uint64_t> id, CancelToken stop,
                                                        std::chrono::steady_clock::duration limit);

// The outcome when `message` answers request `id` (an `id` that is a
// non-negative integer, never a text or a float), else none.
[[nodiscard]] std::optional<McpOutcome> mcp_answer(std::uint64_t id, const json::value& message);
// The same for one `data:` text of an event stream: text that is not JSON
// is no answer, and only a text that may be the answer is parsed whole.
[[nodiscard]] std::optional<McpOutcome> mcp_answer_of_text(std::uint64_t id, std::string_view text);

// The server's whole tool list, read page by page once per connection;
// read again once on a new session when the server lost the old one.
[[nodiscard]] asio::awaitable<std::expected<json::array, std::string>> server_tools(Hub& hub, std::string name);

// Calls one tool; every failure on the way comes back as a failed text.
// When an http server no longer knows the session (it restarted), the call
// opens one new session and is sent once more. `stop` abandons the call
// (see mcp_request).
[[nodiscard]] asio::awaitable<ToolCallText> mcp_tool_result_text(Hub& hub, std::string server, std::string tool,
                                                                 json::value arguments, CancelToken stop = CancelToken());

// The one text of a tools/call result: its text, picture and file parts
// joined by line feeds (else its structured content), at most
// kToolAnswerChars characters, failed when `isError` is true.
[[nodiscard]] ToolCallText tool_result_text_of(const json::value& result);

}  // namespace qv
