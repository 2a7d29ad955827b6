#include "models/sse.h"

#include <atomic>

namespace qv {

namespace {

std::atomic<std::size_t> s_line_limit_for_tests{0};

std::size_t line_limit() {
    const std::size_t shortened = s_line_limit_for_tests.load(std::memory_order_relaxed);
    return shortened ? shortened : kSseMaxLineBytes;
}

}  // namespace

std::expected<std::vector<json::value>, std::string> sse_data_events(std::string& pending, std::string_view chunk) {
    static constexpr std::string_view kField = "data:";
    const std::size_t limit = line_limit();
    // `pending` never holds a line feed between calls, so only the new bytes
    // need looking at.
    const std::size_t searched = pending.size();
    pending.append(chunk);
    std::vector<json::value> values;
    std::string_view all(pending);
    std::size_t start = 0;
    bool too_long = false;
    json::storage_ptr arena;
    for (std::size_t end = all.find('\n', searched); end != std::string_view::npos; end = all.find('\n', start)) {
        // A finished line is held to the limit that its unfinished start would
        // have met had it come in smaller chunks.
        if (end - start > limit) {
            too_long = true;
            break;
        }
        std::string_view line = all.substr(start, end + 1 - start);
        start = end + 1;
        if (!line.starts_with(kField)) continue;
        // The values of one chunk are mostly dropped together: one arena holds them.
        if (!arena.is_shared()) arena = json::make_shared_resource<json::monotonic_resource>();
        if (auto value = parse_json(line.substr(kField.size()), arena)) values.push_back(std::move(*value));
    }
    if (!too_long) pending.erase(0, start);
    if (too_long || pending.size() > limit) {
        pending.clear();
        pending.shrink_to_fit();
        return std::unexpected("The stream sent a line that is too long");
    }
    return values;
}

#ifdef QUORVANE_TEST_BUILD
void set_sse_line_limit_for_tests(std::size_t bytes) { s_line_limit_for_tests.store(bytes); }
#endif

}  // namespace qv
