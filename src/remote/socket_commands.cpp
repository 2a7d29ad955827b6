#include "remote/socket_commands.h"

#include "util/linux_words.h"

namespace qv {

boost::asio::awaitable<std::expected<json::value, std::string>> remote_socket_command(
    std::shared_ptr<RemoteState> remote, std::uint64_t connection, std::string cmd, json::value args) {
    (void)remote;
    (void)connection;
    (void)cmd;
    (void)args;
    co_return std::unexpected(std::string("Quorvane on the computer does not know that. Update Quorvane on the computer."));
}

std::expected<json::value, std::string> socket_run(RemoteState& remote, std::uint64_t connection,
                                                   const json::value& args) {
    (void)remote;
    (void)connection;
    (void)args;
    return json::value(nullptr);
}

std::expected<json::value, std::string> socket_sync(RemoteState& remote, std::uint64_t connection,
                                                    const json::value& args) {
    (void)remote;
    (void)connection;
    (void)args;
    return json::value(nullptr);
}

}  // namespace qv
