// Pairing this computer with another one by its address and code, and the
// Devices page's changes to paired devices: a permission switched, a device
// removed. Records change under the cfg lock and are saved at once.
#pragma once

#include "answer/relay.h"
#include "util/json.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

class Runtime;
class Sync;

inline constexpr std::string_view kTypeAddressAndCodeText = "Type the other computer's address and its 6 digit code";
inline constexpr std::string_view kNotPairedAnyMoreText = "That device is not paired any more";
inline constexpr std::string_view kOnlyComputersText = "Only a computer with Quorvane can do that";

// Checks that `address` names one of the user's computers on Tailscale,
// sends it the code (the digits as sync_pair cleaned them) with this
// computer's identity and a fresh token, and records the computer that
// answered, ending the sockets of an older record of it and replacing it.
// Gives its name as stored, or why not; nothing is stored on a failure.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> pair_with_computer(Runtime& runtime,
                                                                                        RemoteState& remote,
                                                                                        std::string address,
                                                                                        std::string code);

// `sync_pair`: the typed address and code checked, the device server made
// to serve, then pair_with_computer; on success "remote" {"what": "paired"}
// goes to the main window.
[[nodiscard]] asio::awaitable<std::expected<std::string, std::string>> sync_pair(std::shared_ptr<RemoteState> remote,
                                                                               std::string address,
                                                                               std::string code);

// `remote_may`: one permission ("remote", "sync" or "work") of a paired
// device on or off. A devices.json that cannot be written is reported,
// while the change holds in memory.
[[nodiscard]] std::expected<void, std::string> remote_may(RemoteState& remote, std::string_view id,
                                                          std::string_view what, bool on);

// `remote_forget`: the device removed with its busy-chat marks and its
// sockets ended; answers the remote state record, its `problem` saying so
// when devices.json could not be written.
[[nodiscard]] json::value remote_forget(RemoteState& remote, std::string_view id);

}  // namespace qv
