// Pemmo's streamed-answer reader over a long answer in the small pieces a
// model streams (128 KiB of prose in 4-byte pieces, then a click line and
// its say line), beside the same pieces read anew as a whole text after
// every piece, the way the reader used to work, over an eighth of it.
#include "screen/pemmo/answer_reading.h"
#include "support/ratios.h"

#include <string>
#include <vector>

namespace {

constexpr std::size_t kPieceBytes = 4;

std::vector<std::string> answer_pieces(std::size_t prose_bytes) {
    std::string text;
    while (text.size() < prose_bytes) text += "The window shows a long list of settings, \"quoted\" here and there.\n";
    text += "click 410 220 \"Save\"\nsay \"Saving it\"";
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += kPieceBytes) pieces.push_back(text.substr(at, kPieceBytes));
    return pieces;
}

void answer_watch(benchmark::State& state) {
    const auto pieces = answer_pieces(128 * 1024);
    benchmark::IterationCount found = 0;
    for (auto _ : state) {
        qv::AnswerWatch watch(std::nullopt, [&](std::optional<std::string>, const std::string&) { ++found; },
                              qv::AnswerWatch::Clock::now());
        for (const auto& piece : pieces) watch.take(qv::json::object{{"text", piece}});
        benchmark::DoNotOptimize(watch.close());
    }
    if (found != state.iterations()) state.SkipWithError("the say line went missing");
}

void read_anew_reference(benchmark::State& state) {
    const auto pieces = answer_pieces(16 * 1024);
    for (auto _ : state) {
        std::string text;
        std::optional<std::string> first;
        for (const auto& piece : pieces) {
            text += piece;
            if (!first) first = qv::streamed_command_line(text);
            else benchmark::DoNotOptimize(qv::say_line_text(text, false));
        }
        benchmark::DoNotOptimize(first);
    }
}

BENCHMARK(answer_watch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_anew_reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The reference reads only an eighth of the answer: reading anew grows with the square of its length.
    return qv::bench::run_and_print_ratios(argc, argv, {{"answer_watch", "read_anew_reference"}});
}
