// The user's local model servers (Ollama, LM Studio or any server with an
// OpenAI-style interface) as the model pickers see them: the list, and the
// model entries of one server.
#pragma once

#include "core/store.h"
#include "util/json.h"
#include "util/runtime.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct LocalServer {
    std::string id;   // a saved server's "s" and ten hex digits; a built-in one's address
    std::string name;
    std::string url;  // the OpenAI-style base, normally ending in "/v1"
    bool saved = false;
};

// The two built-in servers on the loopback address, then the saved ones of
// servers.json's "list" in stored order (entries lacking a text id, name
// or url are skipped).
[[nodiscard]] std::vector<LocalServer> local_servers(Store& store);

// The model ids of the server's "{url}/models" answer, or a sentence that
// names the server. Sends the key as a bearer token when one is given.
[[nodiscard]] asio::awaitable<std::expected<std::vector<std::string>, std::string>> local_probe_models(
    Runtime& runtime, LocalServer server, std::optional<std::string> key, std::chrono::milliseconds limit);

// The server's entries for the pickers, {id: "{server}#{model}", name,
// note, server, levels: [], level: null}; none when the server does not
// answer within kLocalModelsTimeLimit.
[[nodiscard]] asio::awaitable<json::array> local_model_choices(Runtime& runtime, Store& store, LocalServer server);

inline constexpr auto kLocalModelsTimeLimit = std::chrono::milliseconds(2000);

}  // namespace qv
