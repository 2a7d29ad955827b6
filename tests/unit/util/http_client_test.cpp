/*
 * Runs the HTTP client against a local HTTPS server whose answer each test sets beforehand. The
 * fixture points the client at the server's certificate through an environment variable, so the
 * exchange goes over real TLS. Any status the server sends counts as a result, while time-outs,
 * cancels and refused connections come back as an error with a kind. Most tests use the blocking
 * form under a watchdog, one uses the awaitable form on a Runtime, and the last checks address
 * recognition without a server.
 */
#include "util/http_client.h"

#include "support/https_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <future>

namespace qv {
namespace {

using testing::ScopedEnv;
using testing::SeenRequest;
using testing::TestAnswer;
using testing::TestHttpsServer;

// A request that should end by itself is given this long before the test fails.
constexpr auto kAnswerLimit = std::chrono::seconds(20);

// Runs the work on its own thread and hands back its result, or rethrows what it threw.
template <class F>
auto within_limit(F work) {
    auto future = std::async(std::launch::async, std::move(work));
    // A late request ends the whole process, because the destructor of a future from std::async
    // waits for its thread: returning or throwing from here would hang on the stuck request.
    if (future.wait_for(kAnswerLimit) != std::future_status::ready) {
        std::fputs("FATAL: the request did not end in time\n", stderr);
        std::abort();
    }
    return future.get();
}

class HttpClient : public ::testing::Test {
protected:
    // The handler reads m_answer when a request arrives, not when the server is built, so a test
    // can set a new answer between two requests.
    explicit HttpClient(TestAnswer answer = {}) :
        m_server([this](const SeenRequest&) { return m_answer; }), m_answer(std::move(answer)) {}

    // The request may carry a body reader that refers to the test's locals. They outlive the
    // worker thread, since within_limit returns only after the work has ended.
    std::expected<HttpResponse, HttpError> send(HttpRequest request) {
        return within_limit([request = std::move(request)] { return send_http_blocking(request); });
    }

    TestHttpsServer m_server;
    TestAnswer m_answer;
    // Declared after the server because it needs the certificate path, and so undone before the
    // server is destroyed.
    ScopedEnv m_trust{"QUORVANE_TEST_CA_FILE", m_server.certificate_file().c_str()};
};

TEST_F(HttpClient, any_status_is_an_answer_with_its_headers_and_body) {
    m_answer = {.status = 404, .headers = {{"X-Request-Id", "r-1"}}, .pieces = {"not ", "here"}};
    auto answer = send({.method = "POST",
                        .url = m_server.base_url() + "/v1/things?x=1",
                        .headers = {{"x-api-key", "sk-test"}, {"Content-Type", "application/json"}},
                        .body = R"({"a":1})"});
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "not here");
    // Header names match without regard to case, and a missing header gives an empty optional, not
    // an empty string.
    EXPECT_EQ(answer->header("x-request-id"), "r-1");
    EXPECT_EQ(answer->header("X-Missing"), std::nullopt);

    ASSERT_EQ(m_server.requests().size(), 1u);
    const SeenRequest seen = m_server.requests()[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/things?x=1");
    EXPECT_EQ(seen.header("x-api-key"), "sk-test");
    EXPECT_EQ(seen.body, R"({"a":1})");
}

TEST_F(HttpClient, the_body_streams_to_its_reader_which_may_stop_early) {
    m_answer = {.pieces = {"data: first\n\n", "data: never sent\n\n"}, .mode = TestAnswer::Mode::StallAfterFirstPiece};
    std::string seen;
    auto answer = send({.url = m_server.base_url() + "/stream", .on_body = [&](std::string_view piece) {
                            seen += piece;
                            // Returning false stops the transfer. The server stalls after the
                            // first piece, so without this early stop the request would hang.
                            // Stopping still counts as success, and the body stays empty because
                            // the pieces went to the reader.
                            return seen.find("\n\n") == std::string::npos;
                        }});
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(seen, "data: first\n\n");
    EXPECT_TRUE(answer->body.empty());

    // Skip ends as soon as the status is in, though the body never comes.
    m_answer = {.status = 401, .pieces = {"a body that is never sent"}, .mode = TestAnswer::Mode::StallAfterHeaders};
    auto skipped = send({.url = m_server.base_url() + "/v1/models", .response_body = HttpBody::Skip});
    ASSERT_TRUE(skipped) << skipped.error().detail;
    EXPECT_EQ(skipped->status, 401);
}

TEST_F(HttpClient, a_request_without_answer_ends_at_its_time_limit_or_its_cancel) {
    m_answer = {.mode = TestAnswer::Mode::Never};
    // The server never answers, so nothing but the limit of 300 milliseconds can end this request.
    auto late = send({.url = m_server.base_url() + "/slow", .time_limit = std::chrono::milliseconds(300)});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, HttpFailure::TimedOut);

    CancelToken cancel;
    auto pending = std::async(std::launch::async, [&] {
        return send_http_blocking({.url = m_server.base_url() + "/slow", .cancel = cancel});
    });
    // The timed-out request was the first to arrive, so a count of two means the second is in
    // flight and the cancel below meets a request already under way.
    ASSERT_TRUE(m_server.wait_for_requests(2));
    cancel.cancel();
    ASSERT_EQ(pending.wait_for(kAnswerLimit), std::future_status::ready) << "the cancel was not seen";
    auto stopped = pending.get();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpFailure::Cancelled);

    // The same token is already cancelled, so this request must fail before it reaches the server
    // and the count stays at two.
    auto early = send({.url = m_server.base_url() + "/slow", .cancel = cancel});
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, HttpFailure::Cancelled);
    EXPECT_EQ(m_server.requests().size(), 2u) << "a cancelled request is never sent";
}

TEST_F(HttpClient, untrusted_certificates_and_other_schemes_are_refused) {
    m_answer = {.pieces = {"ok"}};
    // Overrides the fixture's setting for this test, so the client no longer has the file that
    // vouches for the server's certificate.
    ScopedEnv untrusted("QUORVANE_TEST_CA_FILE", nullptr);
    auto refused = send({.url = m_server.base_url() + "/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::Failed);

    auto other_scheme = send({.url = "file:///etc/hostname"});
    ASSERT_FALSE(other_scheme);
    EXPECT_EQ(other_scheme.error().kind, HttpFailure::Failed);
    // The certificate is refused during the TLS handshake, before a request is written, so the
    // server has seen none.
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(HttpClient, the_awaitable_form_resumes_its_task_with_the_answer) {
    m_answer = {.status = 201, .pieces = {"made"}};
    Runtime runtime;
    // Carries the answer from the coroutine on the runtime to the test thread, which waits with a
    // limit so that a task that never resumes fails the test instead of blocking it.
    std::promise<std::expected<HttpResponse, HttpError>> result;
    runtime.spawn("request", [&]() -> boost::asio::awaitable<void> {
        HttpRequest request{.url = m_server.base_url() + "/make"};
        auto answer = co_await send_http(runtime, std::move(request));
        result.set_value(std::move(answer));
    });
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(kAnswerLimit), std::future_status::ready);
    auto answer = future.get();
    ASSERT_TRUE(answer) << answer.error().detail;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "made");
}

TEST(WebAddress, only_absolute_http_and_https_addresses_count) {
    struct Case {
        std::string_view text;
        bool web;
    };
    const Case cases[] = {
        {"https://example.com/cat.png", true}, {"HTTP://example.com", true},   {"http://127.0.0.1:8080/a", true},
        {"pictures/cat.png", false},           {"/home/me/cat.png", false},    {"ftp://example.com/cat.png", false},
        {"file:///etc/passwd", false},         {"", false},                    {"https://", false},
        {"C:\\pictures\\cat.png", false},      {"my cat.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_https_request(c.text), c.web) << c.text;
}

}  // namespace
}  // namespace qv
