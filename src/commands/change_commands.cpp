#include "commands/change_commands.h"

#include "far/far_ops.h"

namespace qv {

// A card or change of a chat answered on another computer goes to that
// computer; the far steps hand this computer's own to the local bodies.

CommandResult decide_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    QV_ARG(ctx, std::string, answer);
    far_decide_local(ctx.app(), id, answer);
    return Reply();
}

boost::asio::awaitable<CommandResult> diff_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto reading = far_diff(ctx.app(), std::move(id));
    co_return reply_of(co_await std::move(reading));
}

boost::asio::awaitable<CommandResult> undo_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto undoing = far_undo(ctx.app(), std::move(id));
    co_return reply_of(co_await std::move(undoing));
}

}  // namespace qv
