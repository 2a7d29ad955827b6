#include "commands/model_commands.h"

#include "core/app.h"
#include "models/model_groups.h"
#include "models/router.h"
#include "team/copies.h"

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
    auto app = ctx.state<App>();
    QV_CO_ARG(ctx, std::vector<Message>, messages);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto checked = check_picked_folder(*app->store, folder);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    json::value groups = read_models_file(*app);
    auto routing = route_message(app->engine_state, std::move(messages), std::move(*checked), std::move(groups));
    auto choice = co_await std::move(routing);
    if (!choice) co_return std::unexpected(std::move(choice.error()));
    co_return Reply(std::move(*choice));
}

}  // namespace qv
