// The one reader of server-sent-event streams: it knows only `data:` lines
// and gives each one's text; what the text means is the caller's business.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace qv {

// An unfinished line longer than this ends the stream: a peer that never
// sends a line feed cannot make the buffer grow without bound.
inline constexpr std::size_t kSseMaxLineBytes = 32 * 1024 * 1024;

// Reads `chunk` after `pending` (the stream's own buffer, empty when the
// stream opens) and gives `take` the text after "data:" of each complete
// `data:` line, in order, without its line feed (a carriage return before
// it stays); the text lives until `take`
// returns, and `take` returns false to be given no more of this chunk. Only
// a line feed ends a line. `pending` keeps the unfinished line, and must not
// hold `chunk`'s bytes. A body read whole is passed once, with a line feed
// appended, with a fresh `pending`. Fails, before giving any text of the
// chunk, when a line, finished or not, passes kSseMaxLineBytes (however the
// stream is cut into chunks); `pending` is then emptied and the stream
// should be dropped.
[[nodiscard]] std::expected<void, std::string> sse_data_texts(std::string& pending, std::string_view chunk,
                                                              const std::function<bool(std::string_view)>& take);

#ifdef QUORVANE_TEST_BUILD
// Puts another limit in place of kSseMaxLineBytes; 0 puts it back.
void set_sse_line_limit_for_tests(std::size_t bytes);
#endif

}  // namespace qv
