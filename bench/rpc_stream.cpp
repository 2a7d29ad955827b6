// A Codex app server stand-in prints 100,000 text-delta notifications of a
// running turn; measured is the time from the request that sets it off until
// the turn's end has come through the connection's reader and `codex_event`,
// with every text value in the sink, beside `cat` of the same lines into a
// pipe that is read to its end.
#include "agents/rpc_agent.h"
#include "support/ratios.h"
#include "support/streamed_lines.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int kDeltas = 100'000;
constexpr auto kTurnLimit = std::chrono::seconds(120);

qv::bench::StreamedLines& fixture() {
    // The stand-in waits for one line, then prints the notifications.
    static qv::bench::StreamedLines lines("codex", 1, [](std::ostream& out) {
        for (int i = 0; i < kDeltas; ++i)
            out << R"({"method":"item/agentMessage/delta","params":{"threadId":"t1","turnId":"u1","itemId":"m1","delta":"word )"
                << i << "\"}}\n";
        out << R"({"method":"turn/completed","params":{"threadId":"t1","turn":{"id":"u1","status":"completed","error":null}}})"
            << "\n";
    });
    return lines;
}

void codex_stream_to_sink(benchmark::State& state) {
    fixture();
    qv::Runtime runtime;
    auto files = std::make_shared<qv::FilesState>(runtime);
    for (auto _ : state) {
        state.PauseTiming();
        auto agent = qv::spawn_rpc_agent(qv::RpcEngine::Codex, files);
        if (!agent) {
            state.SkipWithError(agent.error().c_str());
            break;
        }
        auto seen = std::make_shared<std::atomic<int>>(0);
        qv::NewsSink sink = [seen](qv::json::value) { seen->fetch_add(1, std::memory_order_relaxed); };
        auto [sender, receiver] = qv::make_oneshot<qv::RpcTurnOutcome>();
        auto session = std::make_shared<qv::RpcSession>("t1", "", std::nullopt, std::nullopt, nullptr, std::nullopt);
        session->turn.emplace(std::move(sink), std::nullopt, "m", std::move(sender));
        {
            std::lock_guard guard((*agent)->sessions_lock);
            (*agent)->sessions["t1"] = session;
        }
        auto done = std::make_shared<std::promise<std::optional<qv::RpcTurnOutcome>>>();
        auto future = done->get_future();
        state.ResumeTiming();
        runtime.spawn("bench turn", [](qv::OneshotReceiver<qv::RpcTurnOutcome> receiver,
                                       std::shared_ptr<std::promise<std::optional<qv::RpcTurnOutcome>>> done)
                                        -> qv::asio::awaitable<void> {
            done->set_value(co_await receiver.receive());
        }(std::move(receiver), done));
        qv::jsonrpc_line(**agent, qv::json::object{{"method", "go"}});
        if (future.wait_for(kTurnLimit) != std::future_status::ready) {
            state.SkipWithError("the turn did not end");
            break;
        }
        auto outcome = future.get();
        state.PauseTiming();
        if (!outcome || !*outcome) state.SkipWithError("the turn failed");
        if (seen->load() < kDeltas) state.SkipWithError("news went missing");
        agent->reset();
        state.ResumeTiming();
    }
}

void cat_into_pipe(benchmark::State& state) {
    qv::bench::cat_into_pipe(state, fixture().lines());
}

BENCHMARK(codex_stream_to_sink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(cat_into_pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv, {{"codex_stream_to_sink", "cat_into_pipe"}});
}
