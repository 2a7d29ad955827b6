#include "commands/remote_sync_command.h"

#include "remote/device_view.h"

namespace qv {

CommandResult remote_sync_command(CommandContext& ctx) {
    QV_ARG(ctx, json::value, delta);
    auto remote = ctx.state<RemoteState>();
    if (!remote) return std::unexpected(std::string(kStillStarting));
    apply_chat_delta(*remote, delta, true);
    // Unchanged, `live` included: devices follow the answers by it.
    push_socket_event(*remote, "sync", delta);
    return Reply();
}

}  // namespace qv
