#include "commands/remote_commands.h"

#include "remote/remote_switch.h"

namespace qv {

asio::awaitable<CommandResult> remote_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, bool, on);
    auto remote = ctx.state<RemoteState>();
    if (!remote) co_return std::unexpected(std::string(kStillStarting));
    auto setting = remote_set(remote, on);
    co_return Reply(co_await std::move(setting));
}

CommandResult remote_state_command(CommandContext& ctx) {
    auto remote = ctx.state<RemoteState>();
    if (!remote) return std::unexpected(std::string(kStillStarting));
    return Reply(remote_state_record(*remote));
}

asio::awaitable<CommandResult> remote_code_command(CommandContext& ctx) {
    auto remote = ctx.state<RemoteState>();
    if (!remote) co_return std::unexpected(std::string(kStillStarting));
    auto drawing = remote_code(remote);
    auto record = co_await std::move(drawing);
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return Reply(std::move(*record));
}

}  // namespace qv
