/*
 * Reports and steers self-update through the shared UpdateState, and compares the program with its
 * file on disk through BuildStamp. The three update commands answer the same error until
 * UpdateState exists. Reading the record and storing the switch go through run_blocking, while a
 * look is awaited directly.
 */
#include "commands/update_commands.h"

#include "schedule/updates.h"
#include "util/runtime.h"

namespace qv {

namespace {

constexpr std::string_view kNotReady = "Updates are not ready yet";

}  // namespace

boost::asio::awaitable<CommandResult> updates_state_command(CommandContext& ctx) {
    auto updates = ctx.state<UpdateState>();
    if (!updates) co_return std::unexpected(std::string(kNotReady));
    // The lambda holds its own copy of the updates handle, so it does not depend on this frame's
    // local.
    auto read = [updates] { return updates->reported(); };
    json::object record = co_await ctx.app().runtime().run_blocking(std::move(read));
    co_return Reply(std::move(record));
}

boost::asio::awaitable<CommandResult> updates_look_command(CommandContext& ctx) {
    auto updates = ctx.state<UpdateState>();
    if (!updates) co_return std::unexpected(std::string(kNotReady));
    auto looking = updates->look(true);
    json::object record = co_await std::move(looking);
    co_return Reply(std::move(record));
}

boost::asio::awaitable<CommandResult> updates_auto_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, bool, on);
    auto updates = ctx.state<UpdateState>();
    if (!updates) co_return std::unexpected(std::string(kNotReady));
    auto store = [updates, on] { return updates->set_auto(on); };
    auto record = co_await ctx.app().runtime().run_blocking(std::move(store));
    if (!record) co_return std::unexpected(std::move(record.error()));
    co_return Reply(std::move(*record));
}

CommandResult newer_command(CommandContext& ctx) {
    // A missing BuildStamp answers false, not an error, and && keeps it from being dereferenced.
    auto stamp = ctx.state<BuildStamp>();
    return Reply(stamp && newer_program(*stamp));
}

}  // namespace qv
