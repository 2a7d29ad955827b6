// The event-stream reader, with a short line limit: however the same bytes
// are cut into chunks, it gives the same values, or fails the same way.
#include "fuzz/fuzz_target.h"
#include "models/sse.h"
#include "support/sse_values.h"

using namespace qv;

namespace {

// One byte stream is read three ways: in one piece, cut at places the input picks, and a byte at a
// time. The limit is kept short so that small inputs can pass it. It is set for the reader as a
// whole and not per call, so it has to be in force before the first read and may be put back only
// after the last.
constexpr std::size_t kLineLimit = 48;

struct Read {
    bool failed = false;
    std::vector<std::string> values;
};

Read read_in(const std::vector<std::string_view>& chunks) {
    Read read;
    std::string pending;
    for (auto chunk : chunks) {
        // The unfinished end of a line waits in pending for the next chunk, so one string must
        // serve the whole stream.
        auto got = sse_data_events(pending, chunk);
        if (!got) {
            // Values of earlier chunks stay in the result. How many there are depends on the cuts,
            // which is why the target compares values only when no read failed.
            read.failed = true;
            break;
        }
        for (const auto& value : *got) read.values.push_back(write_json(value));
        fuzz::require(pending.find('\n') == std::string::npos, "a finished line stayed pending");
    }
    return read;
}

}  // namespace

QV_FUZZ_TARGET(sse) {
    set_sse_line_limit_for_tests(kLineLimit);
    fuzz::Bytes input(bytes);
    std::vector<std::size_t> cuts;
    // Up to five chunk sizes. Sizes 3 and 10 over 8 bytes give chunks of 3 and 5, and then an
    // empty last one.
    for (int n = input.byte() % 6; n > 0; --n) cuts.push_back(input.byte());
    const std::string_view stream = input.rest();
    std::vector<std::string_view> chunks;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const std::size_t size = std::min(cut, stream.size() - at);
        chunks.push_back(stream.substr(at, size));
        at += size;
    }
    chunks.push_back(stream.substr(at));
    std::vector<std::string_view> single_bytes;
    for (std::size_t i = 0; i < stream.size(); ++i) single_bytes.push_back(stream.substr(i, 1));

    const Read whole = read_in({stream});
    const Read cut = read_in(chunks);
    const Read bytewise = read_in(single_bytes);
    set_sse_line_limit_for_tests(0);
    fuzz::require(whole.failed == cut.failed && whole.failed == bytewise.failed,
                  "the line limit depends on how the stream is cut");
    if (!whole.failed)
        fuzz::require(whole.values == cut.values && whole.values == bytewise.values,
                      "the values depend on how the stream is cut");
}
