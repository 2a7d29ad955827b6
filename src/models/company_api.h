// The companies' HTTP APIs: their addresses and the headers that carry the
// user's key. Requests, answers and error texts of each kind build on these.
#pragma once

#include "util/http_client.h"

#include <string>
#include <string_view>

namespace qv {

// "https://api.openai.com" for "codex", "https://api.anthropic.com" for
// "claude", Google's generative-language API for anything else; no final "/".
[[nodiscard]] std::string api_base(std::string_view kind);

// Google's generative-language API, without a final "/".
[[nodiscard]] std::string gemini_api_base();

// Adds the company's authentication headers for the key to the request.
void api_auth_headers(HttpRequest& request, std::string_view kind, std::string_view key);

}  // namespace qv
