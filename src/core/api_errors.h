// What a company's API error means for the user: no credit, a refused key
// or too many requests, each as one sentence with what to do next.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The sentence for `error` from the company behind `engine` ("codex" is
// OpenAI, "claude" Anthropic, anything else Google); none when the error
// is none of the three.
[[nodiscard]] std::optional<std::string> api_error_text(std::string_view engine, std::string_view error);

}  // namespace qv
