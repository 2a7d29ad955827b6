// The hot event of an OpenAI Responses stream, read in place: most of a
// streamed answer is text deltas, and building a whole value for each one
// costs more than reading the stream.
#pragma once

#include <optional>
#include <string_view>

namespace qv {

// The "delta" string of `data` when it is one JSON object whose "type" is
// "response.output_text.delta", given once each, with no "response" member;
// the text lives while `data` does, and until this thread's next call.
// Nothing for any other text (another event, a shape it is unsure of, or
// no JSON at all), which the caller then parses the ordinary way, so no
// event reads differently.
[[nodiscard]] std::optional<std::string_view> openai_text_delta(std::string_view data);

}  // namespace qv
