/*
 * Connects the Devices page to the remote access state. Each command reads its arguments first,
 * then looks up the shared RemoteState and answers kStillStarting when it is not there yet. Work
 * that has to wait is started as an awaitable and awaited here, while reads and small changes
 * finish within the call. Errors from the remote functions are passed on unchanged.
 */
#include "commands/remote_commands.h"

#include "remote/computer_pairing.h"
#include "remote/remote_switch.h"
#include "remote/tickets.h"

namespace qv {

asio::awaitable<CommandResult> remote_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, bool, on);
    auto remote = ctx.state<RemoteState>();
    if (!remote) co_return std::unexpected(std::string(kStillStarting));
    // The awaited functions get the handle itself, while the plain ones, such as
    // remote_state_record, borrow the object for the length of the call.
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
    // A code that could not be made answers with its error, so the page gets a record only on
    // success.
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return Reply(std::move(*record));
}

asio::awaitable<CommandResult> sync_pair_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, addr);
    QV_CO_ARG(ctx, std::string, code);
    auto remote = ctx.state<RemoteState>();
    if (!remote) co_return std::unexpected(std::string(kStillStarting));
    auto pairing = sync_pair(remote, std::move(addr), std::move(code));
    auto name = co_await std::move(pairing);
    // On success the reply is the bare name as a JSON text, not an object around it.
    if (!name) co_return std::unexpected(std::move(name.error()));
    co_return Reply(json::value(std::move(*name)));
}

CommandResult remote_may_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    QV_ARG(ctx, std::string, what);
    QV_ARG(ctx, bool, on);
    auto remote = ctx.state<RemoteState>();
    if (!remote) return std::unexpected(std::string(kStillStarting));
    // Only the error is of use here; a change that worked is answered with an empty reply.
    if (auto changed = remote_may(*remote, id, what, on); !changed) return std::unexpected(std::move(changed.error()));
    return Reply();
}

CommandResult remote_forget_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    auto remote = ctx.state<RemoteState>();
    if (!remote) return std::unexpected(std::string(kStillStarting));
    // This has no error path: whatever remote_forget returns becomes the answer.
    return Reply(remote_forget(*remote, id));
}

asio::awaitable<CommandResult> remote_open_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto remote = ctx.state<RemoteState>();
    if (!remote) co_return std::unexpected(std::string(kStillStarting));
    auto opening = remote_open(remote, std::move(id));
    // The awaited value is only tested, and the page learns no more than that the opening worked.
    if (auto opened = co_await std::move(opening); !opened) co_return std::unexpected(std::move(opened.error()));
    co_return Reply();
}

}  // namespace qv
