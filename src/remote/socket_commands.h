// What a paired device may ask over its socket: the table of commands it
// is answered, the ones only this computer may use, and "run" and "sync",
// which its connection applies in frame order.
#pragma once

#include "answer/relay.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// One command of a device connection, answered with a value or one
// sentence for the user. "run" and "sync" go to their own functions below.
[[nodiscard]] boost::asio::awaitable<std::expected<json::value, std::string>> remote_socket_command(
    std::shared_ptr<RemoteState> remote, std::uint64_t connection, std::string cmd, json::value args);

// A device's new message: merged into the device view, passed to the main
// window and the other devices, then answered there. Answers null.
[[nodiscard]] std::expected<json::value, std::string> socket_run(RemoteState& remote, std::uint64_t connection,
                                                                 const json::value& args);

// A device's change of the chat list, passed on as it came without `live`,
// `full` and `waiting`, which only the computer's window and a page's own
// catch-up may say.
[[nodiscard]] std::expected<json::value, std::string> socket_sync(RemoteState& remote, std::uint64_t connection,
                                                                  const json::value& args);

inline constexpr std::string_view kChatNotCompleteText = "That chat is not complete";
// A library chat a device opens shows this many messages unless the device asks for another whole number.
inline constexpr std::uint64_t kDeviceChatMessages = 40;

}  // namespace qv
