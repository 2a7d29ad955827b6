#include "models/sse.h"

#include <atomic>
#include <cstring>

namespace qv {

namespace {

std::atomic<std::size_t> s_line_limit_for_tests{0};

std::size_t line_limit() {
    const std::size_t shortened = s_line_limit_for_tests.load(std::memory_order_relaxed);
    return shortened ? shortened : kSseMaxLineBytes;
}

constexpr std::string_view kField = "data:";

std::size_t line_end(std::string_view text, std::size_t from) {
    if (from >= text.size()) return std::string_view::npos;
    const void* found = std::memchr(text.data() + from, '\n', text.size() - from);
    return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : std::string_view::npos;
}

std::expected<void, std::string> too_long(std::string& pending) {
    pending.clear();
    pending.shrink_to_fit();
    return std::unexpected("The stream sent a line that is too long");
}

}  // namespace

std::expected<void, std::string> sse_data_texts(std::string& pending, std::string_view chunk,
                                                const std::function<bool(std::string_view)>& take) {
    const std::size_t limit = line_limit();
    // `pending` never holds a line feed between calls: the chunk's first one
    // finishes it, and the lines after it are read where they lie.
    std::size_t start = 0;
    const std::size_t first_end = line_end(chunk, 0);
    if (!pending.empty()) {
        if (first_end == std::string_view::npos) {
            if (pending.size() + chunk.size() > limit) return too_long(pending);
            pending.append(chunk);
            return {};
        }
        if (pending.size() + first_end > limit) return too_long(pending);
        pending.append(chunk.substr(0, first_end));
        start = first_end + 1;
    }
    // A finished line is held to the limit that its unfinished start would
    // have met had it come in smaller chunks; a line past it gives nothing
    // of the chunk, so every limit is checked before the first text is
    // given. No line of a chunk within the limit can pass it.
    if (chunk.size() - start > limit) {
        std::size_t at = start;
        for (std::size_t end = line_end(chunk, at); end != std::string_view::npos; end = line_end(chunk, at)) {
            if (end - at > limit) return too_long(pending);
            at = end + 1;
        }
        if (chunk.size() - at > limit) return too_long(pending);
    }

    bool more = true;
    if (!pending.empty()) {
        std::string_view line(pending);
        if (line.starts_with(kField)) more = take(line.substr(kField.size()));
    }
    std::size_t at = start;
    for (std::size_t end = line_end(chunk, at); end != std::string_view::npos; end = line_end(chunk, at)) {
        std::string_view line = chunk.substr(at, end - at);
        at = end + 1;
        if (!more) continue;
        if (line.starts_with(kField)) more = take(line.substr(kField.size()));
    }
    pending.assign(chunk.substr(at));
    return {};
}

#ifdef QUORVANE_TEST_BUILD
void set_sse_line_limit_for_tests(std::size_t bytes) { s_line_limit_for_tests.store(bytes); }
#endif

}  // namespace qv
