/*
 * Sends one HTTP request with a libcurl easy handle and returns either the response or a
 * classified failure. send_http_blocking does the work on the calling thread: it builds the handle
 * and its lists, sets the options and lets perform run the transfer; the send_http coroutines hand
 * that same call to the blocking pool. While it runs, libcurl calls on_header, on_body and
 * on_progress, which share one Transfer. A callback that ends the transfer leaves a flag there,
 * and perform reads it to tell a wanted stop from a real error. Handles, lists and request stay
 * alive until perform returns.
 */
#include "util/http_client.h"

#include "util/text.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qv {

namespace {

constexpr std::string_view kNoClientText = "The HTTP client could not be made";

// These deleters let unique_ptr release libcurl's objects with the matching library call on each
// return path.
struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// libcurl's global set-up has to come before other use of the library, and call_once makes threads
// that arrive together wait for it.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks share with the request on its thread.
struct Transfer {
    // Borrowed: the request must outlive the transfer, as it does while send_http_blocking runs.
    const HttpRequest* request = nullptr;
    CURL* handle = nullptr;
    HttpResponse response;
    // Set at the blank line that ends a block with status 200 or above; the status is stored at
    // the same moment.
    bool headers_done = false;
    bool stopped_by_us = false;  // our callbacks ended the transfer on purpose
    bool too_large = false;      // the body passed max_body
};

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Line ends are cut only at the back, since libcurl hands over each header line with its CR
    // LF.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Gets one header line per call, the status line and the closing blank line included. Returning
// fewer bytes than were given makes libcurl end the transfer with CURLE_WRITE_ERROR.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer (100 Continue) came before.
        transfer.response.headers.clear();
        return line.size();
    }
    // A blank line closes a header block. A status below 200 is interim, so after a 103 the
    // function just waits for the next block.
    if (trim_ascii(line).empty()) {
        long status = 0;
        curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200) {
            transfer.headers_done = true;
            transfer.response.status = status;
            if (transfer.request->on_head) transfer.request->on_head(status);
            if (transfer.request->on_headers) transfer.request->on_headers(status, transfer.response.headers);
            if (transfer.request->response_body == HttpBody::Skip) {
                // The flag goes up before the short return, so that perform takes the resulting
                // write error as success.
                transfer.stopped_by_us = true;
                return 0;
            }
        }
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        transfer.response.headers.push_back(
            HttpHeader{std::string(trim_ascii(line.substr(0, colon))), std::string(trim_ascii(line.substr(colon + 1)))});
    return line.size();
}

// Takes body bytes as they arrive, with the same rule as on_header: a short return ends the
// transfer, and the flag set before it tells perform why.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view piece(data, size * count);
    if (transfer.request->response_body == HttpBody::Skip) {
        transfer.stopped_by_us = true;
        return 0;
    }
    if (transfer.request->on_body) {
        if (!transfer.request->on_body(piece)) {
            transfer.stopped_by_us = true;
            return 0;
        }
    } else {
        // Checked before appending, so the collected body never passes the cap: with max_body 10
        // and 8 bytes held, a piece of 2 fits and one of 3 fails. Pieces given to the request's
        // on_body are not counted.
        if (transfer.request->max_body != 0 && transfer.response.body.size() + piece.size() > transfer.request->max_body) {
            transfer.too_large = true;
            return 0;
        }
        transfer.response.body.append(piece);
    }
    return piece.size();
}

// libcurl calls this regularly, even when no data moves. A nonzero result aborts the transfer with
// CURLE_ABORTED_BY_CALLBACK, which perform reports as Cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    return transfer.request->cancel.is_cancelled() ? 1 : 0;
}

std::unexpected<HttpError> failure(HttpFailure kind, std::string detail) {
    return std::unexpected(HttpError{kind, std::move(detail)});
}

#ifdef QUORVANE_TEST_BUILD
// Test build only: the tests' own certificate authority is the only one
// trusted, so that a local HTTPS server can stand in for a company's.
void use_test_authority(CURL* handle) {
    if (const char* file = std::getenv("QUORVANE_TEST_CA_FILE"); file && *file)
        curl_easy_setopt(handle, CURLOPT_CAINFO, file);
}
#endif

}  // namespace

std::string answered_with_error_text(std::string_view who, long status) {
    return std::string(who) + " answered with error " + std::to_string(status);
}

std::string unreachable_text(std::string_view who) {
    return std::string(who) + " could not be reached";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    // The view points into this response's headers, so it is valid only while they live unchanged.
    for (const auto& header : headers)
        if (equals_ignore_ascii_case(header.name, name)) return header.value;
    return std::nullopt;
}

namespace {

using CurlList = std::unique_ptr<curl_slist, ListFree>;

// The list of the entries; null when one could not be added, as for none.
CurlList curl_list(const std::vector<std::string>& entries) {
    CurlList list;
    for (const auto& entry : entries) {
        // libcurl copies the entry. On failure it leaves the old list alone, which is then freed
        // by its owner here. On success after the first entry it returns the same head, so a reset
        // without the release would free the list still in use.
        curl_slist* grown = curl_slist_append(list.get(), entry.c_str());
        if (!grown) return CurlList();
        (void)list.release();  // the grown list holds the old one now
        list.reset(grown);
    }
    return list;
}

// The request's header lines; none when one could not be added.
std::optional<CurlList> header_list(const HttpRequest& request) {
    std::vector<std::string> lines;
    // "Name;" is libcurl's form for a header sent with an empty value; "Name:" with nothing after
    // it would remove the header instead.
    for (const auto& header : request.headers)
        lines.push_back(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    // A large body is sent at once rather than after a wait for "100 Continue".
    lines.emplace_back("Expect:");
    CurlList list = curl_list(lines);
    // The list holds at least the Expect line, so null can only mean that an entry could not be
    // added.
    if (!list) return std::nullopt;
    return list;
}

// Where the request goes, how long it may take and how its answer comes in.
void set_transfer_options(CURL* curl, const HttpRequest& request, Transfer& transfer, char* error_text) {
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from speaking its other protocols, such as file or ftp, for a URL that names
    // one.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
    if (request.silence_limit.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // libcurl counts whole seconds and takes zero as no limit, so the limit is rounded up:
        // 1500 ms becomes 2 and 200 ms becomes 1.
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.silence_limit).count();
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
    }
    // Keeps libcurl from using signals for its timeouts, which would not work with requests on
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host being contacted.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect comes back as an ordinary response with its 3xx status, left to the caller to
    // follow.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // libcurl reads a zero here as no limit, and a zero connect limit as its own default.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_time_limit.count()));
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this on_progress would never run and a cancel
    // would go unnoticed during the transfer.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    if (request.direct) {
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    }
#ifdef QUORVANE_TEST_BUILD
    use_test_authority(curl);
#endif
}

// Chooses the method first and adds the body after, because setting a body changes the method.
void set_method_and_body(CURL* curl, const HttpRequest& request) {
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl that no body follows the headers; the bare method name would leave it
        // waiting for one.
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // A POST goes through here even with an empty body, so that it is still sent as a POST with
    // length zero.
    if (!request.body.empty() || request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        // libcurl keeps this pointer without copying, so the request's body must stay put until
        // the transfer ends. The size set before it lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        // POSTFIELDS has turned the request into a POST; this puts the caller's method back, so a
        // GET with a body still goes out as GET.
        if (request.method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
}

// Told from libcurl's code and the system's error, never from its text.
HttpFailure failure_kind(CURL* curl, CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT: {
        long os_error = 0;
        curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
        // A refusal means that a machine answered; other causes, such as no route, count as no
        // connection.
        return os_error == ECONNREFUSED ? HttpFailure::Refused : HttpFailure::NoConnection;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return HttpFailure::NoConnection;
    default: return HttpFailure::Failed;
    }
}

// Runs the transfer and turns curl's end into the answer or the failure's kind.
std::expected<HttpResponse, HttpError> perform(CURL* curl, Transfer& transfer, const char* error_text) {
    // Spares a request that was cancelled before it began from connecting at all.
    if (transfer.request->cancel.is_cancelled()) return failure(HttpFailure::Cancelled, "The request was stopped");
    CURLcode code = curl_easy_perform(curl);
    // A write error alone does not tell who stopped the transfer. A stop asked for by Skip or by
    // the request's on_body counts as success; passing max_body does not.
    if (code == CURLE_WRITE_ERROR && transfer.stopped_by_us) code = CURLE_OK;
    if (code == CURLE_WRITE_ERROR && transfer.too_large) return failure(HttpFailure::TooLarge, std::string(kAnswerTooLargeText));
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for each error, so its general text for the code stands
        // in when the buffer is empty.
        std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        if (code == CURLE_ABORTED_BY_CALLBACK) return failure(HttpFailure::Cancelled, std::move(detail));
        if (code == CURLE_OPERATION_TIMEDOUT) return failure(HttpFailure::TimedOut, std::move(detail));
        return failure(failure_kind(curl, code), std::move(detail));
    }
    // No final header block was seen, so the status is asked from libcurl instead.
    if (!transfer.headers_done) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    return std::move(transfer.response);
}

}  // namespace

std::expected<HttpResponse, HttpError> send_http_blocking(const HttpRequest& request) {
    init_curl_once();
    std::unique_ptr<CURL, EasyFree> handle(curl_easy_init());
    if (!handle) return failure(HttpFailure::NoClient, std::string(kNoClientText));
    CURL* curl = handle.get();

    Transfer transfer;
    transfer.request = &request;
    transfer.handle = curl;

    // libcurl keeps only pointers to these three lists, so they are held here until perform has
    // returned.
    auto headers = header_list(request);
    if (!headers) return failure(HttpFailure::NoClient, std::string(kNoClientText));
    auto resolve = curl_list(request.resolve);
    auto connect_to = curl_list(request.connect_to);
    // curl_list gives null both for no entries and for a failure; only a null from a non-empty
    // vector is an error. Going on without the resolve list would let the host reach other
    // addresses.
    if ((!request.resolve.empty() && !resolve) || (!request.connect_to.empty() && !connect_to))
        return failure(HttpFailure::NoClient, std::string(kNoClientText));

    // Zeroed so that perform can tell whether libcurl wrote a message.
    char error_text[CURL_ERROR_SIZE] = {};
    set_transfer_options(curl, request, transfer, error_text);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers->get());
    if (resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve.get());
    if (connect_to) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.get());
    set_method_and_body(curl, request);
    return perform(curl, transfer, error_text);
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http(Runtime& runtime,
                                                                       std::shared_ptr<const HttpRequest> request) {
    // The work is named before the co_await: g++ 12 can free a lambda written
    // inside the awaited expression twice.
    auto work = [request] { return send_http_blocking(*request); };
    // The work holds its own share of the request, so the request lives for as long as the work
    // does.
    std::expected<HttpResponse, HttpError> answer = co_await runtime.run_blocking(std::move(work));
    co_return answer;
}

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_http(Runtime& runtime, HttpRequest request) {
    // Moved out of the frame before the co_await, for the same reason.
    auto shared = std::make_shared<const HttpRequest>(std::move(request));
    // From here the shared form does the sending, and its coroutine frame holds the request.
    auto sending = send_http(runtime, std::move(shared));
    std::expected<HttpResponse, HttpError> answer = co_await std::move(sending);
    co_return answer;
}

bool is_https_request(std::string_view text) {
    init_curl_once();
    std::unique_ptr<CURLU, UrlFree> url(curl_url());
    if (!url) return false;
    // c_str() would end at a zero byte, so only the part before it would be judged.
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string copy(text);
    // With no flags libcurl does not guess a missing scheme, so "example.org/x" fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) return false;
    // libcurl allocated the scheme text; it is copied in lower case first and then given back
    // through curl_free.
    const std::string lowered = ascii_lower(scheme);
    curl_free(scheme);
    return lowered == "http" || lowered == "https";
}

}  // namespace qv
