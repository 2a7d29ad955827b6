// One action review against the stand-in Claude Code of tests/fakes, which
// allows at once: on a reviewer child that was warmed beforehand, beside one
// whose child must start first. The same stand-in and the same run time
// serve both; the ratio of the review times is printed.
#include "agents/engine_state.h"
#include "models/side_calls.h"
#include "support/ratios.h"
#include "support/source_root.h"
#include "util/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kReviewLimit = std::chrono::seconds(30);
constexpr auto kWarmLimit = std::chrono::seconds(30);

fs::path fake_claude() { return qv::bench::source_root(__FILE__) / "tests" / "fakes" / "claude"; }

// A home with the stand-in in .local/bin and a data folder, for the whole run.
struct Place {
    Place() {
        char name[] = "/tmp/quorvane-bench-review-XXXXXX";
        root = ::mkdtemp(name);
        fs::create_directories(root / "home/.local/bin");
        fs::create_directories(root / "data");
        fs::copy_file(fake_claude(), root / "home/.local/bin/claude");
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::unsetenv("XDG_RUNTIME_DIR");
        ::setenv("FAKE_CLAUDE_REVIEW", "allow", 1);
        ::setenv("FAKE_CLAUDE_RECORD", record().c_str(), 1);
    }
    ~Place() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path record() const { return root / "record.jsonl"; }
    // How many children have answered their start's handshake request so far.
    int handshakes() const {
        std::ifstream in(record());
        int seen = 0;
        for (std::string line; std::getline(in, line);)
            if (line.find("\"subtype\":\"initialize\"") != std::string::npos) ++seen;
        return seen;
    }
    fs::path root;
};

Place& place() {
    static Place shared;
    return shared;
}

qv::Runtime& runtime() {
    static qv::Runtime shared;
    return shared;
}

template <class T>
std::optional<T> wait(qv::asio::awaitable<T> task, std::chrono::seconds limit) {
    auto future = qv::asio::co_spawn(runtime().make_strand(), std::move(task), qv::asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
}

std::shared_ptr<qv::EngineState> fresh_engines() {
    auto store = qv::open_store(place().root / "data");
    return std::make_shared<qv::EngineState>(store, std::make_shared<qv::FilesState>(runtime()));
}

// Starts the warm pool and waits until its children have read their handshake.
bool warm_up(qv::EngineState& engines) {
    const int before = place().handshakes();
    auto warming = [](qv::EngineState& e) -> qv::asio::awaitable<bool> {
        co_await qv::start_action_reviewer(e);
        co_return true;
    }(engines);
    if (!wait(std::move(warming), kWarmLimit)) return false;
    const auto deadline = Clock::now() + kWarmLimit;
    while (place().handshakes() < before + static_cast<int>(qv::kWarmReviewers)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void review(benchmark::State& state, bool warm) {
    for (auto _ : state) {
        state.PauseTiming();
        auto engines = fresh_engines();
        if (warm && !warm_up(*engines)) {
            state.SkipWithError("the warm reviewers did not start");
            break;
        }
        state.ResumeTiming();
        auto answer = wait(qv::review_action(engines, "May it edit notes.md?"), kReviewLimit);
        state.PauseTiming();
        if (!answer || !*answer || answer->value().find("\"allow\":true") == std::string::npos) {
            state.SkipWithError("the review did not allow");
            break;
        }
        // Let the pool's top-up start before the engines end, so no child is left half-started.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        engines.reset();
        state.ResumeTiming();
    }
}

void review_on_warm_reviewer(benchmark::State& state) { review(state, true); }
void review_starting_its_child(benchmark::State& state) { review(state, false); }

BENCHMARK(review_on_warm_reviewer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);
BENCHMARK(review_starting_its_child)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    place();
    return qv::bench::run_and_print_ratios(argc, argv, {{"review_on_warm_reviewer", "review_starting_its_child"}});
}
