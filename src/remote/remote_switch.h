// The remote switch and the remote state record the Devices page shows,
// and the drawing of a new pairing code.
#pragma once

#include "answer/relay.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace qv {

// {"on", "serving", "http", "https", "note", "problem", "devices", "code"}:
// the browsers paired here with their permissions, and the open pairing
// code's record. Holds the serving lock while it copies; runs no command.
[[nodiscard]] json::value remote_state_record(RemoteState& remote);

// Turns remote access on (a fresh start; a failure lands in `problem` and
// leaves the switch off) or off (every device connection closed, this
// program's https serve setting removed), emits the serving state and
// answers the record. A switch that cannot be saved shows why in `problem`.
[[nodiscard]] boost::asio::awaitable<json::value> remote_set(std::shared_ptr<RemoteState> remote, bool on);

// Makes sure the server serves, publishes https when it can, and opens a
// new pairing code (the old one stops working); answers its record.
[[nodiscard]] boost::asio::awaitable<std::expected<json::value, std::string>> remote_code(
    std::shared_ptr<RemoteState> remote);

}  // namespace qv
