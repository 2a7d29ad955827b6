/*
 * Drives a live tool endpoint over loopback sockets and checks its answers, byte for byte where
 * the format matters. A typical test builds a ToolsFixture, takes a URL whose path is the key,
 * opens a tool session for the pane when a tool has to run, and sends JSON-RPC messages through
 * the fixture. Raw sockets take over where the timing of header, body and close is under test.
 * Shortened waits are set before the fixture is built, and a guard declared ahead of it restores
 * them once it is gone. The last two tests call the undo sweep and the bind function directly.
 */
#include "tools/endpoint.h"

#include "tools/timing.h"
#include "tools_fixture.h"
#include "util/scope_guard.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace qv {
namespace {

using testing::final_message;
using testing::tools_call;
using testing::ToolsFixture;
using namespace std::chrono_literals;

// The default id of 7 is the one the expected answers below carry. Without params the member is
// left out rather than sent as null, which is how the tests reach the endpoint's handling of
// missing params.
json::value rpc(std::string_view method, std::optional<json::value> params = std::nullopt, json::value id = 7) {
    json::object message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (params) message["params"] = *params;
    return message;
}

// A plain connection to the endpoint that fails a test rather than hang.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A fatal assertion needs a function that returns void, so the failure is recorded and the
        // caller gets -1, on which send and recv simply fail.
        ADD_FAILURE() << "no connection";
        return -1;
    }
    // Ten seconds in each direction. A recv that runs out fails with EAGAIN, which read_to_end
    // reports as "TIMEOUT".
    timeval limit{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

// Everything the endpoint sends until it closes; "TIMEOUT" when it keeps quiet.
std::string read_to_end(int fd) {
    std::string all;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, piece, sizeof piece, 0);
        // The marker goes after whatever has already come, so a comparison with "" fails and still
        // shows the partial answer.
        if (got < 0 && errno == EAGAIN) return all + "TIMEOUT";
        // Zero is an orderly close. A reset also counts as the end, because a peer that closes
        // with unread input in its buffer sends one.
        if (got <= 0) return all;
        all.append(piece, static_cast<std::size_t>(got));
    }
}

// VmHWM is the high-water mark of the process's resident memory, so the difference of two readings
// is the growth of the peak, not of the current use. A line like "VmHWM:  5120 kB" gives 5120:
// substr drops the six characters of the label, and stoul skips the blanks and stops before the
// unit.
std::size_t peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

TEST(ToolEndpoint, a_strangers_big_body_is_refused_at_once_and_never_read) {
    ToolsFixture fixture;
    const std::string key = ToolsFixture::key_of(fixture.url());
    // The blank line ends the header, so the endpoint has all it needs to decide while the
    // announced body is still owed.
    const std::string announced = "Content-Length: " + std::to_string(kToolRequestLimit) + "\r\n\r\n";
    // Only the header goes out: the refusal cannot be waiting for the body.
    const std::pair<std::string, std::string> refused[] = {
        {"POST /not-a-key HTTP/1.1\r\nHost: " + fixture.host() + "\r\n", "HTTP/1.1 403"},
        {"POST /" + key + " HTTP/1.1\r\nHost: localhost\r\n", "HTTP/1.1 403"},
        {"POST /" + key + " HTTP/1.1\r\nHost: " + fixture.host() + "\r\nOrigin: http://a.test\r\n", "HTTP/1.1 403"},
        {"POST /" + key + "/more HTTP/1.1\r\nHost: " + fixture.host() + "\r\n", "HTTP/1.1 404"},
    };
    for (const auto& [head, status] : refused) {
        int fd = connect_to(fixture.files().port);
        const std::string request = head + announced;
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_TRUE(read_to_end(fd).starts_with(status)) << head;
        ::close(fd);
    }

    // Forty strangers sending whole bodies at once leave the memory flat.
    const std::size_t before = peak_memory_kib();
    // The endpoint runs in this same process, so a body it kept in memory would show in the peak
    // read below.
    std::vector<std::thread> strangers;
    std::atomic<int> sent_whole{0};
    for (int i = 0; i < 40; ++i)
        strangers.emplace_back([&] {
            int fd = connect_to(fixture.files().port);
            const std::string request = "POST /not-a-key HTTP/1.1\r\nHost: " + fixture.host() + "\r\n" + announced;
            // Each thread owns its 1 MiB piece, so the forty of them account for about 40 MiB of
            // the growth allowed below.
            const std::string piece(1024 * 1024, 'x');
            std::size_t sent = 0;
            // MSG_NOSIGNAL matters here: the endpoint may close in the middle of a body, and a
            // plain send would then raise SIGPIPE and end the whole test program.
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
                while (sent < kToolRequestLimit) {
                    const ssize_t wrote = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                    // A failed write is the expected way out: the endpoint has closed, or nobody
                    // drained the socket for ten seconds.
                    if (wrote <= 0) break;
                    sent += static_cast<std::size_t>(wrote);
                }
            // The count covers bytes the kernel accepted, some of which may still sit in socket
            // buffers. Reaching the limit is taken to mean that the body was being drained.
            if (sent >= kToolRequestLimit) ++sent_whole;
            ::close(fd);
        });
    // The threads hold references to locals of this test, and both the count and the peak are
    // final only once all of them are done.
    for (auto& stranger : strangers) stranger.join();
    EXPECT_EQ(sent_whole.load(), 0) << "a body was read to its end";
    // The bound is 64 * 1024 KiB, which is 64 MiB: about 40 MiB for the senders' own pieces and
    // the rest for everything else.
    EXPECT_LT(peak_memory_kib() - before, 64u * 1024) << "KiB more at the peak";
    // The endpoint still serves its agent.
    EXPECT_EQ(fixture.post(fixture.url(), rpc("ping")).status, 200u);
}

TEST(ToolEndpoint, idle_connections_without_a_key_are_closed_while_an_agent_is_served) {
    constexpr int kIdle = 512;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Both ends of each connection live in this process, so 512 connections take 1024 descriptors
    // before anything else is opened. A soft limit of 1024 would run out; the test asks for 2048,
    // or the hard limit if that is lower, which needs no privilege.
    if (files.rlim_cur < 4 * kIdle) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kIdle);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Set before the endpoint starts, so that no connection gets the ordinary wait.
    set_tool_header_wait_for_tests(300ms);
    ScopeGuard restore([] { set_tool_header_wait_for_tests(0s); });
    ToolsFixture fixture;
    const std::string url = fixture.url();
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(connect_to(fixture.files().port));
    // With every place taken by strangers, the agent still gets in at once.
    EXPECT_EQ(fixture.post(url, rpc("ping")).status, 200u);
    // An empty result means the endpoint closed the connection without sending a byte. One that
    // was kept would give "TIMEOUT" after ten seconds.
    for (int fd : idle) {
        EXPECT_EQ(read_to_end(fd), "") << "an idle stranger was kept";
        ::close(fd);
    }
    // A connection that showed its key keeps the full wait between requests.
    int agent = connect_to(fixture.files().port);
    const std::string body = write_json(rpc("ping"));
    // Built by hand so that the same bytes can go out twice on one socket. HTTP/1.1 keeps a
    // connection open unless a side says otherwise, and this header does not.
    const std::string request = "POST /" + ToolsFixture::key_of(url) + " HTTP/1.1\r\nHost: " + fixture.host() +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ASSERT_EQ(::send(agent, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    char answer[4096];
    // The first answer has to be taken off the socket here, or the second recv would find it and
    // pass without a second answer.
    EXPECT_GT(::recv(agent, answer, sizeof answer, 0), 0);
    // Twice the shortened 300 ms wait. If that wait still applied after the key was shown, the
    // endpoint would have closed by now and the second recv could not return any bytes.
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(::send(agent, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const ssize_t again = ::recv(agent, answer, sizeof answer, 0);
    ASSERT_GT(again, 0);
    EXPECT_TRUE(std::string_view(answer, static_cast<std::size_t>(again)).starts_with("HTTP/1.1 200"));
    ::close(agent);
}

TEST(ToolEndpoint, requests_are_checked_in_order_path_key_host_origin_method_body_notification) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    // This key includes its leading slash, so substr(0, 33) in the table is the slash and 32
    // characters of the key.
    const std::string key = "/" + ToolsFixture::key_of(url);
    const std::string host = fixture.host();
    const std::string ping = write_json(rpc("ping"));
    struct Case {
        const char* name;
        http::verb verb;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        unsigned status;
    };
    // The order shows in the cases that break two rules at once. An unknown key with GET gives 403
    // and not 405, so the key is checked before the method; GET with an Origin also gives 403, so
    // the origin is too. A path of two segments gives 404 although its first segment is a good
    // key. A JSON text parses but is no object, and gets the same 400 as broken JSON. A null id
    // counts as no id, hence 202.
    const Case cases[] = {
        {"the root", http::verb::post, "/", {{"Host", host}}, ping, 404},
        {"two segments", http::verb::post, key + "/more", {{"Host", host}}, ping, 404},
        {"a trailing slash", http::verb::post, key + "/", {{"Host", host}}, ping, 404},
        {"an unknown key, even with GET", http::verb::get, "/" + std::string(64, 'a'), {{"Host", host}}, "", 403},
        {"the key's first half", http::verb::post, key.substr(0, 33), {{"Host", host}}, ping, 403},
        {"no Host", http::verb::post, key, {}, ping, 403},
        {"the machine's name as Host", http::verb::post, key,
         {{"Host", "localhost:" + std::to_string(fixture.files().port)}}, ping, 403},
        {"a Host without the port", http::verb::post, key, {{"Host", "127.0.0.1"}}, ping, 403},
        {"any Origin", http::verb::post, key, {{"Host", host}, {"Origin", "null"}}, ping, 403},
        {"an Origin of the machine itself", http::verb::get, key, {{"Host", host}, {"Origin", "http://" + host}}, "", 403},
        {"GET", http::verb::get, key, {{"Host", host}}, "", 405},
        {"PUT", http::verb::put, key, {{"Host", host}}, ping, 405},
        {"DELETE", http::verb::delete_, key, {{"Host", host}}, "", 200},
        {"a batch", http::verb::post, key, {{"Host", host}}, "[" + ping + "]", 400},
        {"not JSON", http::verb::post, key, {{"Host", host}}, "{\"id\":", 400},
        {"a JSON text", http::verb::post, key, {{"Host", host}}, "\"ping\"", 400},
        {"a notification", http::verb::post, key, {{"Host", host}},
         R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202},
        {"an id of null", http::verb::post, key, {{"Host", host}}, R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 202},
        {"a request with a query", http::verb::post, key + "?x=1", {{"Host", host}}, ping, 200},
        {"a request", http::verb::post, key, {{"Host", host}}, ping, 200},
    };
    for (const auto& c : cases) {
        auto answer = fixture.request(c.verb, c.target, c.headers, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name;
        // Refusals, accepted notifications and DELETE all come with an empty body. Only the two
        // answered pings are left out of this check.
        if (c.status != 200 || c.verb == http::verb::delete_) {
            EXPECT_EQ(answer.body, "") << c.name;
        }
    }
    // DELETE removed nothing.
    EXPECT_EQ(fixture.post(url, rpc("ping")).status, 200u);
}

TEST(ToolEndpoint, a_new_url_for_the_same_pane_and_kind_retires_the_old_one_only) {
    ToolsFixture fixture;
    const std::string first = fixture.url("pane-1", "claude");
    const std::string other_kind = fixture.url("pane-1", "local");
    const std::string other_pane = fixture.url("pane-2", "claude");
    // Same pane and same kind as the first URL, so this call is the one that retires it. The other
    // two differ in one part each and must go on working.
    const std::string second = fixture.url("pane-1", "claude");
    EXPECT_EQ(fixture.post(first, rpc("ping")).status, 403u);
    for (const auto& url : {other_kind, other_pane, second}) EXPECT_EQ(fixture.post(url, rpc("ping")).status, 200u);
    // Dropping takes the exact URL: with a slash added it matches no session and nothing changes.
    // Dropping the URL itself makes its key answer 403, as a retired one does.
    drop_tool_session(fixture.files(), second + "/");
    EXPECT_EQ(fixture.post(second, rpc("ping")).status, 200u);
    drop_tool_session(fixture.files(), second);
    EXPECT_EQ(fixture.post(second, rpc("ping")).status, 403u);
}

TEST(ToolEndpoint, answers_initialize_ping_and_unknown_methods) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    struct Case {
        json::value message;
        std::string answer;
    };
    // A protocolVersion is echoed as it came, even the number 3, and a default stands in when
    // there are no params. The id is echoed whatever its type, here a string and an object. A
    // method that is no string is answered like an unknown one, and a missing jsonrpc member does
    // not matter. The texts are compared whole, so the order of members counts.
    const Case cases[] = {
        {rpc("initialize", json::object{{"protocolVersion", "2024-11-05"}}),
         R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("initialize", json::object{{"protocolVersion", 3}}, "a"),
         R"({"jsonrpc":"2.0","id":"a","result":{"protocolVersion":3,"capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("initialize"),
         R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
         R"("serverInfo":{"name":"quorvane","version":"0.4.0"}}})"},
        {rpc("ping", std::nullopt, json::object{{"odd", true}}), R"({"jsonrpc":"2.0","id":{"odd":true},"result":{}})"},
        {rpc("resources/list"), R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Not available"}})"},
        {json::object{{"id", 1}, {"method", 5}}, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Not available"}})"},
    };
    for (const auto& c : cases) {
        auto answer = fixture.post(url, c.message);
        // A JSON-RPC error is still a successful HTTP answer; the failure is told only in the
        // body.
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.content_type, "application/json");
        EXPECT_EQ(answer.body, c.answer);
    }
}

TEST(ToolEndpoint, tools_list_gives_the_sessions_catalogue) {
    ToolsFixture fixture;
    auto answer = fixture.post(fixture.url("p", "draw"), rpc("tools/list"));
    auto parsed = parse_json(answer.body);
    // The parse result is dereferenced next and the list is indexed after that, so both checks
    // must end the test when they fail.
    ASSERT_TRUE(parsed);
    const auto& tools = parsed->at("result").at("tools").as_array();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].at("name"), json::value("make_picture"));
    EXPECT_EQ(tools[1].at("name"), json::value("checklist"));
}

TEST(ToolEndpoint, a_quick_tool_answers_with_working_and_the_final_message_only) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    testing::NewsLog news;
    // The pane named here has to be the one behind the default URL, since the call's news are
    // expected in this sink.
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), news.sink());
    auto steps = json::array{json::object{{"text", "Look"}, {"state", "in_progress"}}};
    auto pieces = fixture.stream_call(url, tools_call("checklist", json::object{{"steps", steps}}, 9));
    // A line that starts with a colon is a comment in an event stream, which clients skip. It
    // opens the stream before the tool has finished, and the only real event is the final message.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], ": working\n\n");
    EXPECT_EQ(pieces[1], "event: message\ndata: "
                         R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"type":"text","text":"Shown."}],"isError":false}})"
                         "\n\n");
    ASSERT_EQ(news.all().size(), 1u);
    EXPECT_EQ(write_json(news.all()[0]), R"({"plan":[{"text":"Look","state":"in_progress"}]})");
}

// The endpoint counts each call in the answer's news order, so a call's
// news wait until the agent's output has announced it, or until the wait
// for that runs out.
TEST(ToolEndpoint, a_calls_news_wait_in_the_answers_order_for_the_announcement_of_the_call) {
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "never announced");
        // With an hour to wait, only the announcement can let the news through, so news that come
        // early are a fault of the order and not of the clock. With one millisecond, the wait runs
        // out by itself.
        set_tool_announcement_wait_for_tests(announced ? std::chrono::hours(1) : std::chrono::milliseconds(1));
        ScopeGuard restore([] { set_tool_announcement_wait_for_tests(0ms); });
        ToolsFixture fixture;
        const std::string url = fixture.url();
        testing::NewsLog news;
        auto order = std::make_shared<NewsOrder>(news.sink());
        // Holding starts before the session opens, so the first call already falls under it. The
        // session gets the order's own sink, and the order itself as well.
        order->wait_for_announcements();
        open_tool_session(fixture.files(), "pane-1", fixture.folder(), order->tool_sink(), order);
        auto steps = json::array{json::object{{"text", "Look"}, {"state", "in_progress"}}};
        auto pieces = fixture.stream_call(url, tools_call("checklist", json::object{{"steps", steps}}, 9));
        // The agent has its complete answer while the news may still be held back: the stream does
        // not wait for the announcement.
        ASSERT_EQ(pieces.size(), 2u);
        // Only this round can check that the log is empty. In the other one the millisecond may
        // have passed already, and the news may rightly be there.
        if (announced) {
            EXPECT_TRUE(news.all().empty()) << "the plan came before the call was announced";
            order->call_announced();
        }
        // The news arrive on another thread, so the log is polled, for up to 400 * 5 ms, about two
        // seconds.
        for (int i = 0; i < 400 && news.all().empty(); ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(news.all().size(), 1u);
        EXPECT_EQ(write_json(news.all()[0]), R"({"plan":[{"text":"Look","state":"in_progress"}]})");
    }
}

// A browser tool that waits until the test lets it finish.
struct HeldBrowser {
    std::promise<void> release;
    // Made from release, so it must stay declared after it. A shared future can be polled by any
    // number of calls, where a plain one belongs to a single holder.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    std::atomic<bool> dropped = false;

    BrowserTool tool(std::string answer) {
        return [this, answer](std::string, std::string, json::value, NewsSink) -> asio::awaitable<ContentResult> {
            ++calls;
            // Tells a dropped call from a finished one. If the coroutine is destroyed or cancelled
            // while it waits, the guard runs and sets dropped; a call that is released dismisses
            // it first. The wait polls with co_await so that it gives up the thread and leaves a
            // point where the call can be ended.
            ScopeGuard note([this] { dropped = true; });
            while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
            note.dismiss();
            // The text goes back on the error side, which is why the final message has isError set
            // to true.
            co_return std::unexpected(answer);
        };
    }
};

TEST(ToolEndpoint, a_long_call_sends_keep_alives_or_progress_until_it_ends) {
    set_tool_times_for_tests(300ms, 0ms);
    ScopeGuard restore([] { set_tool_times_for_tests(0ms, 0ms); });
    for (bool with_token : {true, false}) {
        ToolsFixture fixture;
        HeldBrowser browser;
        const std::string url = fixture.url();
        fixture.files().browser_tool.set(browser.tool(fixture.folder() + "/a.txt was not opened"));
        open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
        json::value call = tools_call("browser_open", json::object{{"url", "http://localhost:3000"}});
        // The token decides the form of the sign of life: progress notifications that name it when
        // it is there, plain stream comments when it is not.
        if (with_token) call.at("params").as_object()["_meta"] = json::object{{"progressToken", "tok"}};
        int alive = 0;
        // Counts the pieces that are neither the opening nor the final event, and lets the browser
        // finish at the second. The test for exactly 2 matters: setting the promise again at a
        // third would throw. Returning true keeps the stream open.
        auto pieces = fixture.stream_call(url, call, [&](const std::string& piece) {
            if (piece != ": working\n\n" && !piece.starts_with("event:") && ++alive == 2) browser.release.set_value();
            return true;
        });
        // The opening, two signs of life and the final message.
        ASSERT_EQ(pieces.size(), 4u) << with_token;
        EXPECT_EQ(pieces[0], ": working\n\n");
        for (int tick = 1; tick <= 2; ++tick) {
            std::string expected = with_token ? R"(data: {"jsonrpc":"2.0","method":"notifications/progress",)"
                                                R"("params":{"progressToken":"tok","progress":)" +
                                                    std::to_string(tick) + "}}\n\n"
                                              : ": waiting\n\n";
            EXPECT_EQ(pieces[tick], expected);
        }
        // The chat's folder reads as "." in an error text.
        EXPECT_EQ(write_json(final_message(pieces[3]).at("result")),
                  R"({"content":[{"type":"text","text":"./a.txt was not opened"}],"isError":true})");
    }
}

TEST(ToolEndpoint, stopping_the_pane_ends_its_waiting_calls) {
    ToolsFixture fixture;
    HeldBrowser browser;
    const std::string url = fixture.url();
    fixture.files().browser_tool.set(browser.tool("never"));
    // A promise cannot be copied, so it is shared to keep the lambda that holds it copyable.
    auto maker_started = std::make_shared<std::promise<void>>();
    fixture.files().picture_maker.set([maker_started](std::string, std::string, std::vector<std::string>,
                                                      NewsSink) -> asio::awaitable<std::expected<std::string, std::string>> {
        maker_started->set_value();
        // Nobody else holds this token, so nothing can cancel it and the wait ends only when the
        // call is dropped.
        co_await CancelToken().wait();
        co_return "never";
    });
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    // stream_call returns only when its stream ends, so each call needs a thread of its own while
    // this one stops the pane.
    auto browser_call = std::async(std::launch::async, [&] {
        return fixture.stream_call(url, tools_call("browser_click", json::object{{"ref", 1}}, 1));
    });
    auto picture_call = std::async(std::launch::async, [&] {
        return fixture.stream_call(url, tools_call("make_picture", json::object{{"prompt", "a cat"}}, 2));
    });
    // Both tools must be running before the stop. A call that came after it would get the answer
    // for a pane with no answer running, as the last check shows.
    ASSERT_EQ(maker_started->get_future().wait_for(testing::kToolWaitLimit), std::future_status::ready);
    ASSERT_TRUE(testing::wait_until([&] { return browser.calls > 0; }, "the browser call"));
    stop_pane_tools(fixture.files(), "pane-1");
    ASSERT_EQ(browser_call.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    ASSERT_EQ(picture_call.wait_for(testing::kToolWaitLimit), std::future_status::ready);
    auto browser_pieces = browser_call.get();
    auto picture_pieces = picture_call.get();
    ASSERT_FALSE(browser_pieces.empty());
    ASSERT_FALSE(picture_pieces.empty());
    EXPECT_EQ(final_message(browser_pieces.back()).at("result").at("content").at(0).at("text"),
              json::value("The user stopped this answer. Nothing was written."));
    EXPECT_EQ(final_message(picture_pieces.back()).at("result").at("content").at(0).at("text"),
              json::value("The user stopped this answer."));
    EXPECT_TRUE(browser.dropped);
    // The stopped pane's next call finds no answer running.
    auto later = fixture.stream_call(url, tools_call("browser_read", json::object{}, 3));
    EXPECT_EQ(final_message(later.back()).at("result").at("content").at(0).at("text"),
              json::value("The user is not waiting for an answer right now, so the browser is closed."));
}

TEST(ToolEndpoint, an_agent_that_hangs_up_drops_its_call) {
    ToolsFixture fixture;
    HeldBrowser browser;
    const std::string url = fixture.url();
    fixture.files().browser_tool.set(browser.tool("never"));
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    auto pieces = fixture.stream_call(url, tools_call("browser_read"), [&](const std::string&) {
        // Waiting here makes the hang-up meet a running tool. Without it the call could end before
        // the tool started, and dropped would never be set.
        EXPECT_TRUE(testing::wait_until([&] { return browser.calls > 0; }, "the browser call"));
        return false;  // hang up after ": working"
    });
    EXPECT_EQ(pieces, std::vector<std::string>{": working\n\n"});
    // The endpoint notices the closed connection in its own time, so the flag is polled.
    EXPECT_TRUE(testing::wait_until([&] { return browser.dropped.load(); }, "the call to be dropped"));
}

TEST(ToolEndpoint, a_call_without_params_runs_a_tool_with_no_name) {
    ToolsFixture fixture;
    const std::string url = fixture.url();
    open_tool_session(fixture.files(), "pane-1", fixture.folder(), {});
    auto pieces = fixture.stream_call(url, rpc("tools/call"));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(write_json(final_message(pieces[1])),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"There is no such tool"}],"isError":true}})");
}

TEST(ToolEndpoint, start_sweeps_undo_notes_older_than_thirty_days) {
    testing::TempDir data;
    const auto undo = data.path() / "undo";
    std::filesystem::create_directories(undo / "old-folder");
    const auto now = std::chrono::system_clock::now();
    // Makes the file unless something of that name is there, as the folder is, and sets both of
    // its times to now less the given age.
    auto age = [&](const std::string& name, std::chrono::seconds how_old) {
        const auto path = undo / name;
        if (!std::filesystem::exists(path)) std::ofstream(path) << "{}";
        const auto when = std::chrono::duration_cast<std::chrono::nanoseconds>((now - how_old).time_since_epoch());
        // A timespec wants whole seconds and the remaining nanoseconds: 1,500,000,000 ns becomes 1
        // s and 500,000,000 ns.
        timespec times[2] = {{when.count() / 1'000'000'000, when.count() % 1'000'000'000},
                             {when.count() / 1'000'000'000, when.count() % 1'000'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    };
    constexpr std::chrono::seconds kDay{86'400};
    age("31 days.json", 31 * kDay);
    age("29 days.json", 29 * kDay);
    // A negative age puts the time a day ahead. Such a file must not be taken for an old one.
    age("ahead.json", -kDay);
    age("old-folder", 40 * kDay);
    // The sweep gets the same now the ages were counted from, so the cases do not depend on how
    // long the test takes. The 40 days old folder stays, since its age alone is no reason to
    // remove it.
    sweep_undo_folder(undo, now);
    EXPECT_FALSE(std::filesystem::exists(undo / "31 days.json"));
    for (const char* kept : {"29 days.json", "ahead.json", "old-folder"}) EXPECT_TRUE(std::filesystem::exists(undo / kept)) << kept;
}

TEST(ToolEndpoint, binding_makes_the_undo_folder_or_fails_with_the_systems_text) {
    testing::TempDir data;
    Runtime runtime;
    auto trash = [](const TrashItem&) { return std::expected<void, std::string>(); };
    // Neither "deep" nor "data" exists yet, so binding has to make the whole path.
    auto bound = bind_tool_endpoint(runtime, data.path() / "deep" / "data", trash);
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_TRUE(std::filesystem::is_directory(data.path() / "deep" / "data" / "undo"));
    EXPECT_EQ((*bound)->pictures_dir, data.path() / "deep" / "data" / "pictures");
    EXPECT_EQ((*bound)->commands_file, data.path() / "deep" / "data" / "commands.json");
    // The port must be the one really bound, since clients are given it to connect to.
    EXPECT_NE((*bound)->port, 0);
    // A plain file stands where the data folder should be, so no undo folder can be made below it
    // and binding has to fail.
    std::ofstream(data.path() / "blocked") << "a file";
    auto blocked = bind_tool_endpoint(runtime, data.path() / "blocked", trash);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
}

}  // namespace
}  // namespace qv
