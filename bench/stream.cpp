// A Claude Code stand-in prints 100,000 streamed text pieces; measured is
// the time from the turn's start until the last news value has reached the
// sink, beside `cat` of the same lines into a pipe that is read to its end.
#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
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
    // The stand-in takes the "initialize" request and the turn, then prints the lines.
    static qv::bench::StreamedLines lines("claude", 2, [](std::ostream& out) {
        // Each piece is one JSON line with its own number in the text, from "word 0" to "word
        // 99999". The result line after them is not a piece.
        for (int i = 0; i < kDeltas; ++i)
            out << R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"word )"
                << i << "\"}}}\n";
        out << R"({"type":"result","subtype":"success","is_error":false,"usage":{"input_tokens":1,"output_tokens":1}})"
            << "\n";
    });
    return lines;
}

void claude_stream_to_sink(benchmark::State& state) {
    fixture();
    qv::Runtime runtime;
    for (auto _ : state) {
        state.PauseTiming();
        auto process = qv::spawn_claude_cli(runtime, qv::ClaudeSpawn{.pick = {.kind = "claude", .model = "m"},
                                                                     .system_prompt = "bench"});
        if (!process) {
            state.SkipWithError(process.error().c_str());
            break;
        }
        // Shared with the sink, which may still hold it after this iteration is left on a timeout.
        // It is atomic because the runtime may call the sink on another thread.
        auto seen = std::make_shared<std::atomic<int>>(0);
        qv::NewsSink sink = [seen](qv::json::value) { seen->fetch_add(1, std::memory_order_relaxed); };
        auto done = std::make_shared<std::promise<qv::RunOutcome>>();
        auto future = done->get_future();
        state.ResumeTiming();
        // The coroutine takes what it needs as parameters, which are kept in its frame. Captures
        // would be gone once the temporary lambda is destroyed, while the coroutine is still
        // running.
        runtime.spawn("bench turn", [](qv::Runtime& rt, qv::ClaudeRef p, qv::NewsSink sink,
                                       std::shared_ptr<std::promise<qv::RunOutcome>> done) -> qv::asio::awaitable<void> {
            qv::ClaudeTurn turn{"go", {}};
            auto task = qv::claude_send_turn(rt, *p, std::move(turn), std::move(sink));
            done->set_value(co_await std::move(task));
        }(runtime, *process, std::move(sink), done));
        if (future.wait_for(kTurnLimit) != std::future_status::ready) {
            state.SkipWithError("the turn did not end");
            break;
        }
        auto outcome = future.get();
        state.PauseTiming();
        if (!outcome) state.SkipWithError(outcome.error().text.c_str());
        // Only too few is an error, as the sink counts every news value and not just the text
        // pieces.
        if (seen->load() < kDeltas) state.SkipWithError("news went missing");
        process->reset();
        // The next iteration begins by pausing, which needs a running clock.
        state.ResumeTiming();
    }
}

void cat_into_pipe(benchmark::State& state) {
    qv::bench::cat_into_pipe(state, fixture().lines());
}

BENCHMARK(claude_stream_to_sink)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(cat_into_pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return qv::bench::run_and_print_ratios(argc, argv, {{"claude_stream_to_sink", "cat_into_pipe"}});
}
