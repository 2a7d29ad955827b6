#include "models/sse.h"

namespace qv {

std::expected<std::vector<json::value>, std::string> sse_data_events(std::string& pending, std::string_view chunk) {
    static constexpr std::string_view kField = "data:";
    // `pending` never holds a line feed between calls, so only the new bytes
    // need looking at.
    const std::size_t searched = pending.size();
    pending.append(chunk);
    std::vector<json::value> values;
    std::string_view all(pending);
    std::size_t start = 0;
    for (std::size_t end = all.find('\n', searched); end != std::string_view::npos; end = all.find('\n', start)) {
        std::string_view line = all.substr(start, end + 1 - start);
        start = end + 1;
        if (!line.starts_with(kField)) continue;
        if (auto value = parse_json(line.substr(kField.size()))) values.push_back(std::move(*value));
    }
    pending.erase(0, start);
    if (pending.size() > kSseMaxLineBytes) {
        pending.clear();
        pending.shrink_to_fit();
        return std::unexpected("The stream sent a line that is too long");
    }
    return values;
}

}  // namespace qv
