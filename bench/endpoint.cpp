// Round trips of `tools/call` on a small tool (checklist) through the agents'
// tool endpoint, beside a reference server made with the official MCP SDK
// serving the same tool, both driven by the same client on one kept
// connection. Prints the ratio of the times and of the round trips a second.
#include "support/ratios.h"
#include "support/source_root.h"
#include "tools/endpoint.h"
#include "tools/sessions.h"
#include "util/runtime.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Handed to posix_spawnp so that node starts with the bench's own environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kReferenceStartLimit = std::chrono::seconds(30);
constexpr int kStartPollMillis = 100;
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"checklist","arguments":{"steps":[]}}})";

fs::path peers_folder() { return qv::bench::source_root(__FILE__) / "tests" / "peers"; }

// Looks only for the SDK's folder; whether node itself can run shows later, when Reference spawns
// it.
bool peers_installed() { return fs::exists(peers_folder() / "node_modules" / "@modelcontextprotocol" / "sdk"); }

// One kept connection; every request carries the headers an MCP client sends.
class Connection {
public:
    Connection(std::uint16_t port, std::string target) :
        m_socket(m_context), m_target(std::move(target)), m_host("127.0.0.1:" + std::to_string(port)) {
        m_socket.connect({asio::ip::make_address("127.0.0.1"), port});
        // Without this, small writes could be held back until earlier ones are acknowledged, and
        // that wait would be counted in the round trips.
        m_socket.set_option(tcp::no_delay(true));
    }
    void add_header(std::string name, std::string value) { m_headers.emplace_back(std::move(name), std::move(value)); }

    // Blocks until the whole response is read, so one request at most is under way on the
    // connection. A failed write or read throws, since no error code is passed.
    http::response<http::string_body> post(std::string_view body) {
        http::request<http::string_body> request(http::verb::post, m_target, 11);
        request.set(http::field::host, m_host);
        request.set(http::field::content_type, "application/json");
        request.set(http::field::accept, "application/json, text/event-stream");
        for (const auto& [name, value] : m_headers) request.set(name, value);
        request.body() = std::string(body);
        // Sets the Content-Length from the body, so it has to come after the body is assigned.
        request.prepare_payload();
        http::write(m_socket, request);
        http::response<http::string_body> response;
        http::read(m_socket, m_buffer, response);
        return response;
    }

private:
    // Declared before the socket, which is built on it and has to be destroyed first.
    asio::io_context m_context;
    tcp::socket m_socket;
    // Kept between posts because a read may take in bytes past the end of one response, and these
    // belong to the next.
    beast::flat_buffer m_buffer;
    std::string m_target;
    std::string m_host;
    std::vector<std::pair<std::string, std::string>> m_headers;
};

struct Endpoint {
    Endpoint() {
        char pattern[] = "/tmp/quorvane-bench-XXXXXX";
        data = ::mkdtemp(pattern);
        auto bound = qv::bind_tool_endpoint(runtime, data, [](const qv::TrashItem&) { return std::expected<void, std::string>(); });
        if (!bound) {
            std::fprintf(stderr, "the endpoint did not start: %s\n", bound.error().c_str());
            std::exit(1);
        }
        files = *bound;
        fs::create_directories(data / "site");
        url = qv::tool_url_for_pane(*files, "bench", (data / "site").string(), "claude");
        // The session's callback drops whatever it is given; the bench looks only at the HTTP
        // answers.
        qv::open_tool_session(*files, "bench", (data / "site").string(), [](qv::json::value) {});
    }
    ~Endpoint() {
        // The endpoint's state is let go before the runtime stops, and the folder is deleted last.
        // The error code keeps a failed delete from throwing out of the destructor.
        files.reset();
        runtime.stop();
        std::error_code ignored;
        fs::remove_all(data, ignored);
    }
    qv::Runtime runtime;
    fs::path data;
    std::shared_ptr<qv::FilesState> files;
    std::string url;
};

// The SDK's server under Node, for as long as the bench runs.
struct Reference {
    // Every early return leaves the port at 0 and the reason in note; reference_tools_call checks
    // the port and reports the note.
    Reference() {
        if (!peers_installed()) {
            note = "the npm test peers are not installed (run scripts/install-test-peers)";
            return;
        }
        int in_pipe[2];
        int out_pipe[2];
        // Close-on-exec keeps the child from inheriting the pipes' original descriptors; the
        // copies that dup2 makes as 0 and 1 stay open in it. Otherwise the child would hold a
        // write end of its own stdin and never see it close.
        if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
            note = "no pipes for the reference server";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // The script is given by its bare name, so node has to start in the peers folder.
        posix_spawn_file_actions_addchdir_np(&actions, peers_folder().c_str());
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With group 0 the child leads a new process group numbered by its own pid. The destructor
        // can then kill the whole group by -pid without touching the bench.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        char node[] = "node";
        char script[] = "reference_server.mjs";
        char* argv[] = {node, script, nullptr};
        const int spawned = ::posix_spawnp(&pid, "node", &actions, &attributes, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        stdin_fd = in_pipe[1];
        if (spawned != 0) {
            // The destructor kills only when pid is above 0, so a failed spawn must not leave
            // another value here.
            pid = 0;
            ::close(out_pipe[0]);
            note = "node could not be started";
            return;
        }
        std::string line;
        const auto deadline = Clock::now() + kReferenceStartLimit;
        // Gathers output until a newline, since the line may come in pieces. Each poll waits at
        // most 100 ms, so the 30 s deadline is checked even when the server prints nothing; a
        // closed pipe ends the loop early.
        while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
            pollfd fd{out_pipe[0], POLLIN, 0};
            if (::poll(&fd, 1, kStartPollMillis) <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(out_pipe[0], buffer, sizeof buffer);
            if (got <= 0) break;
            line.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(out_pipe[0]);
        if (!line.starts_with("listening ")) {
            note = "the reference server did not start";
            return;
        }
        // The prefix "listening " is 10 characters long, so "listening 4123" with its newline
        // leaves "4123" and the newline, and stoi stops after the digits.
        port = static_cast<std::uint16_t>(std::stoi(line.substr(10)));
    }
    ~Reference() {
        // Runs even when no server came up, as the pipe's end is kept before the spawn is checked.
        // The wait after the kill reaps the child, so no zombie stays behind.
        if (stdin_fd >= 0) ::close(stdin_fd);
        if (pid > 0) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    pid_t pid = 0;
    int stdin_fd = -1;
    std::uint16_t port = 0;
    std::string session;
    std::string note;
};

Endpoint& endpoint() {
    static Endpoint e;
    return e;
}

// Node starts on the first call, outside the timed loop, and later runs share that process.
Reference& reference() {
    static Reference r;
    return r;
}

// The status alone is not enough, because a JSON-RPC error can also come with 200; the tool's own
// text has to be in the body.
bool answered(const http::response<http::string_body>& response) {
    return response.result() == http::status::ok && response.body().find("Shown.") != std::string::npos;
}

void measure(benchmark::State& state, Connection& connection) {
    for (auto _ : state) {
        auto response = connection.post(kCall);
        if (!answered(response)) {
            state.SkipWithError("the call was not answered");
            return;
        }
    }
    // The library divides a rate counter by the elapsed time: 1,000 iterations in 0.5 s show as
    // 2,000 a second.
    state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void endpoint_tools_call(benchmark::State& state) {
    auto& e = endpoint();
    // The slash is kept, so the last part of the URL serves directly as the request target: a URL
    // ending in "/abc" gives "/abc".
    const std::string key = e.url.substr(e.url.rfind('/'));
    Connection connection(e.files->port, key);
    measure(state, connection);
}

void reference_tools_call(benchmark::State& state) {
    auto& r = reference();
    if (r.port == 0) {
        state.SkipWithError(r.note.c_str());
        return;
    }
    // The SDK's server keeps one session; every run of this bench joins it.
    if (r.session.empty()) {
        Connection opening(r.port, "/mcp");
        auto initialized = opening.post(
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"bench","version":"1.0.0"}}})");
        // A missing header reads as an empty string, which the next check takes as no session.
        r.session = std::string(initialized["mcp-session-id"]);
        if (r.session.empty()) {
            state.SkipWithError("the reference gave no session");
            return;
        }
        // The id is known only after initialize, so the headers are added here, in time for the
        // notification that completes the handshake before any tool call.
        opening.add_header("mcp-session-id", r.session);
        opening.add_header("mcp-protocol-version", "2025-06-18");
        (void)opening.post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    }
    Connection connection(r.port, "/mcp");
    connection.add_header("mcp-session-id", r.session);
    connection.add_header("mcp-protocol-version", "2025-06-18");
    measure(state, connection);
}

// Both benches run for at least a second under the same settings, so their times can be compared.
BENCHMARK(endpoint_tools_call)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(reference_tools_call)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    if (!peers_installed())
        qv::bench::fail_without_reference(
            "bench_endpoint", "the SDK's reference server needs the npm test peers; run scripts/install-test-peers");
    // SIGPIPE would end the bench if the reference went away mid-write.
    ::signal(SIGPIPE, SIG_IGN);
    qv::bench::RunsReporter reporter;
    // These names have to match the registered functions; the reporter collects their runs for the
    // rates printed below.
    const int code = qv::bench::run_and_print_ratios(argc, argv, {{"endpoint_tools_call", "reference_tools_call"}},
                                                     &reporter);
    // Rates are the inverse of times, so the reference's time goes on top: 200 µs against our 100
    // µs gives 2.00, twice as many round trips.
    if (code == 0)
        std::printf("round trips a second, ours / the reference's = %.2f fastest, %.2f median\n",
                    reporter.fastest("reference_tools_call") / reporter.fastest("endpoint_tools_call"),
                    reporter.median("reference_tools_call") / reporter.median("endpoint_tools_call"));
    return code;
}
