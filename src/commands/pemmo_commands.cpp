/*
 * Shows and changes which model the persona uses, and plans or runs the speed test. Both ways of
 * choosing, by id and by taking the test's winner, end in store_choice, which writes "pemmo_model"
 * to the settings and answers with the list. Each command first checks that the App is there,
 * since a call can come while the program is still starting.
 */
#include "commands/pemmo_commands.h"

#include "core/app.h"
#include "core/store.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/pemmo/speed_test.h"

#include <string>
#include <vector>

namespace qv {

namespace {

// The choice under the Store lock, then the common answer.
CommandResult store_choice(App& app, const std::string& id) {
    auto saved = update_store_file(*app.store, "settings", [&](json::object& settings) { settings["pemmo_model"] = id; });
    if (!saved) return std::unexpected(std::move(saved.error()));
    // Made after the write, so that the answer can show the new choice.
    return Reply(pemmo_models_answer(app));
}

}  // namespace

CommandResult pemmo_models_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    if (!app) return std::unexpected(std::string(kStillStarting));
    return Reply(pemmo_models_answer(*app));
}

CommandResult pemmo_set_model_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    auto app = ctx.state<App>();
    if (!app) return std::unexpected(std::string(kStillStarting));
    // "auto" is not a model and skips the lookup. Any other id must be in the list as it is read
    // now, so an id that has since left the list is refused.
    if (id != "auto") {
        bool offered = false;
        for (const auto& model : pemmo_model_list(read_persona_groups(*app))) offered = offered || model.id == id;
        if (!offered) return std::unexpected(std::string("That model is not in Pemmo's list"));
    }
    return store_choice(*app, id);
}

CommandResult pemmo_use_best_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    if (!app) return std::unexpected(std::string(kStillStarting));
    std::string winner = read_setting_text(*app->store, "pemmo_winner");
    // An empty text stands for no winner yet.
    if (winner.empty()) return std::unexpected(std::string("Run the speed test first"));
    return store_choice(*app, winner);
}

CommandResult pemmo_test_plan_command(CommandContext& ctx) {
    QV_ARG(ctx, std::vector<std::string>, ids);
    auto app = ctx.state<App>();
    if (!app) return std::unexpected(std::string(kStillStarting));
    return Reply(pemmo_test_plan(*app, ids));
}

boost::asio::awaitable<CommandResult> pemmo_test_run_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::vector<std::string>, ids);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    auto running = run_model_speed_test(app, std::move(ids));
    auto ran = co_await std::move(running);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return Reply(std::move(*ran));
}

}  // namespace qv
