// The companies' HTTP APIs: their addresses, the headers that carry the
// user's key, and the request of one chat turn on a key.
#pragma once

#include "core/chat_records.h"
#include "util/http_client.h"
#include "util/json.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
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

struct ApiTarget {
    std::string kind;  // "claude", "codex"; anything else is Google
    std::string model;
    std::optional<std::string> effort;  // the pick's level
};

struct ApiRequest {
    std::string path;  // appended to api_base(kind)
    json::object body;
};

// The turn's path and JSON body for the newest part of the chat (see
// kApiHistoryBytes). The system text is the plain-chat prompt followed by
// `system_extra` (the saved rules and the caller's notes, already joined).
// Reads the chat's pictures from disk but does no network work. Fails with
// kPictureGoneText or kBadModelNameText.
[[nodiscard]] std::expected<ApiRequest, std::string> api_request(const ApiTarget& target,
                                                                 std::span<const Message> messages,
                                                                 std::string_view system_extra);

// The POST of the request's body as JSON to the company, with the key's
// headers and the connect limit of the companies' APIs.
[[nodiscard]] HttpRequest api_http_request(std::string_view kind, std::string_view key, const ApiRequest& request);

// The newest message always goes; older ones only while the total of texts
// and attached file texts stays within this.
inline constexpr std::size_t kApiHistoryBytes = 150'000;
inline constexpr std::chrono::milliseconds kApiConnectTimeLimit = std::chrono::seconds(15);
// A streamed answer may take long, but a peer that stops sending without
// closing must not hold the answer for ever when nobody presses stop.
inline constexpr std::chrono::milliseconds kApiAnswerTimeLimit = std::chrono::hours(1);
inline constexpr std::string_view kBadModelNameText = "That model name does not work";
inline constexpr std::string_view kUnreachableText = "The company's server could not be reached";
inline constexpr std::string_view kBrokenStreamText = "The connection broke in the middle of the answer";

// "API key call failed ({code}): {message}": a refusal with no known sentence.
[[nodiscard]] std::string key_call_failed_text(std::string_view code, std::string_view message);

// Only ASCII letters, digits, ".", "-" and "_": the name goes into addresses as it is.
[[nodiscard]] bool api_model_name_works(std::string_view model);

}  // namespace qv
