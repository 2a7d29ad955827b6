// The chat library's answers, one body each for the windows' commands and a
// paired device's: only the reading of the arguments differs between them.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace qv {

namespace asio = boost::asio;

struct App;
class Runtime;

using LibraryAnswer = std::expected<json::value, std::string>;

// Every body answers kStillStarting while `app` or its engines are missing.

// The kind's listing, kept in the stored shelf under the kind before it is answered.
[[nodiscard]] asio::awaitable<LibraryAnswer> shelf_answer(std::shared_ptr<App> app, Runtime& runtime,
                                                          std::string kind);

[[nodiscard]] asio::awaitable<LibraryAnswer> open_chat_answer(std::shared_ptr<App> app, std::string kind,
                                                              std::string id, std::uint64_t want);

[[nodiscard]] asio::awaitable<LibraryAnswer> chat_stamp_answer(std::shared_ptr<App> app, std::string kind,
                                                               std::string id);

[[nodiscard]] asio::awaitable<LibraryAnswer> resume_link_answer(std::shared_ptr<App> app, std::string pane,
                                                                std::string kind, std::string id);

// The chat's folder, remembered among the recent folders; answers the remembered text.
[[nodiscard]] asio::awaitable<LibraryAnswer> chat_folder_answer(std::shared_ptr<App> app, Runtime& runtime,
                                                                std::string kind, std::string id);

[[nodiscard]] asio::awaitable<LibraryAnswer> mac_shelf_answer(std::string host);

// Blocking: [{id, name}] of list_macs, the ssh configuration read afresh.
[[nodiscard]] json::value mac_choices();

}  // namespace qv
