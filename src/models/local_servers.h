// The user's local model servers (Ollama, LM Studio or any server with an
// OpenAI-style interface): the list, the check of a typed address, what a
// server says of its models, and the sentences about its failures.
#pragma once

#include "core/store.h"
#include "util/cancel.h"
#include "util/json.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

struct HttpError;

struct LocalServer {
    std::string id;   // a saved server's "s" and ten hex digits; a built-in one's address
    std::string name;
    std::string url;  // the OpenAI-style base, normally ending in "/v1"
    bool saved = false;
};

enum class LoadState { Yes, No, Unreported };

// What a server says of one model.
struct LoadedModel {
    std::optional<std::uint64_t> context;      // the length it is loaded with
    std::optional<std::uint64_t> max_context;  // the longest it supports (LM Studio only)
    bool ollama = false;                       // from Ollama's /api/ps rather than LM Studio's list
    LoadState loaded = LoadState::Unreported;
};

// The two built-in servers on the loopback address, then the saved ones of
// servers.json's "list" in stored order (entries lacking a text id, name
// or url are skipped).
[[nodiscard]] std::vector<LocalServer> local_servers(Store& store);

// One {id, name, url, builtIn, key} per server of local_servers, where `key`
// is the saved key's shown end or null. Needs no keeper.
[[nodiscard]] json::array local_server_list_answer(Store& store);

// A saved server's key; none for a built-in server or when the entry is
// missing or cannot be unlocked. Blocks on the keeper: call it from blocking work.
[[nodiscard]] std::optional<std::string> local_server_key(Store& store, const LocalServer& server);

// The address as it is stored (scheme, host, a port other than the
// default, the path without trailing slashes or "/v1"), or the sentence
// that says what is wrong with it.
[[nodiscard]] std::expected<std::string, std::string> local_check_url(std::string_view text);

// Whether a host name or address belongs to the user's own network, where
// plain http is allowed.
[[nodiscard]] bool local_address_private(std::string_view host);

// The model ids of the server's "{url}/models" answer, or a sentence that
// names the server. Sends the key as a bearer token when one is given.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::string>, std::string>> local_probe_models(
    Runtime& runtime, LocalServer server, std::optional<std::string> key, std::chrono::milliseconds limit);

// The server's entries for the pickers, {id: "{server}#{model}", name,
// note, server, levels: [], level: null}; none when the server does not
// answer within kLocalModelsTimeLimit.
[[nodiscard]] asio::awaitable<json::array> local_model_choices(Runtime& runtime, Store& store, LocalServer server);

struct NativeRequest {
    std::string path;                 // below the server's root, such as "/api/ps"
    std::optional<json::value> body;  // a POST of this JSON; a GET without it
    std::chrono::milliseconds limit;
    std::optional<std::string> key;
    CancelToken cancel;
};

// A request to the server's own interface beside the OpenAI-style base: the
// answer's JSON for a 2xx status, none for every failure (never reported).
[[nodiscard]] asio::awaitable<std::optional<json::value>> local_native_request(Runtime& runtime, LocalServer server,
                                                                               NativeRequest request);

// The model's load state from /api/ps, else from /api/v0/models; none when
// neither says anything within kLoadedModelsTimeLimit.
[[nodiscard]] asio::awaitable<std::optional<LoadedModel>> local_loaded_models(Runtime& runtime, LocalServer server,
                                                                              std::optional<std::string> key,
                                                                              std::string model, CancelToken cancel);

// Reads an Ollama /api/ps answer (a model missing from `models` is not
// loaded) and an LM Studio /api/v0/models answer (a missing model gives none).
[[nodiscard]] std::optional<LoadedModel> local_ollama_models(const json::value& answer, std::string_view model);
[[nodiscard]] std::optional<LoadedModel> local_context_lengths(const json::value& answer, std::string_view model);

// Letter case and a final ":latest" do not tell models apart.
[[nodiscard]] bool same_model_name(std::string_view a, std::string_view b);

// The sentence for a chat request that the server answered with `status`.
[[nodiscard]] std::string local_server_error(std::string_view name, long status, std::string_view body);

// The sentence for a request that got no answer at all, for a server
// somewhere on the user's network.
[[nodiscard]] std::string local_unreachable_text(std::string_view name, const HttpError& error);
// The same for this server: one at a loopback address is on this computer,
// so its sentence asks nothing about the network.
[[nodiscard]] std::string local_unreachable_text(const LocalServer& server, const HttpError& error);

// 131072 as "128k"; below 1000 the plain number.
[[nodiscard]] std::string thousands_text(std::uint64_t count);

inline constexpr auto kLocalModelsTimeLimit = std::chrono::milliseconds(2000);
inline constexpr auto kLoadedModelsTimeLimit = std::chrono::milliseconds(1500);
inline constexpr auto kLoadedModelsRequestLimit = std::chrono::milliseconds(900);

}  // namespace qv
