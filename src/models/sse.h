// The one reader of server-sent-event streams: it knows only `data:` lines
// and gives each as one parsed JSON value; what the values mean is the
// caller's business.
#pragma once

#include "util/json.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// An unfinished line longer than this ends the stream: a peer that never
// sends a line feed cannot make the buffer grow without bound.
inline constexpr std::size_t kSseMaxLineBytes = 32 * 1024 * 1024;

// Appends `chunk` to `pending` (the stream's own buffer, empty when the
// stream opens) and gives the values of the complete `data:` lines, in
// order. Only a line feed ends a line; a carriage return before it counts as
// white space. Lines that are not `data:` lines, and data that is not one
// JSON value, give nothing. `pending` keeps the unfinished line. A body read
// whole is passed once, with a line feed appended, with a fresh `pending`.
// Fails when a line, finished or not, passes kSseMaxLineBytes (however the
// stream is cut into chunks); `pending` is then emptied and the stream
// should be dropped.
[[nodiscard]] std::expected<std::vector<json::value>, std::string> sse_data_events(std::string& pending,
                                                                                   std::string_view chunk);

#ifdef QUORVANE_TEST_BUILD
// Puts another limit in place of kSseMaxLineBytes; 0 puts it back.
void set_sse_line_limit_for_tests(std::size_t bytes);
#endif

}  // namespace qv
