// The search tool's look into one file: which lines hold the query once
// both are lower-cased. A plain ASCII file, the common case of source code,
// is looked through in one pass over its bytes without a lowered copy.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qv {

struct TextHit {
    std::size_t line = 0;   // from 1
    std::string_view text;  // the line as the file has it, a CR before its LF dropped
};

// The first `most` lines of `text` whose full Unicode lower case holds
// `lowered_query` (compared as it is given), as a line reader gives lines;
// none when `text` is not plain text (not UTF-8, or holding a NUL byte).
[[nodiscard]] std::vector<TextHit> search_text(std::string_view text, std::string_view lowered_query,
                                               std::size_t most);

}  // namespace qv
