// One news item of a chat that works on another computer, from the host's
// news sink of the run to the client's watch answer, while that watch
// waits on the host; beside a bare POST round trip through the same
// server helper and HTTP client, to a route that answers at once. Each run
// times many items and gives their median and 99th percentile; the ratios
// compare them with the same statistics of the bare round trip. Host and
// client run in this process on the loopback; the device server, its
// router, the run and the HTTP client are the program's own.
#include "core/app.h"
#include "core/app_context.h"
#include "far/far.h"
#include "far/hosted_runs.h"
#include "platform/headless/headless_shell.h"
#include "remote/device_server.h"
#include "remote/router.h"
#include "support/ratios.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/hash.h"
#include "util/http_client.h"
#include "util/http_server.h"
#include "util/runtime.h"
#include "../tests/unit/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qv::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kItems = 200;  // timed items per run
// How long the watch is given to be waiting on the host before the item comes.
constexpr auto kSettle = std::chrono::milliseconds(2);
const std::string kToken(48, 't');
const std::string kAsker = "00000000-0000-4000-8000-00000000000b";
const std::string kRun = "6f1c2a3b-4d5e-4f60-8a7b-0c1d2e3f4a00";

// The plain devices.json tokens of a bench: nothing is sealed.
TokenLock plain_tokens() {
    auto same = [](std::string_view token) -> std::expected<std::string, std::string> { return std::string(token); };
    return TokenLock{.lock = same, .unlock = same};
}

// The host: the backend on the headless shell with one paired computer that
// may work here, one run of that computer in its table, and its device
// server with the bare route in front of the router.
struct Host {
    Host() : app(shell, runtime, true) {
        auto sync = std::make_shared<Sync>(SyncParts{.data_dir = dir.path(),
                                                     .store = std::make_shared<Store>(dir.path()),
                                                     .cfg = Cfg{.id = "00000000-0000-4000-8000-00000000000a",
                                                                .name = "Ana"},
                                                     .token_lock = plain_tokens()});
        Peer asker;
        asker.id = kAsker;
        asker.name = "Bo";
        asker.kind = "computer";
        asker.may.work = true;
        asker.inh = sha256_hex(kToken);
        sync->cfg().lock()->peers.push_back(asker);
        (void)app.states().put(std::make_shared<App>(std::make_shared<Store>(dir.path())));
        far = std::make_shared<Far>(&app, sync);
        (void)app.states().put(far);
        remote = make_remote_state(app, sync);
        (void)app.states().put(remote);
        run = std::make_shared<HostedRun>(kAsker, "far:" + kAsker + ":bench");
        far->hosted_runs().lock()->emplace(kRun, run);
        sink = far_news_sink(far, run);

        HttpHandler router = remote_router(remote);
        HttpHandler served = [this, router](ServedRequest request) -> asio::awaitable<ServedResponse> {
            if (request.target() == "/bare") co_return plain_response(http::status::ok, "{}");
            if (request.target() == "/work/watch") watch_arrived = true;
            co_return co_await router(std::move(request));
        };
        // The bare route is the bench's own, so the router's checker would refuse its body.
        HeadChecker router_check = remote_head_checker(remote);
        HeadChecker check = [router_check](const ServedRequest& head) {
            if (head.target() == "/bare") return HeadCheck{.known = true, .body_limit = 1024};
            return router_check(head);
        };
        auto started = HttpServer::start(runtime, HttpServerOptions{.check_head = check}, served);
        if (!started) fail_without_reference("far_watch", started.error());
        server = *started;
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    ~Host() {
        server->stop();
        runtime.stop();
    }

    // Sends one POST on the run time; the answer and the moment it came back.
    std::future<std::pair<std::expected<HttpResponse, HttpError>, Clock::time_point>> post(std::string path,
                                                                                             std::string body) {
        auto promise =
            std::make_shared<std::promise<std::pair<std::expected<HttpResponse, HttpError>, Clock::time_point>>>();
        auto future = promise->get_future();
        auto request = std::make_shared<HttpRequest>();
        request->method = "POST";
        request->url = base + path;
        request->headers = {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
        request->body = std::move(body);
        request->direct = true;
        request->time_limit = std::chrono::seconds(9);
        runtime.spawn("bench request", [this, request, promise]() -> asio::awaitable<void> {
            auto answer = co_await send_http(runtime, request);
            promise->set_value({std::move(answer), Clock::now()});
        });
        return future;
    }

    testing::TempDir dir;
    HeadlessShell shell;
    Runtime runtime;
    AppContext app;
    std::shared_ptr<Far> far;
    std::shared_ptr<RemoteState> remote;
    std::shared_ptr<HostedRun> run;
    NewsSink sink;
    std::shared_ptr<HttpServer> server;
    std::string base;
    std::atomic<bool> watch_arrived{false};
    std::uint64_t cursor = 0;  // items the client has
};

Host& host() {
    static Host made;
    return made;
}

struct Delays {
    std::vector<double> seconds;
    std::string error;

    double at(double share) {
        std::sort(seconds.begin(), seconds.end());
        return seconds[std::min(seconds.size() - 1, static_cast<std::size_t>(share * seconds.size()))];
    }
};

// One item through a watch that already waits: from the sink to the answer.
Delays watched_items() {
    Host& h = host();
    Delays delays;
    for (int i = 0; i < kItems; ++i) {
        h.watch_arrived = false;
        auto answer = h.post("/work/watch", write_json(json::object{{"run", kRun}, {"from", h.cursor}}));
        const auto limit = Clock::now() + std::chrono::seconds(5);
        while (!h.watch_arrived && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!h.watch_arrived) {
            delays.error = "the watch request never reached the host";
            return delays;
        }
        std::this_thread::sleep_for(kSettle);
        const auto sent = Clock::now();
        h.sink(json::object{{"pane", h.run->pane}, {"news", json::object{{"text", "word " + std::to_string(i) + " "}}}});
        auto [got, came] = answer.get();
        if (!got || got->status != 200) {
            delays.error = got ? "the watch answered " + std::to_string(got->status) + ": " + got->body : got.error().detail;
            return delays;
        }
        auto read = parse_json(got->body);
        const auto* news = read && read->is_object() ? read->as_object().if_contains("news") : nullptr;
        if (!news || !news->is_array() || news->as_array().size() != 1) {
            delays.error = "the watch did not hand out the one item: " + got->body;
            return delays;
        }
        ++h.cursor;
        delays.seconds.push_back(std::chrono::duration<double>(came - sent).count());
    }
    return delays;
}

// A POST to a route that answers at once, from send to answer.
Delays bare_round_trips() {
    Host& h = host();
    Delays delays;
    for (int i = 0; i < kItems; ++i) {
        const auto sent = Clock::now();
        auto [got, came] = h.post("/bare", "{}").get();
        if (!got || got->status != 200) {
            delays.error = got ? "the bare route answered " + std::to_string(got->status) : got.error().detail;
            return delays;
        }
        delays.seconds.push_back(std::chrono::duration<double>(came - sent).count());
    }
    return delays;
}

void timed(benchmark::State& state, Delays (*measure)(), double share) {
    for (auto _ : state) {
        Delays delays = measure();
        if (!delays.error.empty()) {
            state.SkipWithError(delays.error.c_str());
            return;
        }
        state.SetIterationTime(delays.at(share));
    }
}

void far_watch_median(benchmark::State& state) { timed(state, watched_items, 0.5); }
void far_watch_p99(benchmark::State& state) { timed(state, watched_items, 0.99); }
void bare_post_median(benchmark::State& state) { timed(state, bare_round_trips, 0.5); }
void bare_post_p99(benchmark::State& state) { timed(state, bare_round_trips, 0.99); }

BENCHMARK(bare_post_median)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(bare_post_p99)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(far_watch_median)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);
BENCHMARK(far_watch_p99)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv,
                                           {{"far_watch_median", "bare_post_median"},
                                            {"far_watch_p99", "bare_post_p99"}});
}
