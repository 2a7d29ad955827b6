// The event-stream reader over a recorded answer stream (an OpenAI Responses
// stream of 20,000 text deltas, as curl hands it over in pieces of up to
// 16 KiB), each event read the way the OpenAI answer reads it, beside a
// plain line scan of the same pieces (`memchr` for the line ends, the
// unfinished line kept for the next piece) and beside that line scan with
// simdjson on-demand reading the two fields of each event the answer reads.
#include "models/openai_delta.h"
#include "models/sse.h"
#include "support/ratios.h"
#include "util/json.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Builds one synthetic answer stream in memory, cuts it into pieces and times three ways of
// walking the same pieces. The two references share the line splitter, which hands each finished
// line to a callback; the event reader keeps its own unfinished text between pieces. The pieces
// live in a function-local static, and main asks for them before the benchmarks run, so building
// them is not timed. After their timed loops the two JSON readers compare their counts with the
// known number of events, so a reader that loses events reports an error rather than a good time.
constexpr int kDeltas = 20'000;
// Cuts fall at fixed byte offsets, in the middle of a line or of a JSON text, so a reader has to
// carry the unfinished part over to the next piece.
constexpr std::size_t kPieceBytes = 16 * 1024;

std::string recorded_stream() {
    std::string out;
    int sequence = 0;
    auto event = [&](std::string_view type, const std::string& data) {
        // An event is three lines: its type, its data and an empty one. With 20,000 deltas and
        // three other events the stream has 20,003 events and 60,009 line feeds.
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
    // The doubled backslashes leave JSON escapes in the stream: "line\\n" becomes the six
    // characters line\n. No real line feed splits a data line, and two of the sixteen words make a
    // JSON reader unescape.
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

// Made at the first call and kept until the program ends, so views into the pieces stay valid
// across iterations.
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
    std::size_t deltas = 0;
    for (auto _ : state) {
        // Lives as long as one pass over the stream, so nothing left over from one iteration can
        // reach the next.
        std::string pending;
        values = 0;
        deltas = 0;
        for (const auto& piece : pieces()) {
            auto got = qv::sse_data_texts(pending, piece, [&](std::string_view text) {
                // The delta reader is tried first; a full JSON value is built only from a text in
                // which it finds no delta.
                if (auto delta = qv::openai_text_delta(text)) {
                    benchmark::DoNotOptimize(delta->data());
                    ++values;
                    ++deltas;
                } else if (auto value = qv::parse_json(text)) {
                    benchmark::DoNotOptimize(value->kind());
                    ++values;
                }
                return true;
            });
            if (!got) {
                state.SkipWithError(got.error().c_str());
                return;
            }
        }
    }
    // The counts restart in each iteration, so this checks the last one: 20,000 deltas plus the
    // created, item added and completed events make 20,003 values.
    if (values != kDeltas + 3 || deltas != kDeltas) state.SkipWithError("values went missing");
    state.counters["values"] = static_cast<double>(values);
}

// The given line scan, calling `line` with each finished line.
template <class Line>
void scan_lines(Line&& line_of) {
    std::string pending;
    for (const auto& piece : pieces()) {
        std::string_view rest = piece;
        while (const void* end = std::memchr(rest.data(), '\n', rest.size())) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(end) - rest.data());
            std::string_view line = rest.substr(0, length);
            // A line that began in an earlier piece is joined in `pending` and viewed there; a
            // line wholly inside one piece is passed on without a copy. If one piece ends in "da"
            // and the next starts with "ta: {", the callback sees "data: {".
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            line_of(line);
            // Cleared only after the callback, because `line` may point into `pending`. The
            // callback must not keep the view.
            pending.clear();
            rest.remove_prefix(length + 1);
        }
        // Text after the last line feed waits here and is never passed on if no further line feed
        // comes. The recorded stream ends in an empty line, so nothing remains.
        pending.append(rest);
    }
}

void ondemand_reference(benchmark::State& state) {
    simdjson::ondemand::parser parser;
    std::string padded;
    std::size_t deltas = 0;
    for (auto _ : state) {
        deltas = 0;
        scan_lines([&](std::string_view line) {
            // Drops the event and empty lines. The space after the colon stays, as JSON allows
            // leading white space.
            if (!line.starts_with("data:")) return;
            line.remove_prefix(5);
            // simdjson may read past the end of the text, so the line is copied with the padding
            // it requires. The real length and the padded size are passed separately, and reusing
            // the string spares an allocation per line.
            padded.assign(line);
            padded.append(simdjson::SIMDJSON_PADDING, ' ');
            simdjson::ondemand::document document;
            // The document reads from `parser` and `padded` as fields are asked for, so both must
            // stay unchanged while it is in use. An error skips the line and shows up as a missing
            // delta.
            if (parser.iterate(padded.data(), line.size(), padded.size()).get(document)) return;
            std::string_view type;
            if (document["type"].get_string().get(type)) return;
            if (type == "response.output_text.delta") {
                std::string_view delta;
                if (!document["delta"].get_string().get(delta)) {
                    benchmark::DoNotOptimize(delta.data());
                    ++deltas;
                }
            } else {
                // The item added event has no response field; asking for the error code covers
                // that without an exception.
                auto usage = document["response"]["usage"];
                benchmark::DoNotOptimize(usage.error());
            }
        });
    }
    if (deltas != kDeltas) state.SkipWithError("deltas went missing");
    state.counters["deltas"] = static_cast<double>(deltas);
}

void line_scan(benchmark::State& state) {
    std::size_t lines = 0;
    for (auto _ : state) {
        lines = 0;
        scan_lines([&](std::string_view line) {
            benchmark::DoNotOptimize(line.data());
            ++lines;
        });
    }
    state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(sse_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ondemand_reference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(line_scan)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    std::size_t bytes = 0;
    for (const auto& piece : pieces()) bytes += piece.size();
    std::printf("recorded stream: %zu bytes in %zu pieces\n", bytes, pieces().size());
    return qv::bench::run_and_print_ratios(argc, argv, {{"sse_reader", "line_scan"},
                                                 {"ondemand_reference", "line_scan"},
                                                 {"sse_reader", "ondemand_reference"}});
}
