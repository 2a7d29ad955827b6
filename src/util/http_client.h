// Outgoing HTTP and HTTPS over libcurl: one request at a time, TLS always
// verified, the body collected or streamed piece by piece, stopped by a
// CancelToken or a time limit.
#pragma once

#include "util/cancel.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The whole request, from the first connection attempt to the body's end.
inline constexpr std::chrono::milliseconds kHttpTimeLimit = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds kHttpConnectTimeLimit = std::chrono::seconds(10);

struct HttpHeader {
    std::string name;
    std::string value;
};

enum class HttpBody {
    Read,  // the body is collected or streamed
    Skip,  // the request ends once the status and headers are in
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    std::vector<HttpHeader> headers;
    std::string body;  // sent when not empty
    std::chrono::milliseconds time_limit = kHttpTimeLimit;
    std::chrono::milliseconds connect_time_limit = kHttpConnectTimeLimit;
    HttpBody response_body = HttpBody::Read;
    // Only https is spoken, also for a redirect the caller follows itself.
    bool https_only = false;
    // Ends the request when no byte came for this long; zero: no such limit.
    std::chrono::milliseconds silence_limit{0};
    // Gets each piece of the body as it arrives, on the thread that sends the
    // request; returning false ends the request as a success with what came
    // so far. Without it the body is collected in HttpResponse::body.
    std::function<bool(std::string_view piece)> on_body;
    // Gets the final status once the headers are in, before any of the body,
    // on the same thread as on_body.
    std::function<void(long status)> on_head;
    // The same moment, with the final response's headers too.
    std::function<void(long status, const std::vector<HttpHeader>& headers)> on_headers;
    // Checked while the request waits; a cancel ends it within about a second.
    CancelToken cancel;
    // "host:port:address[,address]" entries: the host reaches only these
    // addresses, looked up and checked before.
    std::vector<std::string> resolve;
    // "host:port:connect-host:connect-port" entries, for test servers.
    std::vector<std::string> connect_to;
    // No proxy, whatever the environment says.
    bool direct = false;
    // The most bytes of the body collected; a longer body fails the request
    // as TooLarge. Zero: no such cap.
    std::size_t max_body = 0;
};

// The detail of a request whose body passed its max_body.
inline constexpr std::string_view kAnswerTooLargeText = "The answer was longer than allowed";

struct HttpResponse {
    long status = 0;
    std::vector<HttpHeader> headers;  // of the final response, in the order they came
    std::string body;                 // empty when on_body took the body

    // The first header of that name, letter case ignored; none when absent.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailure {
    NoClient,   // the client could not be made
    Cancelled,  // the request's token was cancelled
    TimedOut,   // a time limit passed, also while connecting
    Refused,    // the other computer's operating system refused the connection
    NoConnection,  // no connection could be made: no route, no such name, and the like
    Failed,     // TLS refused, a broken transfer and the rest
    TooLarge,   // the body passed the request's max_body
};

struct HttpError {
    HttpFailure kind;
    std::string detail;  // libcurl's description, for diagnosis; it never holds header values
};

// Sends the request on the run time's blocking pool and resumes the caller
// with the answer. Any HTTP status is a response, not an error. Pass a named
// request: g++ 12 destroys a braced temporary argument of a coroutine call
// twice when the call is awaited in the same expression.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http(Runtime& runtime,
                                                                                      HttpRequest request);
// The same for a request the caller keeps a share of.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http(
    Runtime& runtime, std::shared_ptr<const HttpRequest> request);

// The same on the calling thread, which it blocks.
[[nodiscard]] std::expected<HttpResponse, HttpError> send_http_blocking(const HttpRequest& request);

// Whether `text` is an absolute http or https address.
[[nodiscard]] bool is_https_request(std::string_view text);

// "{who} answered with error {status}", for an answer outside 2xx.
[[nodiscard]] std::string answered_with_error_text(std::string_view who, long status);
// "{who} could not be reached".
[[nodiscard]] std::string unreachable_text(std::string_view who);

}  // namespace qv
