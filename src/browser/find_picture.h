// A picture a chat names by web address or by a path in its folder, found
// and stored among the pictures: one body for the windows' command and a
// paired device's.
#pragma once

#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

namespace asio = boost::asio;

struct App;
class Runtime;

// Whether the text parses as an http or https address.
[[nodiscard]] bool is_web_address(std::string_view text);

// What a picture fetched from the web is stored as.
enum class WebPictureName {
    from_address,  // the address's last path part, else its host
    empty,
};

// A web address is fetched; anything else is read from the chat's folder,
// stored under the name that reading gives. Answers the stored record;
// "This chat has no folder" without one, kStillStarting without `app`.
[[nodiscard]] asio::awaitable<std::expected<json::value, std::string>> find_and_store_picture(
    std::shared_ptr<App> app, Runtime& runtime, std::string address, std::optional<std::string> folder,
    WebPictureName web_name);

}  // namespace qv
