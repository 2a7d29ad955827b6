// 1,000 calls of the echo tool of server-everything (the MCP project's own
// test server) through the program's MCP client, over stdio and over
// streamable HTTP, beside the official SDK client doing the same against
// the same server in the same run. Prints the ratio of the times.
#include "apps/hub.h"
#include "apps/mcp_client.h"
#include "support/ratios.h"
#include "support/source_root.h"
#include "../tests/unit/support/node_process.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Times runs of 1,000 echo calls over two transports, each once through the program's own hub and
// once through a Node script using the SDK client. On our side one Client with both servers
// configured lives for the whole process, and its coroutines are driven to their end from the
// benchmark thread. On the other side each iteration starts a new Node process, which measures its
// own calls and reports them as JSON. Both sides hand their seconds to the benchmark library by
// hand, so starting up and connecting stay out of the result.
constexpr int kCalls = 1000;
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr auto kReferenceLimit = std::chrono::seconds(300);

fs::path peers_folder() { return qv::bench::source_root(__FILE__) / "tests" / "peers"; }
fs::path everything() { return peers_folder() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js"; }

// server-everything over streamable HTTP, for as long as the bench runs.
struct HttpServer {
    // The port is picked before the server starts and passed to it in the PORT variable, so url()
    // can be built without asking the child.
    HttpServer() : port(qv::testing::free_port()) {
        process = qv::testing::start_node({.folder = peers_folder(),
                                           .arguments = {everything().string(), "streamableHttp"},
                                           .extra_env = {"PORT=" + std::to_string(port)}});
        const auto deadline = Clock::now() + kStartLimit;
        // The pid test avoids waiting the full 30 seconds for a process that never started.
        // Otherwise the port is tried every 20 ms until it answers or the limit passes.
        while (process.pid > 0 && !qv::testing::accepts_connections(port) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!qv::testing::accepts_connections(port)) qv::testing::end_node(process);
    }
    ~HttpServer() { qv::testing::end_node(process); }
    // Looks only at the pid and does not try the port again, so it tells how the start went, not
    // whether the server still answers.
    bool up() const { return process.pid > 0; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
    std::uint16_t port;
    qv::testing::NodeProcess process;
};

HttpServer& http_server() {
    static HttpServer server;
    return server;
}

struct Client {
    // Calling http_server() here completes that static before the Client, so at exit the Client is
    // destroyed first and closes its connections while the HTTP server still runs. It also means
    // that the stdio benchmark starts the HTTP server too.
    Client() : hub(runtime) {
        hub.set_servers({qv::McpServer{.name = "stdio",
                                       .command = "node",
                                       .args = {everything().string(), "stdio"},
                                       .kind = "stdio"},
                         qv::McpServer{.name = "http", .url = http_server().url(), .kind = "http"}});
    }
    ~Client() {
        // The connections are taken out of the hub and closed before the runtime stops.
        for (auto& connection : hub.take_all_connections()) qv::close_server_connection(*connection);
        runtime.stop();
    }
    // Starts the coroutine on a new strand of the runtime and blocks the calling thread until it
    // ends; an exception that leaves the coroutine is thrown again by get(). Call it from outside
    // the runtime's threads, as a blocked runtime thread could not help to finish the work.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return boost::asio::co_spawn(runtime.make_strand(), std::move(work), boost::asio::use_future).get();
    }
    // Must stay declared before hub, which is built from it: members are made in this order and
    // destroyed in reverse.
    qv::Runtime runtime;
    qv::Hub hub;
};

Client& client() {
    static Client c;
    return c;
}

// The calls of one run, one after the other in one task, as an agent's
// calls come; false when one went wrong.
boost::asio::awaitable<bool> our_calls(qv::Hub& hub, std::string server) {
    for (int i = 0; i < kCalls; ++i) {
        // The number makes each message of a run distinct, so call 7 passes only with "Echo: call
        // 7" and an answer meant for another call is noticed.
        const std::string message = "call " + std::to_string(i);
        qv::json::object arguments{{"message", message}};
        auto answer = co_await qv::mcp_tool_result_text(hub, server, "echo", std::move(arguments));
        if (answer.failed || answer.text != "Echo: " + message) {
            std::fprintf(stderr, "%s: %s\n", server.c_str(), answer.text.c_str());
            co_return false;
        }
    }
    co_return true;
}

void ours(benchmark::State& state, const std::string& server) {
    auto& c = client();
    // The connection and its handshake are not measured.
    if (auto listed = c.run(qv::server_tools(c.hub, server)); !listed) {
        state.SkipWithError(listed.error().c_str());
        return;
    }
    for (auto _ : state) {
        const auto start = Clock::now();
        // The coroutine holds its own copy of the server name but only a reference to the hub,
        // which is fine because the Client is static and run() waits for the end.
        if (!c.run(our_calls(c.hub, server))) {
            state.SkipWithError("a call went wrong");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

// Runs the SDK client once; the seconds of its calls, or none.
std::optional<double> reference_run(std::vector<std::string> args) {
    auto process =
        qv::testing::start_node({.folder = peers_folder(), .arguments = std::move(args), .with_output = true});
    if (process.pid <= 0) return std::nullopt;
    std::string text;
    const auto deadline = Clock::now() + kReferenceLimit;
    while (Clock::now() < deadline) {
        pollfd fd{process.output, POLLIN, 0};
        // Zero is a timeout and a negative value an error such as an interrupting signal; both go
        // back to the loop condition, so the deadline is checked at least about every 100 ms while
        // the child is silent.
        if (::poll(&fd, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(process.output, buffer, sizeof buffer);
        // A read of 0 means the child closed its output, which is the normal way out of this loop.
        // After the deadline the text gathered so far is still parsed, and a partial object then
        // fails below.
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    qv::testing::end_node(process);
    auto value = qv::parse_json(text);
    if (!value || !value->is_object() || !value->as_object().contains("ms")) return std::nullopt;
    // The child reports milliseconds and the benchmark library takes seconds: 1500 becomes 1.5.
    return value->at("ms").to_number<double>() / 1000.0;
}

void reference(benchmark::State& state, const std::vector<std::string>& args) {
    for (auto _ : state) {
        auto seconds = reference_run(args);
        if (!seconds) {
            state.SkipWithError("the SDK client did not finish");
            return;
        }
        state.SetIterationTime(*seconds);
    }
}

void ours_stdio(benchmark::State& state) { ours(state, "stdio"); }
void ours_http(benchmark::State& state) {
    if (!http_server().up()) return state.SkipWithError("server-everything did not listen");
    ours(state, "http");
}
void sdk_stdio(benchmark::State& state) {
    // The script gets the same call count as our side, then the same command line for the server
    // that the Client configures for stdio.
    reference(state, {"mcp_bench_client.mjs", "stdio", std::to_string(kCalls), "node", everything().string(), "stdio"});
}
void sdk_http(benchmark::State& state) {
    if (!http_server().up()) return state.SkipWithError("server-everything did not listen");
    reference(state, {"mcp_bench_client.mjs", "http", std::to_string(kCalls), http_server().url()});
}

// With manual time the library reports only what SetIterationTime was given. Each of the three
// iterations covers a full run of 1,000 calls.
BENCHMARK(ours_stdio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(sdk_stdio)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(ours_http)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(sdk_http)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything is started, because all four benchmarks need this script.
    if (!fs::exists(everything()))
        qv::bench::fail_without_reference("bench_mcp_client",
                                          "the SDK's client and server-everything need the npm test peers; run "
                                          "scripts/install-test-peers");
    ::signal(SIGPIPE, SIG_IGN);
    return qv::bench::run_and_print_ratios(argc, argv, {{"ours_stdio", "sdk_stdio"}, {"ours_http", "sdk_http"}});
}
