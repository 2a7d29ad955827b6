#include "commands/sync_commands.h"

namespace qv {

namespace {

// FIXME: the bodies follow; until then each command says so.
constexpr std::string_view kNotYet = "Not built yet";

}  // namespace

boost::asio::awaitable<CommandResult> sync_state_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}
CommandResult sync_rename_command(CommandContext&) { return std::unexpected(std::string(kNotYet)); }
CommandResult sync_brain_command(CommandContext&) { return std::unexpected(std::string(kNotYet)); }
CommandResult sync_now_command(CommandContext&) { return std::unexpected(std::string(kNotYet)); }
CommandResult sync_busy_command(CommandContext&) { return std::unexpected(std::string(kNotYet)); }
boost::asio::awaitable<CommandResult> sync_size_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sync_add_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sync_folder_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sync_place_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}
boost::asio::awaitable<CommandResult> sync_git_command(CommandContext&) {
    co_return std::unexpected(std::string(kNotYet));
}

}  // namespace qv
