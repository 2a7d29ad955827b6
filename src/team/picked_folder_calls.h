// The model router's choice and an agent's early start, both for a chat's
// picked folder: one body each for the windows' commands and a paired device's.
#pragma once

#include "core/chat_records.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

struct App;
class Runtime;

// Checks the folder, then asks the router with the cached model groups.
// kStillStarting while `app` or its engines are missing.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> choose_for_folder(
    std::shared_ptr<App> app, Runtime& runtime, std::vector<Message> messages, std::optional<std::string> folder);

// Checks the folder, then starts the pane's agent ahead of time; its own
// outcome is dropped, so the answer is null or the folder check's sentence.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> warm_for_folder(
    std::shared_ptr<App> app, Runtime& runtime, std::string pane, Pick pick, std::optional<std::string> folder);

}  // namespace qv
