// One answer's news, 50,000 text values through relay_news, reaching ten
// devices on the device socket (clients of the npm package ws), beside the
// ws package's own server sending the same frames to ten such clients in
// the same run. Prints the ratio of the times; each run shows the memory
// its sender added while the frames went out (added_MiB).
#include "answer/relay.h"
#include "remote/device_server.h"
#include "remote/router.h"
#include "platform/headless/headless_shell.h"
#include "support/process_tree.h"
#include "support/ratios.h"
#include "support/source_root.h"
#include "sync/sync.h"
#include "util/hash.h"
#include "util/http_server.h"
#include "util/runtime.h"
#include "../tests/unit/support/node_process.h"
#include "../tests/unit/support/temp_dir.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Measures how long 50,000 small news values take to reach ten WebSocket clients, sent once by the
// program's device server and once by a Node server. The clients are the same Node script both
// times, and they talk to the bench through lines on their output: "ready" once connected and
// "done" at the end. The clock starts after "ready" and stops at "done", so starting processes and
// connecting are left out. Both senders take their content from envelope(), and the Backend, made
// once, also lends its temporary folder to the second benchmark for the frames file.
constexpr int kClients = 10;
constexpr int kValues = 50'000;
// Applies to each wait by itself: the wait for "ready" and the wait for "done" get 300 seconds
// each.
constexpr auto kLimit = std::chrono::seconds(300);
// Ten paired phones of their own: one device may hold only a few sockets.
std::string device_token(int i) { return std::string(63, 'd') + static_cast<char>('0' + i); }

fs::path peers_folder() { return qv::bench::source_root(__FILE__) / "tests" / "peers"; }

qv::json::value envelope(int i) {
    return qv::json::object{{"pane", "p1"}, {"news", qv::json::object{{"text", "word " + std::to_string(i) + " "}}}};
}

// One line of a child's output, or none at its end or past the deadline.
class Lines {
public:
    // Only borrows the descriptor; closing it is left to whoever owns the child process.
    explicit Lines(int fd) : m_fd(fd) {}
    std::optional<std::string> next(Clock::time_point deadline) {
        for (;;) {
            // Buffered text is looked at before the deadline and before reading, since one read
            // can bring several lines. If "ready\ndone\n" arrives together, the first call returns
            // "ready" and the second returns "done" without touching the descriptor.
            if (auto end = m_pending.find('\n'); end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            // Worked out anew on each pass, so partial lines do not extend the wait. The cast
            // drops fractions, so less than a millisecond left counts as past the deadline.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{m_fd, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the deadline check decides
            // whether to give up.
            if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            // At the end of the output, text without a closing newline is dropped and not returned
            // as a line.
            if (got <= 0) return std::nullopt;
            m_pending.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_pending;
};

// The bench's devices hold no tokens of other computers; nothing is sealed.
qv::TokenLock plain_tokens() {
    // Returns the token unchanged as a string of its own, so locking and unlocking are the same
    // step and cannot fail.
    auto same = [](std::string_view token) -> std::expected<std::string, std::string> { return std::string(token); };
    return qv::TokenLock{.lock = same, .unlock = same};
}

// The backend's remote side with ten paired browsers, its device server on a loopback port.
struct Backend {
    Backend() : app(shell, runtime, true) {
        auto sync = std::make_shared<qv::Sync>(qv::SyncParts{.data_dir = dir.path(),
                                                             .store = std::make_shared<qv::Store>(dir.path()),
                                                             .cfg = qv::Cfg{.id = "00000000-0000-4000-8000-000000000001",
                                                                            .name = "Desk"},
                                                             .token_lock = plain_tokens()});
        // The tokens are 63 letters and one digit made by adding i to '0', so they stay distinct
        // digits only for i from 0 to 9. Raising kClients above 10 needs another way to make them.
        for (int i = 0; i < kClients; ++i) {
            qv::Peer phone;
            phone.id = "phone" + std::to_string(i);
            phone.name = "Phone " + std::to_string(i);
            phone.kind = std::string(qv::kBrowserKind);
            phone.may.remote = true;
            // The peer entry holds the SHA-256 of the token in hex, while the device sends the
            // token itself in its cookie.
            phone.inh = qv::sha256_hex(device_token(i));
            // The lock is a temporary and is released at the end of this statement. All peers are
            // entered before the server starts, so no client can connect ahead of its entry.
            sync->cfg().lock()->peers.push_back(phone);
        }
        remote = qv::make_remote_state(app, sync);
        (void)app.states().put(remote);
        auto started = qv::HttpServer::start(runtime, qv::HttpServerOptions{.check_head = qv::remote_check_head},
                                             qv::remote_router(remote));
        // When the start fails, the pointer stays null, which is how the benchmark finds out.
        if (started) server = *started;
    }
    ~Backend() {
        // The server stops before the runtime it was started on, and both stop before the members
        // below are destroyed.
        if (server) server->stop();
        runtime.stop();
    }
    // Needs a started server, so check the pointer before calling this.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

    // Declared first and so destroyed last: the folder outlives the store that was opened in it.
    // For the same reason shell and runtime stand before app, which is built from them.
    qv::testing::TempDir dir;
    qv::HeadlessShell shell;
    qv::Runtime runtime;
    qv::AppContext app;
    std::shared_ptr<qv::RemoteState> remote;
    std::shared_ptr<qv::HttpServer> server;
};

Backend& backend() {
    static Backend made;
    return made;
}

// The headers are JSON: an array with one object per client for the device server, or an empty
// object where the server needs none.
qv::testing::NodeProcess start_clients(const std::string& url, const std::string& headers) {
    return qv::testing::start_node({.folder = peers_folder(),
                                    .arguments = {"ws_devices.mjs", "count", url, std::to_string(kClients),
                                                  std::to_string(kValues), headers, "[]"},
                                    .with_output = true});
}

// Waits for "ready" from the clients; the reason when they did not get there.
std::optional<std::string> wait_ready(Lines& lines) {
    auto line = lines.next(Clock::now() + kLimit);
    // An empty optional never equals "ready", so a closed output and a timeout both fall through
    // to the message with "no answer".
    if (line == "ready") return std::nullopt;
    return "the ws clients did not connect: " + line.value_or("no answer");
}

void relay_to_ten_devices(benchmark::State& state) {
    Backend& side = backend();
    if (!side.server) return state.SkipWithError("the device server did not start");
    // Each client gets its own cookie, so the server sees ten devices with one socket each and not
    // one device with ten. The Origin is the server's own address.
    qv::json::array each;
    for (int i = 0; i < kClients; ++i)
        each.push_back(qv::json::object{{"Origin", side.origin()}, {"Cookie", "quorvane_device=" + device_token(i)}});
    const std::string headers = qv::write_json(each);
    for (auto _ : state) {
        auto clients = start_clients("ws://127.0.0.1:" + std::to_string(side.server->port()) + "/ws", headers);
        Lines lines(clients.output);
        if (auto failed = wait_ready(lines)) {
            qv::testing::end_node(clients);
            return state.SkipWithError(failed->c_str());
        }
        // Read once all clients are connected, so the memory of the connections themselves is not
        // counted as added.
        const long before = qv::bench::anonymous_memory_kib(::getpid());
        const auto start = Clock::now();
        // The values are built inside the timed loop and handed over without waiting for the
        // devices in between.
        for (int i = 0; i < kValues; ++i) qv::relay_news(side.app, envelope(i));
        // Read as soon as the last value is handed over and before waiting for the devices, so
        // frames still queued for them are included. The clock runs on until "done".
        const long queued = qv::bench::anonymous_memory_kib(::getpid());
        const auto done = lines.next(Clock::now() + kLimit);
        // Taken before the clients are ended, so the shutdown of Node is not part of the time.
        const auto took = Clock::now() - start;
        qv::testing::end_node(clients);
        if (done != "done") return state.SkipWithError("the devices did not get every frame");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.counters["added_MiB"] = static_cast<double>(queued - before) / 1024.0;
    }
}

void ws_server_to_ten_devices(benchmark::State& state) {
    // Written before the loop, one ready-made frame per line. The inner block closes the stream,
    // which flushes the file before the Node server is told to use it.
    const fs::path frames = backend().dir.path() / "frames.txt";
    {
        std::ofstream out(frames);
        for (int i = 0; i < kValues; ++i) out << qv::socket_event_frame("reply", envelope(i)) << '\n';
    }
    for (auto _ : state) {
        auto server = qv::testing::start_node(
            {.folder = peers_folder(),
             .arguments = {"ws_devices.mjs", "serve", std::to_string(kClients), std::to_string(kValues), frames.string()},
             .with_input = true,
             .with_output = true});
        Lines said(server.output);
        // The first line the server prints is the port it listens on; it goes into the clients'
        // address below.
        const auto port = said.next(Clock::now() + kLimit);
        if (!port) {
            qv::testing::end_node(server);
            return state.SkipWithError("the ws server did not start");
        }
        auto clients = start_clients("ws://127.0.0.1:" + *port + "/", "{}");
        Lines lines(clients.output);
        // The server sends nothing until it is told to, so waiting here means that all ten clients
        // are there for the first frame. If they fail, both children must be ended before
        // returning.
        if (auto failed = wait_ready(lines)) {
            qv::testing::end_node(clients);
            qv::testing::end_node(server);
            return state.SkipWithError(failed->c_str());
        }
        const long before = qv::bench::anonymous_memory_kib(server.pid);
        // Started just before "go" is written to the server's input, which sets the sending off.
        const auto start = Clock::now();
        (void)::write(server.input, "go\n", 3);
        const auto done = lines.next(Clock::now() + kLimit);
        const auto took = Clock::now() - start;
        // This reading is of the Node server's process and comes after the clients report "done",
        // while the relay benchmark reads its own process right after the last value is handed
        // over.
        const long after = qv::bench::anonymous_memory_kib(server.pid);
        qv::testing::end_node(clients);
        qv::testing::end_node(server);
        if (done != "done") return state.SkipWithError("the devices did not get every frame");
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        state.counters["added_MiB"] = static_cast<double>(after - before) / 1024.0;
    }
}

}  // namespace

// A single iteration, as one run already means 500,000 deliveries: 50,000 values to ten clients.
BENCHMARK(relay_to_ten_devices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(ws_server_to_ten_devices)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
    // The names must be those of the registered functions, with our side first in the pair.
    return qv::bench::run_and_print_ratios(argc, argv, {{"relay_to_ten_devices", "ws_server_to_ten_devices"}});
}
