// What the page asks another computer before a chat works there: its
// folders, and a picture read from one of them; and which pictures a news
// item names, for both sides.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace asio = boost::asio;

class Far;

// The text paths of an item's pictures, each once: its made picture's, then
// its step's.
[[nodiscard]] std::vector<std::string> far_item_pictures(const json::value& item);

// That computer's {"name", "folders"}, or the request's sentence.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> far_look_request(Far& far, std::string computer);

// The picture at `address` in that computer's `folder`, stored here: its
// record with this computer's path, or why not.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> far_find(Far& far, std::string computer,
                                                                                 std::optional<std::string> folder,
                                                                                 std::string address);

}  // namespace qv
