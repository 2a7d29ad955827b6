/*
 * Connects the pages to the screen state kept per chat pane. Reading and switching a pane answer
 * at once, and a spoken sentence goes to the blocking pool because running it may take a while.
 * Switching a pane on can also start a helper in the background.
 */
#include "commands/screen_commands.h"

#include "core/app.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/screen_stop.h"
#include "screen/spoken_command.h"
#include "util/runtime.h"

namespace qv {

CommandResult screen_get_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    return Reply(screen_state_answer(pane));
}

CommandResult screen_set_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    QV_ARG(ctx, bool, on);
    QV_ARG(ctx, ScreenMode, mode);
    // A test run never takes a screen picture, so a warmed helper would only start a child for nothing.
    if (on && !pane_screen_on(pane) && !ctx.app().test_run()) {
        // Reached only when the pane goes from off to on, so changing the mode of a pane that is
        // already on starts no second warm-up. It is spawned, so the answer does not wait for it.
        auto app = ctx.state<App>();
        if (app && app->engine_state) ctx.app().runtime().spawn("screen helper warm-up", warm_screen_helper(app));
    }
    // The state is set first, so the bar is told of a change that has already happened.
    json::value state = set_pane_screen(pane, on, mode);
    bar_screen_changed(pane);
    return Reply(std::move(state));
}

CommandResult pemmobar_stop_command(CommandContext&) {
    bar_stop();
    return Reply();
}

boost::asio::awaitable<CommandResult> screen_spoken_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, text);
    auto run = [pane = std::move(pane), text = std::move(text)] { return run_spoken_screen_command(pane, text); };
    auto answer = co_await ctx.app().runtime().settle_blocking("screen_spoken", std::move(run));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return Reply(std::move(*answer));
}

}  // namespace qv
