/*
 * Both calls keep one order: refuse while the engines are missing, check the folder through
 * run_blocking, then hand the checked folder, not the text the caller sent, to the engine side. A
 * refused folder ends the call before the router or the agent is asked. They differ in their
 * answer: one returns the router's choice or its error, the other null.
 */
#include "team/picked_folder_calls.h"

#include "answer/engine_dispatch.h"
#include "core/app.h"
#include "core/app_context.h"
#include "models/model_groups.h"
#include "models/router.h"
#include "team/copies.h"
#include "util/runtime.h"

#include <utility>

namespace qv {

asio::awaitable<std::expected<json::value, std::string>> choose_for_folder(std::shared_ptr<App> app, Runtime& runtime,
                                                                           std::vector<Message> messages,
                                                                           std::optional<std::string> folder) {
    if (!app || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));
    // The job holds its own share of the app and its own folder text, so neither depends on this
    // call's frame. The models file is read in the same blocking job, even when the folder turns
    // out to be refused.
    auto check = [app, folder = std::move(folder)] {
        auto checked = check_picked_folder(*app->store, folder);
        return std::make_pair(std::move(checked), read_models_file(*app));
    };
    auto [checked, groups] = co_await runtime.run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto routing = route_message(app->engine_state, std::move(messages), std::move(*checked), std::move(groups));
    auto choice = co_await std::move(routing);
    if (!choice) co_return std::unexpected(std::move(choice.error()));
    co_return json::value(std::move(*choice));
}

asio::awaitable<std::expected<json::value, std::string>> warm_for_folder(std::shared_ptr<App> app, Runtime& runtime,
                                                                         std::string pane, Pick pick,
                                                                         std::optional<std::string> folder) {
    if (!app || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));
    auto check = [app, folder = std::move(folder)] { return check_picked_folder(*app->store, folder); };
    auto checked = co_await runtime.run_blocking(std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto warming = warm_engine(app->engine_state, std::move(pane), std::move(pick), std::move(*checked));
    // Awaited to its end, so null comes back only after the warming has finished.
    co_await std::move(warming);
    co_return json::value(nullptr);
}

}  // namespace qv
