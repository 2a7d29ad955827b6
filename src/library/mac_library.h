// Chats of the user's other computers reached over ssh: what the library
// needs of them. Quorvane knows no other computer yet, so the cache is
// empty, no computer is listed and opening such a chat starts nothing.
#pragma once

#include "util/json.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// One other computer's cached library: its groups hold slim chats {id, title, at}.
struct CachedMac {
    std::string host;
    std::string name;
    json::array groups;
    bool online = false;
};

// A known other computer: its ssh host and the name it is shown by.
struct KnownMac {
    std::string host;
    std::string name;
};

[[nodiscard]] std::vector<CachedMac> macs_cache();
[[nodiscard]] std::vector<KnownMac> list_macs();

// (host, the rest) for "mac:{host}:local_{uuid}" with any spelling of a UUID.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> parse_mac_chat_id(std::string_view id);

}  // namespace qv
