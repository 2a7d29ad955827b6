#include "models/local_servers.h"

#include "core/keys.h"
#include "util/http_client.h"

namespace qv {

namespace {

constexpr std::string_view kBuiltInNote = "Free, runs on this PC";
constexpr std::string_view kBuiltInLabel = "This PC";

struct BuiltIn {
    std::string_view name;
    std::string_view url;
};
constexpr BuiltIn kBuiltIns[] = {
    {"Ollama", "http://127.0.0.1:11434/v1"},
    {"LM Studio", "http://127.0.0.1:1234/v1"},
};

std::optional<std::string> text_of(const json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->get_string());
}

std::string without_final_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

std::vector<LocalServer> local_servers(Store& store) {
    std::vector<LocalServer> servers;
    for (const auto& built_in : kBuiltIns)
        servers.push_back({.id = std::string(built_in.url), .name = std::string(built_in.name),
                           .url = std::string(built_in.url), .saved = false});
    auto stored = read_store_file_locked(store, "servers");
    if (!stored || !stored->is_object()) return servers;
    const auto* list = stored->get_object().if_contains("list");
    if (!list || !list->is_array()) return servers;
    for (const auto& entry : list->get_array()) {
        if (!entry.is_object()) continue;
        auto id = text_of(entry.get_object(), "id");
        auto name = text_of(entry.get_object(), "name");
        auto url = text_of(entry.get_object(), "url");
        if (!id || !name || !url) continue;
        servers.push_back({.id = std::move(*id), .name = std::move(*name), .url = std::move(*url), .saved = true});
    }
    return servers;
}

asio::awaitable<std::expected<std::vector<std::string>, std::string>> local_probe_models(
    Runtime& runtime, LocalServer server, std::optional<std::string> key, std::chrono::milliseconds limit) {
    HttpRequest request{
        .method = "GET",
        .url = without_final_slash(server.url) + "/models",
        .time_limit = limit,
        .connect_time_limit = limit,
    };
    if (key) request.headers.push_back({"Authorization", "Bearer " + *key});
    auto answer = co_await send_http(runtime, std::move(request));
    if (!answer) {
        if (answer.error().kind == HttpFailure::TimedOut)
            co_return std::unexpected(server.name + " is not answering. Is it on, and is this PC on the same network?");
        co_return std::unexpected(server.name + " could not be reached");
    }
    if (answer->status == 401 || answer->status == 403)
        co_return std::unexpected(server.name + " did not accept the key");
    if (answer->status < 200 || answer->status > 299)
        co_return std::unexpected(server.name + " answered with error " + std::to_string(answer->status));
    const std::string unlike =
        server.name + " did not answer like an OpenAI-compatible server. Check that the address ends in /v1.";
    auto parsed = parse_json(answer->body);
    if (!parsed || !parsed->is_object()) co_return std::unexpected(unlike);
    const auto* data = parsed->get_object().if_contains("data");
    if (!data || !data->is_array()) co_return std::unexpected(unlike);
    std::vector<std::string> ids;
    for (const auto& model : data->get_array()) {
        if (!model.is_object()) continue;
        if (auto id = text_of(model.get_object(), "id")) ids.push_back(std::move(*id));
    }
    co_return ids;
}

asio::awaitable<json::array> local_model_choices(Runtime& runtime, Store& store, LocalServer server) {
    std::optional<std::string> key;
    if (server.saved) {
        // The key store may wait for the user to unlock the keyring.
        const std::string owner = "server:" + server.id;
        auto read_key = [&store, &owner] { return read_api_key(store, owner); };
        key = co_await runtime.run_blocking(read_key);
    }
    auto probe = local_probe_models(runtime, server, std::move(key), kLocalModelsTimeLimit);
    auto ids = co_await std::move(probe);
    json::array entries;
    if (!ids) co_return entries;
    const std::string note = server.saved ? "On " + server.name : std::string(kBuiltInNote);
    const std::string label = server.saved ? server.name : std::string(kBuiltInLabel);
    for (const auto& id : *ids) {
        json::object entry;
        entry["id"] = server.id + "#" + id;
        entry["name"] = id;
        entry["note"] = note;
        entry["server"] = label;
        entry["levels"] = json::array();
        entry["level"] = nullptr;
        entries.push_back(std::move(entry));
    }
    co_return entries;
}

}  // namespace qv
