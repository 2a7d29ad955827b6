/*
 * Serves the model pickers: the groups of models, the routing rows and the router's choice for a
 * set of messages. Listing the groups and choosing are awaited and can fail; the routing rows come
 * straight from the models file.
 */
#include "commands/model_commands.h"

#include "core/app.h"
#include "models/model_groups.h"
#include "models/router.h"
#include "team/picked_folder_calls.h"

#include <utility>
#include <vector>

namespace qv {

boost::asio::awaitable<CommandResult> models_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    auto groups = co_await list_model_groups(*app, ctx.app().runtime());
    if (!groups) co_return std::unexpected(std::move(groups.error()));
    co_return Reply(std::move(*groups));
}

boost::asio::awaitable<CommandResult> routes_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    co_return Reply(route_choices(read_models_file(*app)));
}

boost::asio::awaitable<CommandResult> choose_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::vector<Message>, messages);
    // Optional, so a chat with no folder can still ask for a choice.
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto choosing = choose_for_folder(ctx.state<App>(), ctx.app().runtime(), std::move(messages), std::move(folder));
    co_return reply_of(co_await std::move(choosing));
}

}  // namespace qv
