/*
 * Tests the HTTP layer that remote devices reach: who is let in, which security and cross-origin
 * headers go out, and how routes and body limits apply. The filter, origin, policy and address
 * tests call the functions directly, without a socket. The route and limit tests start a
 * RoutedServer, where remote_check_head judges a request by its header and tailnet_only_filter
 * stands in front of the router that picks a handler. The tailnet's domain is passed in or read
 * from a RemoteState, and while it is empty no machine name under ts.net is recognised.
 */
#include "remote/headers.h"
#include "remote/router.h"

#include "core/store.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "sync/sync.h"
#include "util/runtime.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/socket.h>

namespace qv {
namespace {

using tcp = asio::ip::tcp;

// The tailnet's own domain, without a leading dot. A machine's name adds a label in front, as in
// box.tail1234.ts.net; the bare domain is not accepted as a host.
constexpr std::string_view kDomain = "tail1234.ts.net";

// Builds a request as the server would hand it over. A nullopt peer leaves the address unset and a
// nullopt host leaves the field out, which is a different case from an empty Host. The 11 means
// HTTP/1.1, and the port 40000 is just some client port.
ServedRequest request_from(std::optional<std::string> peer, std::optional<std::string> host,
                           http::verb method = http::verb::get, std::string target = "/ping") {
    ServedRequest request(method, target, 11);
    if (host) request.set(http::field::host, *host);
    if (peer) request.peer = tcp::endpoint(asio::ip::make_address(*peer), 40000);
    return request;
}

// An empty domain stands for the time before the tailnet's name is known.
std::shared_ptr<RemoteState> remote_with_domain(std::string_view domain) {
    auto remote = std::make_shared<RemoteState>();
    remote->tailnet_domain = std::string(domain);
    return remote;
}

// Stands behind the filter and always answers 200, so any other status must have come from the
// filter.
HttpHandler passing() {
    return [](ServedRequest) -> asio::awaitable<ServedResponse> { co_return plain_response(http::status::ok, "in"); };
}

TEST(RemoteRouter, the_filter_lets_in_only_loopback_and_tailnet_peers_with_a_host_of_this_machine) {
    struct Case {
        std::optional<std::string> peer;
        std::optional<std::string> host;
        std::string_view domain;
        bool passes;
    };
    // Names of 200 and 199 bytes under the tailnet's domain.
    const std::string long_host = std::string(200 - 16, 'a') + ".tail1234.ts.net";
    // The suffix ".tail1234.ts.net" is 16 bytes long, so the lengths come out at exactly 200 and
    // 199, the two sides of the limit. The run of 183 letters is longer than a DNS label may be,
    // which shows that label length is not what decides here.
    const std::string longest_host = std::string(199 - 16, 'a') + ".tail1234.ts.net";
    const Case cases[] = {
        {"192.168.1.5", "100.101.102.103:8797", kDomain, false},  // a private LAN address
        {"192.168.1.5", "localhost:8797", kDomain, false},
        {"100.128.0.1", "100.101.102.103:8797", kDomain, false},  // just past 100.64.0.0/10
        {"100.101.102.103", "100.101.102.103:8797", kDomain, true},
        {"100.101.102.103", "box", kDomain, false},  // a single label some resolver may map anywhere
        {"100.101.102.103", "evil:8797", kDomain, false},
        {"100.101.102.103", "www.example.com", kDomain, false},
        {"127.0.0.1", "localhost:8797", kDomain, true},
        {"127.0.0.1", "box.tail1234.ts.net:8443", kDomain, true},  // what Tailscale relays
        {"127.0.0.1", "box.tail1234.ts.net:8443", "", false},       // before the domain is known
        {"127.0.0.1", "stranger.tail9999.ts.net:8443", kDomain, false},  // another tailnet
        {"127.0.0.1", "tail1234.ts.net", kDomain, false},
        {"127.0.0.1", "127.0.0.2:8797", kDomain, false},
        {"127.0.0.1", "127.0.0.1:8797", kDomain, true},
        {"127.0.0.1", long_host, kDomain, false},
        {"127.0.0.1", longest_host, kDomain, true},
        {"127.0.0.1", "[::1]:8797", kDomain, true},
        {"127.0.0.1", "[0:0:0:0:0:0:0:1]:8797", kDomain, false},  // not as the address is written
        {"127.0.0.1", "0x7f000001:8797", kDomain, false},
        {"127.0.0.1", "2130706433", kDomain, false},
        {"127.0.0.1", "127.1:8797", kDomain, false},
        {"100.101.102.103", "100.101.102.0103:8797", kDomain, false},
        {"127.0.0.1", "LOCALHOST:8797", kDomain, false},
        {"127.0.0.1", "under_score", kDomain, false},
        {"127.0.0.1", "", kDomain, false},
        {"127.0.0.1", std::nullopt, kDomain, false},
        {"127.8.9.10", "localhost", kDomain, true},
        {"::1", "localhost:8797", kDomain, true},
        {"::2", "localhost:8797", kDomain, false},
        {std::nullopt, "localhost:8797", kDomain, false},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        // The filter is built anew for each case because the domain belongs to the RemoteState it
        // is given.
        auto filter = tailnet_only_filter(remote_with_domain(c.domain), passing());
        auto answer = testing::run_task(runtime, filter(request_from(c.peer, c.host)));
        ASSERT_TRUE(answer);
        const std::string shown = c.peer.value_or("(none)") + " " + c.host.value_or("(none)");
        if (c.passes) {
            EXPECT_EQ(answer->status, http::status::ok) << shown;
            continue;
        }
        EXPECT_EQ(answer->status, http::status::forbidden) << shown;
        EXPECT_EQ(answer->body, R"({"error":"Only your own devices on Tailscale"})") << shown;
        EXPECT_EQ(answer->headers[http::field::content_type], "application/json");
        // Without this header a browser does not let a script from another origin read the
        // refusal.
        EXPECT_EQ(answer->headers.count(http::field::access_control_allow_origin), 0u);
    }

    // A second Host is never read past: the request is refused whatever the first says.
    ServedRequest twice = request_from("100.101.102.103", "100.101.102.103:8797");
    // insert adds a second Host field next to the first, where set would have replaced it.
    twice.insert(http::field::host, "evil.example");
    auto filter = tailnet_only_filter(remote_with_domain(kDomain), passing());
    auto answer = testing::run_task(runtime, filter(std::move(twice)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, http::status::forbidden);
}

TEST(RemoteRouter, tailnet_origins) {
    struct Case {
        std::string_view origin;
        std::string_view domain;
        bool tailnet;
    };
    const Case cases[] = {
        {"https://box.tail1234.ts.net:8443", kDomain, true},
        {"https://box.tail1234.ts.net/pair", kDomain, false},  // a path but no port
        {"https://box.tail1234.ts.net", kDomain, true},
        {"http://box.tail1234.ts.net:8797", kDomain, true},
        {"ws://box.tail1234.ts.net:8443", kDomain, false},
        {"https://.tail1234.ts.net", kDomain, false},
        {"https://tail1234.ts.net", kDomain, false},
        {"https://box.tail1234.ts.net:8443", "", false},
        {"https://evil.ts.net", kDomain, false},  // the service's shared domain is not this tailnet's
        {"https://box.tail1234.ts.net.evil.com", kDomain, false},
        {"https://BOX.TAIL1234.TS.NET", kDomain, false},
        {"http://127.0.0.1:8797", "", true},
        {"http://localhost", "", true},
        {"http://127.0.0.2", kDomain, false},
        {"http://100.64.0.1:8797", "", true},
        {"http://100.127.255.255", "", true},
        {"http://100.128.0.1", kDomain, false},
        {"http://100.63.255.255", kDomain, false},
        {"http://192.168.1.5", kDomain, false},
        {"http://100.64.0.1.", kDomain, false},
        {"http://[::1]:8797", kDomain, false},
        {"http://[[::1]]", kDomain, false},
        {"", kDomain, false},
        {"null", kDomain, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_tailnet_origin(c.origin, c.domain), c.tailnet) << c.origin << " under '" << c.domain << "'";
}

TEST(RemoteRouter, the_policy_widens_for_the_host_the_tailnet_and_paired_computers) {
    // These loopback entries are in every widened policy. Each piece starts with a space because
    // the whole is appended directly after 'self' in connect-src.
    const std::string fixed = " http://127.0.0.1:* ws://127.0.0.1:*";
    // The wildcard entries depend on the domain and drop out while it is empty.
    const std::string names = " http://*.tail1234.ts.net:* https://*.tail1234.ts.net:* ws://*.tail1234.ts.net:*"
                              " wss://*.tail1234.ts.net:*";
    const std::vector<asio::ip::address> computers = {asio::ip::make_address("100.90.1.2"),
                                                      asio::ip::make_address("192.168.1.5"),
                                                      asio::ip::make_address("100.128.0.1"),
                                                      asio::ip::make_address("100.64.0.9")};
    const std::string computer_entries = " http://100.90.1.2:* ws://100.90.1.2:* http://100.64.0.9:* ws://100.64.0.9:*";
    struct Case {
        std::string host;
        std::string_view domain;
        std::string widening;
    };
    const Case cases[] = {
        {"box.tail1234.ts.net:8443", kDomain,
         " ws://box.tail1234.ts.net:8443 wss://box.tail1234.ts.net:8443" + fixed + names + computer_entries},
        {"box.tail1234.ts.net:8443", "", fixed + computer_entries},
        {"100.101.102.103:8797", "", " ws://100.101.102.103:8797 wss://100.101.102.103:8797" + fixed + computer_entries},
        {"www.example.com", kDomain, fixed + names + computer_entries},
        {"localhost:8797", kDomain, " ws://localhost:8797 wss://localhost:8797" + fixed + names + computer_entries},
    };
    for (const auto& c : cases) EXPECT_EQ(policy_widening(c.host, computers, c.domain), c.widening) << c.host;

    // With no paired computers their entries vanish, and the widening lands inside connect-src;
    // the other directives keep their values.
    auto wide = security_headers_wide(http::status::ok, "text/html", "<p>", std::string("box.tail1234.ts.net:8443"),
                                      {}, kDomain);
    EXPECT_EQ(wide.headers["Content-Security-Policy"],
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; media-src 'self' "
              "blob:; connect-src 'self' ws://box.tail1234.ts.net:8443 wss://box.tail1234.ts.net:8443" +
                  fixed + names + "; frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
    // No host means no widening at all: the computers and the domain passed here are ignored and
    // the plain policy comes back.
    auto plain = security_headers_wide(http::status::ok, "text/html", "<p>", std::nullopt, computers, kDomain);
    EXPECT_EQ(plain.headers["Content-Security-Policy"], content_security_policy(""));
}

TEST(RemoteRouter, cors_headers_echo_only_an_origin_of_this_tailnet) {
    struct Case {
        std::optional<std::string> origin;
        bool added;
    };
    const Case cases[] = {
        {"https://box.tail1234.ts.net:8443", true},
        {"http://100.101.102.103:8797", true},
        {"https://www.example.com", false},
        {"https://b\xc3\xb3x.tail1234.ts.net:8443", false},  // not visible ASCII
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        ServedRequest request = request_from("127.0.0.1", "localhost");
        if (c.origin) request.set(http::field::origin, *c.origin);
        // An origin outside the tailnet does not turn the answer into an error; it just goes out
        // without the header that lets the other site read it.
        auto answer = cors_headers(request, secure_json_answer(http::status::ok, json::object{}), kDomain);
        if (!c.added) {
            EXPECT_EQ(answer.headers.count(http::field::access_control_allow_origin), 0u) << c.origin.value_or("-");
            continue;
        }
        // The origin is repeated exactly, port included, because browsers compare this header with
        // the page's origin character by character.
        EXPECT_EQ(answer.headers[http::field::access_control_allow_origin], *c.origin);
        EXPECT_EQ(answer.headers[http::field::access_control_allow_headers], "content-type, authorization");
        EXPECT_EQ(answer.headers[http::field::access_control_allow_methods], "GET, POST");
        // The answer depends on the Origin sent, so a cache must not give one origin's copy to
        // another.
        EXPECT_EQ(answer.headers[http::field::vary], "Origin");
    }
}

TEST(RemoteRouter, paired_computer_addresses_are_read_loosely_and_browsers_left_out) {
    testing::TempDir data;
    auto sync = load_sync_state(data.path(), open_store(data.path()), TokenLock{});
    {
        // The lock is held for this block alone and is released before paired_computer_ips is
        // given the same sync state.
        auto cfg = sync->cfg().lock();
        auto add = [&](std::string kind, std::string addr) {
            Peer peer;
            // The id is taken from the list's length before the push, giving p0, p1 and so on
            // without repeats.
            peer.id = "p" + std::to_string(cfg->peers.size());
            peer.kind = std::move(kind);
            peer.addr = std::move(addr);
            cfg->peers.push_back(std::move(peer));
        };
        add("", "100.90.1.2:8797");
        add("browser", "100.90.1.3:8797");
        // Surrounding spaces, a repeated scheme and trailing slashes are all stripped before the
        // address is read.
        add("", "  http://http://100.90.1.4:8797//  ");
        add("", "[fd7a:115c:a1e0::1]:8797");
        add("", "100.90.1.5:notaport");
        add("", "box.tail1234.ts.net:8797");
        add("", "");
    }
    std::vector<std::string> read;
    for (const auto& address : paired_computer_ips(*sync)) read.push_back(address.to_string());
    EXPECT_EQ(read, (std::vector<std::string>{"100.90.1.2", "100.90.1.4", "fd7a:115c:a1e0::1", "100.90.1.5"}));
}

// The router over a table like the device server's, behind the filter, as curl sees it.
struct RoutedServer {
    RoutedServer() {
        // Makes a handler that answers with its own name and the path part it was given, so the
        // body tells which route ran: work:run for /work/run, or "pair page:" when the path has no
        // variable part. The name is captured by value because the handler outlives this
        // constructor.
        auto named = [](std::string name) -> RouteHandler {
            return [name](RouteRequest request) -> asio::awaitable<ServedResponse> {
                co_return security_headers(http::status::ok, "text/plain", name + ":" + request.part);
            };
        };
        // The catch-all /{file} comes first on purpose of the test: a GET of /pair must still
        // reach its own route, so an exact path wins whatever the order of the table.
        std::vector<Route> routes = {
            {http::verb::get, "/{file}", named("file")},
            {http::verb::get, "/pair", named("pair page")},
            {http::verb::post, "/pair", named("pairing")},
            {http::verb::options, "/pair", named("preflight")},
            {http::verb::post, "/ticket", named("ticket")},
            {http::verb::post, "/work/{what}", named("work")},
        };
        HttpServerOptions options;
        // This hook sees the request's header before the body is read, which lets an oversized
        // body be refused early.
        options.check_head = remote_check_head;
        auto started = HttpServer::start(runtime, std::move(options),
                                         tailnet_only_filter(remote_with_domain(kDomain), make_router(std::move(routes))));
        // GoogleTest's ASSERT macros cannot be used in a constructor. A failed start leaves server
        // null instead, so a test has to assert routed.server before it calls url.
        EXPECT_TRUE(started) << started.error();
        if (started) server = *started;
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
    }

    // curl's answer with its header, CR LF made LF.
    static std::string curl(const std::string& arguments) {
        // -i puts the response header in front of the body, and --max-time keeps a stuck server
        // from hanging the test. The arguments go through the shell, so one string can hold
        // several options.
        std::string command = "curl -s --max-time 10 -i " + arguments;
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[4096];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
            ::pclose(pipe);
        }
        std::string plain;
        for (char c : out)
            if (c != '\r') plain += c;
        return plain;
    }

    // Declared before server so that it is destroyed after it, as the server runs on this runtime.
    Runtime runtime;
    std::shared_ptr<HttpServer> server;
};

TEST(RemoteRouter, routes_answer_404_405_and_head_with_the_headers_in_order) {
    RoutedServer routed;
    ASSERT_TRUE(routed.server);
    auto url = [&](std::string_view path) { return routed.url(path); };
    auto curl = [](const std::string& arguments) { return RoutedServer::curl(arguments); };
    struct Case {
        std::string arguments;
        std::string_view status_line;
        std::string_view body;
    };
    // A known path with the wrong method is 405 and an unknown path is 404. The variable part
    // covers exactly one non-empty segment, so /a/b, /work/ and / match nothing. POST to
    // /style.css is 405 because /{file} matches that path but takes GET.
    const Case cases[] = {
        {url("/pair"), "HTTP/1.1 200 OK", "pair page:"},
        {"-X POST " + url("/pair"), "HTTP/1.1 200 OK", "pairing:"},
        {url("/icon.png?v=2"), "HTTP/1.1 200 OK", "file:icon.png"},
        {"-X POST " + url("/work/run"), "HTTP/1.1 200 OK", "work:run"},
        {url("/ticket"), "HTTP/1.1 405", ""},          // no fall-through to /{file}
        {"-X POST " + url("/style.css"), "HTTP/1.1 405", ""},
        {url("/a/b"), "HTTP/1.1 404", ""},
        {url("/work/"), "HTTP/1.1 404", ""},
        {url("/"), "HTTP/1.1 404", ""},
    };
    for (const auto& c : cases) {
        const std::string answer = curl(c.arguments);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.arguments << "\n" << answer;
        // The first blank line ends the header. It is "\n\n" because curl() has already dropped
        // the carriage returns.
        const auto body_at = answer.find("\n\n");
        ASSERT_NE(body_at, std::string::npos) << answer;
        EXPECT_EQ(answer.substr(body_at + 2), c.body) << c.arguments;
    }
    EXPECT_NE(curl(url("/ticket")).find("\nAllow: POST\n"), std::string::npos);
    // HEAD is listed although no route names it, because a GET route answers it too.
    EXPECT_NE(curl("-X DELETE " + url("/pair")).find("\nAllow: GET, HEAD, POST, OPTIONS\n"), std::string::npos);

    // The security headers in their order, then the server's own.
    const std::string page = curl(url("/pair"));
    // The line feed at the front ties each match to the start of a line, so text inside another
    // header's value cannot satisfy it.
    const std::string_view order[] = {"\nContent-Type: text/plain\n", "\nCache-Control: no-store\n",
                                      "\nX-Frame-Options: DENY\n", "\nX-Content-Type-Options: nosniff\n",
                                      "\nReferrer-Policy: no-referrer\n", "\nContent-Security-Policy: default-src"};
    std::size_t at = 0;
    for (auto header : order) {
        const auto found = page.find(header);
        ASSERT_NE(found, std::string::npos) << header << "\n" << page;
        // Each search starts from the top of the answer, so a header that comes too early is found
        // before the previous one and fails here.
        EXPECT_GT(found + 1, at) << header << " out of order\n" << page;
        at = found + 1;
    }

    const std::string head = curl("-I " + url("/pair"));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK")) << head;
    // HEAD reports the length that GET would send, 10 for "pair page:", but the answer ends at the
    // blank line.
    EXPECT_NE(head.find("\nContent-Length: 10\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\n\n")) << head;
}

TEST(RemoteRouter, a_body_over_its_routes_limit_is_refused_at_its_header) {
    RoutedServer routed;
    ASSERT_TRUE(routed.server);
    struct Case {
        std::string_view method;
        std::string_view path;
        std::size_t length;
        std::string_view status_line;
    };
    // The declared Content-Length alone decides. The limits go by method and path, not by this
    // table of routes: /sync/changes has a limit without a route here, and an unknown path with
    // one byte gets 413, not 404. A length equal to the limit still passes, as the two /pair cases
    // with kPairBodyLimit show, and /work/run takes more than the sync limit.
    const Case cases[] = {
        {"GET", "/pair", 1, "HTTP/1.1 413"},  // a route that reads no body takes none
        {"GET", "/icon.png", 1, "HTTP/1.1 413"},
        {"OPTIONS", "/pair", 1, "HTTP/1.1 413"},
        {"POST", "/nowhere", 1, "HTTP/1.1 413"},
        {"POST", "/pair", kPairBodyLimit + 1, "HTTP/1.1 413"},
        {"POST", "/pair", kPairBodyLimit, "HTTP/1.1 200"},
        {"POST", "/ticket", kTicketBodyLimit + 1, "HTTP/1.1 413"},
        {"POST", "/sync/changes", kSyncBodyLimit + 1, "HTTP/1.1 413"},
        {"POST", "/work/run", kSyncBodyLimit + 1, "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        asio::io_context context;
        // A plain socket is used in place of curl so that the test controls when, and whether, the
        // body is sent.
        tcp::socket socket(context);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), routed.server->port()));
        timeval limit{.tv_sec = 10, .tv_usec = 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Host is localhost so that, from a loopback peer, the request gets through the filter and
        // the 200 cases can reach their handlers.
        const std::string head = std::string(c.method) + " " + std::string(c.path) +
                                 " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(c.length) +
                                 "\r\n\r\n";
        asio::write(socket, asio::buffer(head));
        // Only the refusal comes before any of the body is sent.
        if (c.status_line.ends_with("200")) asio::write(socket, asio::buffer(std::string(c.length, 'x')));
        std::string answer(64, '\0');
        boost::system::error_code error;
        // The status line fits in 64 bytes, so the rest of the answer is not needed. On a failed
        // read the error goes into the variable and got is 0, which leaves an empty answer to fail
        // the check below instead of throwing.
        const std::size_t got = socket.read_some(asio::buffer(answer), error);
        answer.resize(got);
        EXPECT_TRUE(answer.starts_with(c.status_line)) << c.method << " " << c.path << ": " << answer;
    }
}

}  // namespace
}  // namespace qv
