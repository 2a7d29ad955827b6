// The event-stream reader as callers that want whole values once used it:
// each `data:` text that is one JSON value (a carriage return before the
// line feed counts as white space), and nothing for the others. Kept for
// the tests that hold the readers of texts to it.
#pragma once

#include "models/sse.h"
#include "util/json.h"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

inline std::expected<std::vector<json::value>, std::string> sse_data_events(std::string& pending,
                                                                            std::string_view chunk) {
    std::vector<json::value> values;
    json::storage_ptr arena;
    auto read = sse_data_texts(pending, chunk, [&](std::string_view text) {
        if (!arena.is_shared()) arena = json::make_shared_resource<json::monotonic_resource>();
        if (auto value = parse_json(text, arena)) values.push_back(std::move(*value));
        return true;
    });
    if (!read) return std::unexpected(std::move(read.error()));
    return values;
}

}  // namespace qv
