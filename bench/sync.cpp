// A paired computer catching up: computer A holds about 100,000 journal
// items (2,000 chats of 50 messages, skills and pictures); B is paired and
// empty. Times B's first round with A, a second after one message changed
// on A and a third with nothing new, each beside the first, and the first
// beside curl fetching as many bytes from the same server. The first round
// is also timed against an A of a quarter of the chats, to show its time
// growing with the items alone. Both computers run in this process, in a
// network namespace of the bench's own where loopback carries tailnet
// addresses; the server and the rounds are the program's own.
#include "remote/router.h"
#include "remote/tailscale.h"
#include "support/chat_list.h"
#include "support/ratios.h"
#include "sync/gather.h"
#include "sync/rounds.h"
#include "sync/sync.h"
#include "sync/tokens.h"
#include "util/hash.h"
#include "util/http_server.h"
#include "util/runtime.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace qv::bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMark = "QUORVANE_BENCH_NAMESPACE";
constexpr const char* kAddress = "100.100.0.1";
const std::string kToken(48, 't');
constexpr int kChats = 2000;
constexpr int kSmallChats = kChats / 4;
constexpr int kMessages = 50;

fs::path fresh_folder(const std::string& name) {
    fs::path path = fs::temp_directory_path() / ("quorvane-bench-sync-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path);
    fs::create_directories(path / "sync");
    return path;
}

std::shared_ptr<Sync> make_state(const fs::path& data, Cfg cfg) {
    return std::make_shared<Sync>(SyncParts{.data_dir = data, .store = std::make_shared<Store>(data), .cfg = std::move(cfg)});
}

template <class T>
T wait_for(Runtime& runtime, asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn("bench task", [](asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await std::move(task));
    }(std::move(task), promise));
    return future.get();
}

// Computer A, serving, and what its answers weighed.
struct World {
    explicit World(int chat_count) : label(std::to_string(chat_count)) {
        data = fresh_folder("a" + label);
        Cfg cfg;
        cfg.id = "00000000-0000-4000-8000-00000000000a";
        cfg.name = "Ana";
        Peer bo;
        bo.id = "00000000-0000-4000-8000-00000000000b";
        bo.name = "Bo";
        bo.kind = "computer";
        bo.inh = sha256_hex(kToken);
        cfg.peers.push_back(bo);
        a = make_state(data, std::move(cfg));
        for (int i = 0; i < 40; ++i) {
            fs::create_directories(data / "skills" / ("skill-" + std::to_string(i)));
            std::ofstream(data / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md")
                << "---\nname: skill-" << i << "\ndescription: A skill.\n---\n" << std::string(2000, 's');
        }
        fs::create_directories(data / "pictures");
        for (int i = 0; i < 40; ++i)
            std::ofstream(data / "pictures" / ("p" + std::to_string(i) + ".png"), std::ios::binary)
                << std::string(30'000 + i * 1000, static_cast<char>(i));
        chats = make_chat_list(chat_count, kMessages);
        if (auto saved = sync_chat_list(*a, chats); !saved) fail_without_reference("sync", saved.error());
        (void)gather_with_force();  // whatever it found is in the journal now
        items = a->index().lock()->items().size();
        std::printf("A's journal holds %zu items (%d chats)\n", items, chat_count);

        HttpServerOptions options;
        options.address = kAddress;
        auto router = make_router(sync_router(a, runtime));
        // What every answer weighed, and a plain blob for curl beside it.
        HttpHandler counted = [this, router](ServedRequest request) -> asio::awaitable<ServedResponse> {
            if (request.target() == "/blob") co_return plain_response(http::status::ok, blob);
            ServedResponse answer = co_await router(std::move(request));
            bytes += answer.body.size();
            co_return answer;
        };
        auto started = HttpServer::start(runtime, options, counted);
        if (!started) fail_without_reference("sync", started.error());
        server = *started;
    }
    ~World() {
        // The states may write their folders as they end: they go first.
        server->stop();
        server.reset();
        caught_up.reset();
        a.reset();
        fs::remove_all(data);
        fs::remove_all(kept_data);
        fs::remove_all(b_data);
    }

    bool gather_with_force();

    // A fresh, empty B paired with A.
    std::shared_ptr<Sync> fresh_b(const std::string& name = "b") {
        b_data = fresh_folder(name + label);
        Cfg cfg;
        cfg.id = "00000000-0000-4000-8000-00000000000b";
        cfg.name = "Bo";
        Peer ana;
        ana.id = "00000000-0000-4000-8000-00000000000a";
        ana.name = "Ana";
        ana.kind = "computer";
        ana.inh = sha256_hex(std::string(48, 'x'));
        ana.out = kToken;
        ana.addr = std::string(kAddress) + ":" + std::to_string(server->port());
        cfg.peers.push_back(ana);
        return make_state(b_data, std::move(cfg));
    }

    std::size_t round(Sync& b) {
        const Peer peer = b.cfg().lock()->peers.at(0);
        return wait_for(runtime, sync_round(runtime, b, peer));
    }

    void change_one_message() {
        static int count = 0;
        auto& messages = chats.as_array()[7].as_object()["panes"].as_array()[0].as_object()["messages"].as_array();
        messages[3].as_object()["text"] = "changed " + std::to_string(++count);
        if (auto saved = sync_chat_list(*a, chats); !saved) fail_without_reference("sync", saved.error());
    }

    Runtime runtime;
    std::string label;
    std::size_t items = 0;
    fs::path data, b_data, kept_data;
    std::shared_ptr<Sync> a;
    std::shared_ptr<Sync> caught_up;  // B after its first round
    json::value chats;
    std::shared_ptr<HttpServer> server;
    std::atomic<std::uint64_t> bytes{0};
    std::string blob;
    std::uint64_t first_bytes = 0;
};

World& world() {
    static World made(kChats);
    return made;
}

World& small_world() {
    static World made(kSmallChats);
    return made;
}

bool World::gather_with_force() { return gather_items(*a, true); }

void first_round(benchmark::State& state, World& w) {
    for (auto _ : state) {
        state.PauseTiming();
        auto b = w.fresh_b();
        w.bytes = 0;
        state.ResumeTiming();
        const std::size_t taken = w.round(*b);
        state.PauseTiming();
        w.first_bytes = w.bytes;
        state.counters["items"] = static_cast<double>(taken);
        state.counters["bytes"] = static_cast<double>(w.first_bytes);
        b.reset();
        fs::remove_all(w.b_data);
        state.ResumeTiming();
    }
}
void sync_first_round(benchmark::State& state) { first_round(state, world()); }
void sync_first_round_small(benchmark::State& state) { first_round(state, small_world()); }

// A B that has had its first round, kept for the later rounds; then
// `change` on A, then the measured round.
void later_round(benchmark::State& state, bool change) {
    World& w = world();
    for (auto _ : state) {
        state.PauseTiming();
        if (!w.caught_up) {
            w.caught_up = w.fresh_b("b-kept");
            w.kept_data = w.b_data;
            (void)w.round(*w.caught_up);  // only the rounds after it are measured
        }
        if (change) w.change_one_message();
        w.bytes = 0;
        state.ResumeTiming();
        const std::size_t taken = w.round(*w.caught_up);
        state.PauseTiming();
        state.counters["items"] = static_cast<double>(taken);
        state.counters["bytes"] = static_cast<double>(w.bytes);
        state.ResumeTiming();
    }
}
void sync_second_round(benchmark::State& state) { later_round(state, true); }
void sync_third_round(benchmark::State& state) { later_round(state, false); }

void curl_same_bytes(benchmark::State& state) {
    World& w = world();
    if (w.first_bytes == 0) {
        state.SkipWithError("the first round did not run, so the size to fetch is unknown");
        return;
    }
    w.blob.assign(w.first_bytes, 'b');
    const std::string command = "curl -sS -o /dev/null http://" + std::string(kAddress) + ":" +
                                std::to_string(w.server->port()) + "/blob";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    state.counters["bytes"] = static_cast<double>(w.first_bytes);
}

BENCHMARK(sync_first_round)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(sync_first_round_small)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(sync_second_round)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(sync_third_round)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(curl_same_bytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    using namespace qv;
    if (std::getenv(qv::bench::kMark) == nullptr) {
        // Again, alone, in a network namespace whose loopback carries a tailnet address.
        std::string command = std::string(qv::bench::kMark) + "=1 unshare --net -- '" +
                              std::filesystem::read_symlink("/proc/self/exe").string() + "'";
        for (int i = 1; i < argc; ++i) command += std::string(" '") + argv[i] + "'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (std::system("ip link set lo up && ip addr add 100.100.0.1/32 dev lo") != 0)
        qv::bench::fail_without_reference("sync", "the bench's namespace could not get a tailnet address");
    set_tailscale_check([] { return tailscale_ip().has_value(); });
    qv::bench::RunsReporter reporter;
    const int code = qv::bench::run_and_print_ratios(argc, argv,
                                                     {{"sync_second_round", "sync_first_round"},
                                                      {"sync_third_round", "sync_first_round"},
                                                      {"sync_first_round", "curl_same_bytes"}},
                                                     &reporter);
    // Linear in the items: the same time an item at both sizes.
    if (reporter.has("sync_first_round") && reporter.has("sync_first_round_small")) {
        const double big = reporter.median("sync_first_round") / static_cast<double>(qv::bench::world().items);
        const double small =
            reporter.median("sync_first_round_small") / static_cast<double>(qv::bench::small_world().items);
        std::printf("first round median: %.2f us an item at %zu items, %.2f us an item at %zu items; "
                    "per item, the larger takes %.2f times the smaller\n",
                    big * 1000, qv::bench::world().items, small * 1000, qv::bench::small_world().items, big / small);
    }
    // The later rounds are small fractions of the first: shown with more digits.
    for (const char* later : {"sync_second_round", "sync_third_round"})
        if (reporter.has(later) && reporter.has("sync_first_round"))
            std::printf("%s / sync_first_round = %.5f fastest, %.5f median\n", later,
                        reporter.fastest(later) / reporter.fastest("sync_first_round"),
                        reporter.median(later) / reporter.median("sync_first_round"));
    return code;
}
