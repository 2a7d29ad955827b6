// The event-stream reader over a recorded answer stream (an OpenAI Responses
// stream of 20,000 text deltas, as curl hands it over in pieces of up to
// 16 KiB), beside a plain line scan of the same pieces: `memchr` for the line
// ends, the unfinished line kept for the next piece.
#include "models/sse.h"
#include "support/ratios.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDeltas = 20'000;
constexpr std::size_t kPieceBytes = 16 * 1024;

std::string recorded_stream() {
    std::string out;
    int sequence = 0;
    auto event = [&](std::string_view type, const std::string& data) {
        out += "event: ";
        out += type;
        out += "\ndata: ";
        out += data;
        out += "\n\n";
    };
    event("response.created", R"({"type":"response.created","sequence_number":)" + std::to_string(sequence++) +
                                  R"(,"response":{"id":"resp_68a1f0c2e4b88190a5b1c3d7e9f01234","object":"response",)"
                                  R"("created_at":1767225600,"status":"in_progress","model":"gpt-5.2","output":[],)"
                                  R"("usage":null}})");
    event("response.output_item.added",
          R"({"type":"response.output_item.added","sequence_number":)" + std::to_string(sequence++) +
              R"(,"output_index":0,"item":{"id":"msg_68a1f0c3a2c48190b7d2e5f6a7b8c9d0","type":"message",)"
              R"("status":"in_progress","content":[],"role":"assistant"}})");
    static const char* words[] = {"The ", "answer ", "streams ", "in ", "small ", "pieces, ", "each ", "one ",
                                  "a ", "line\\n", "of ", "its ", "own ", "with ", "\\\"quotes\\\" ", "too. "};
    for (int i = 0; i < kDeltas; ++i)
        event("response.output_text.delta",
              R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(sequence++) +
                  R"(,"item_id":"msg_68a1f0c3a2c48190b7d2e5f6a7b8c9d0","output_index":0,"content_index":0,)"
                  R"("delta":")" + words[i % 16] + R"(","logprobs":[],"obfuscation":"q3Xz"})");
    event("response.completed",
          R"({"type":"response.completed","sequence_number":)" + std::to_string(sequence++) +
              R"(,"response":{"id":"resp_68a1f0c2e4b88190a5b1c3d7e9f01234","object":"response","status":"completed",)"
              R"("usage":{"input_tokens":1200,"input_tokens_details":{"cached_tokens":0},"output_tokens":20000,)"
              R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":21200}}})");
    return out;
}

const std::vector<std::string>& pieces() {
    static const std::vector<std::string> cut = [] {
        const std::string stream = recorded_stream();
        std::vector<std::string> out;
        for (std::size_t at = 0; at < stream.size(); at += kPieceBytes) out.push_back(stream.substr(at, kPieceBytes));
        return out;
    }();
    return cut;
}

void sse_reader(benchmark::State& state) {
    std::size_t values = 0;
    for (auto _ : state) {
        std::string pending;
        values = 0;
        for (const auto& piece : pieces()) {
            auto got = qv::sse_data_events(pending, piece);
            if (!got) {
                state.SkipWithError(got.error().c_str());
                return;
            }
            values += got->size();
            benchmark::DoNotOptimize(got->data());
        }
    }
    if (values != kDeltas + 3) state.SkipWithError("values went missing");
    state.counters["values"] = static_cast<double>(values);
}

void line_scan(benchmark::State& state) {
    std::size_t lines = 0;
    for (auto _ : state) {
        std::string pending;
        lines = 0;
        for (const auto& piece : pieces()) {
            std::string_view rest = piece;
            while (const void* end = std::memchr(rest.data(), '\n', rest.size())) {
                const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - rest.data());
                std::string_view line = rest.substr(0, length);
                if (!pending.empty()) {
                    pending.append(line);
                    line = pending;
                }
                benchmark::DoNotOptimize(line.data());
                ++lines;
                pending.clear();
                rest.remove_prefix(length + 1);
            }
            pending.append(rest);
        }
    }
    state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(sse_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(line_scan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::size_t bytes = 0;
    for (const auto& piece : pieces()) bytes += piece.size();
    std::printf("recorded stream: %zu bytes in %zu pieces\n", bytes, pieces().size());
    return qv::bench::run_and_print_ratios(argc, argv, {{"sse_reader", "line_scan"}});
}
