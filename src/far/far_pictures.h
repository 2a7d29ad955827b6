// What the page asks another computer before a chat works there: its
// folders, and a picture read from one of them.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace qv {

namespace asio = boost::asio;

class Far;

// That computer's {"name", "folders"}, or the request's sentence.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> far_look_request(Far& far, std::string computer);

// The picture at `address` in that computer's `folder`, stored here: its
// record with this computer's path, or why not.
[[nodiscard]] asio::awaitable<std::expected<json::object, std::string>> far_find(Far& far, std::string computer,
                                                                                 std::optional<std::string> folder,
                                                                                 std::string address);

}  // namespace qv
