/*
 * Builds the HTTP request of one chat turn in the shape each company expects. api_request picks
 * the newest part of the chat, has message_objects turn it into role-and-parts objects, and adds
 * the system text and the company's own settings. api_http_request then joins address, headers and
 * serialized body into a POST. The kind string selects the shape at each step, with anything but
 * "codex" and "claude" taken as Google, so a new company needs a branch in each of these
 * functions.
 */
#include "models/company_api.h"

#include "agents/prompt_texts.h"
#include "tools/prompts.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace qv {

namespace {


// `data` must already be base64 text, since it is put in unchanged. OpenAI takes it inside a data
// URL, such as "data:image/png;base64,...", while the others take the media type and the data as
// separate members.
json::object picture_part(std::string_view kind, const std::string& media_type, std::string data) {
    if (kind == "codex")
        return {{"type", "input_image"}, {"image_url", "data:" + media_type + ";base64," + data}};
    if (kind == "claude")
        return {{"type", "image"},
                {"source", json::object{{"type", "base64"}, {"media_type", media_type}, {"data", std::move(data)}}}};
    return {{"inlineData", json::object{{"mimeType", media_type}, {"data", std::move(data)}}}};
}

// OpenAI tells what was said to the model from what the model said by the part's type, so the
// message's role matters here only for "codex".
json::object text_part(std::string_view kind, const Message& message, std::string text) {
    if (kind == "codex") return {{"type", message.is_user() ? "input_text" : "output_text"}, {"text", std::move(text)}};
    if (kind == "claude") return {{"type", "text"}, {"text", std::move(text)}};
    return {{"text", std::move(text)}};
}

// One picture that cannot be read fails the whole request, so the model is never asked about a
// chat with a picture silently left out.
std::expected<json::array, std::string> message_objects(std::string_view kind, std::span<const Message> window) {
    json::array objects;
    for (const auto& message : window) {
        json::array parts;
        std::vector<PicturePair> pictures;
        collect_text_pairs(message, pictures);
        for (const auto& [path, media_type] : pictures) {
            auto data = read_chat_picture(path);
            if (!data) return std::unexpected(std::move(data.error()));
            parts.push_back(picture_part(kind, media_type, std::move(*data)));
        }
        // The text goes in last and is never skipped, so `parts` has at least one element and its
        // last one is text. The cache mark in api_request relies on that order.
        parts.push_back(text_part(kind, message, attachments_text(message)));
        if (kind == "codex" || kind == "claude")
            objects.push_back(json::object{{"role", message.role}, {"content", std::move(parts)}});
        else
            objects.push_back(json::object{{"role", message.is_user() ? "user" : "model"}, {"parts", std::move(parts)}});
    }
    return objects;
}

}  // namespace

std::string api_base(std::string_view kind) {
#ifdef QUORVANE_TEST_BUILD
    // Test build only: a local server stands in for every company.
    if (const char* base = std::getenv("QUORVANE_TEST_API_BASE"); base && *base) return base;
#endif
    if (kind == "claude") return "https://api.anthropic.com";
    if (kind == "codex") return "https://api.openai.com";
    return "https://generativelanguage.googleapis.com";
}

std::string gemini_api_base() {
    return api_base("gemini");
}

// Headers are appended and not replaced, so this is to be called once for each request.
void api_auth_headers(HttpRequest& request, std::string_view kind, std::string_view key) {
    if (kind == "codex") {
        request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
    } else if (kind == "claude") {
        request.headers.push_back({"x-api-key", std::string(key)});
        request.headers.push_back({"anthropic-version", "2023-06-01"});
    } else {
        request.headers.push_back({"x-goog-api-key", std::string(key)});
    }
}

std::expected<ApiRequest, std::string> api_request(const ApiTarget& target, std::span<const Message> messages,
                                                   std::string_view system_extra) {
    const std::string_view kind = target.kind;
    const bool google = kind != "codex" && kind != "claude";
    // Only Google's model name becomes part of the address; the other companies get theirs in the
    // JSON body, where it needs no such check.
    if (google && !api_model_name_works(target.model)) return std::unexpected(std::string(kBadModelNameText));
    // The size limit is applied first and leading messages before the first user message are
    // dropped after it, so the history sent opens with the user. It may come out empty, which the
    // "claude" branch checks before it reaches for the last message.
    auto objects = message_objects(kind, from_first_user(newest_messages(messages, kApiHistoryBytes)));
    if (!objects) return std::unexpected(std::move(objects.error()));
    std::string system = std::string(kPlainChatPrompt) + std::string(system_extra);

    ApiRequest request;
    json::object& body = request.body;
    if (kind == "codex") {
        request.path = "/v1/responses";
        body["model"] = target.model;
        body["stream"] = true;
        // Asks OpenAI not to keep the response; the whole history is sent again with each turn
        // instead.
        body["store"] = false;
        body["instructions"] = std::move(system);
        body["input"] = std::move(*objects);
        body["prompt_cache_key"] = "quorvane-" + target.model;
        // The level "ultra" is sent as "max" and other levels as they are. Without a level the
        // member is left out.
        if (target.effort)
            body["reasoning"] = json::object{{"effort", *target.effort == "ultra" ? "max" : *target.effort}};
    } else if (kind == "claude") {
        request.path = "/v1/messages";
        // The cache mark on the newest text lets the next turn reuse the whole chat.
        if (!objects->empty())
            if (auto& parts = objects->back().as_object()["content"].as_array(); !parts.empty())
                parts.back().as_object()["cache_control"] = json::object{{"type", "ephemeral"}};
        body["model"] = target.model;
        // The Messages API refuses a request without max_tokens.
        body["max_tokens"] = 32000;
        body["stream"] = true;
        // The system text is an array of one block, not a plain string, because only a block can
        // carry a cache mark.
        body["system"] = json::array{
            json::object{{"type", "text"}, {"text", std::move(system)}, {"cache_control", json::object{{"type", "ephemeral"}}}}};
        body["messages"] = std::move(*objects);
        if (target.effort) body["output_config"] = json::object{{"effort", *target.effort}};
    } else {
        // With alt=sse the reply comes as server-sent events, which is the form the stream readers
        // split. A model "m-1" gives "/v1beta/models/m-1:streamGenerateContent?alt=sse".
        request.path = "/v1beta/models/" + target.model + ":streamGenerateContent?alt=sse";
        body["systemInstruction"] = json::object{{"parts", json::array{json::object{{"text", std::move(system)}}}}};
        body["contents"] = std::move(*objects);
        // Present only with a level; answer_stream removes this member to retry a request refused
        // with 400.
        if (target.effort)
            body["generationConfig"] = json::object{{"thinkingConfig", json::object{{"thinkingLevel", *target.effort}}}};
    }
    return request;
}

// The ApiRequest is left unchanged, so the same one can be sent again. The cancel token and the
// callbacks are for the caller to set.
HttpRequest api_http_request(std::string_view kind, std::string_view key, const ApiRequest& request) {
    HttpRequest http;
    http.method = "POST";
    http.url = api_base(kind) + request.path;
    http.headers.push_back({"Content-Type", "application/json"});
    api_auth_headers(http, kind, key);
    http.body = write_json(request.body);
    http.time_limit = kApiAnswerTimeLimit;
    http.connect_time_limit = kApiConnectTimeLimit;
    return http;
}

std::string key_call_failed_text(std::string_view code, std::string_view message) {
    return "API key call failed (" + std::string(code) + "): " + std::string(message);
}

// An empty name passes, as there is no character to fail; gemini_key_chat tests for that on its
// own.
bool api_model_name_works(std::string_view model) {
    return std::all_of(model.begin(), model.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

}  // namespace qv
