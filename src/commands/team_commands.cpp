/*
 * Turns the pages' team mode calls into calls on the team code. A command reads its arguments,
 * fetches App where the work needs it, and passes a failure on as its own error text. The settings
 * are read and saved in the store through run_blocking, planning and finishing are awaited, and
 * approve, stop, cancel and edit are plain calls answered without suspending.
 */
#include "commands/team_commands.h"

#include "core/app.h"
#include "team/team_finish.h"
#include "team/team_jobs.h"
#include "team/team_models.h"
#include "team/team_plan.h"
#include "team/team_runner.h"
#include "team/team_stop.h"
#include "util/runtime.h"

namespace qv {

boost::asio::awaitable<CommandResult> team_plan_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    QV_CO_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    // The app handle, job and folder are given away here, so nothing below may read them.
    auto planned = co_await team_plan(ctx.app(), std::move(app), std::move(job), std::move(folder));
    if (!planned) co_return std::unexpected(std::move(planned.error()));
    co_return Reply(std::move(*planned));
}

boost::asio::awaitable<CommandResult> team_approve_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    if (auto approved = team_approve(ctx.app(), std::move(app), job); !approved)
        co_return std::unexpected(std::move(approved.error()));
    co_return Reply();
}

// Takes nothing from the context, so it has no still-starting error: team_state() finds the jobs'
// state by itself.
boost::asio::awaitable<CommandResult> team_state_command(CommandContext&) {
    co_return Reply(team_state());
}

boost::asio::awaitable<CommandResult> team_config_command(CommandContext& ctx) {
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    // The lambda only borrows the store, so app must stay in this coroutine's frame until the
    // await has returned.
    auto settings = co_await ctx.app().runtime().run_blocking([&store] { return read_team_settings(store); });
    co_return Reply(team_settings_json(settings));
}

boost::asio::awaitable<CommandResult> team_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, TeamOrder, order);
    QV_CO_ARG(ctx, std::uint64_t, parallel);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    // Capturing by reference works because this coroutine is suspended until the save returns,
    // which keeps store, order and parallel in place for the lambda. Starting the save without
    // awaiting it would need copies.
    auto saved = co_await ctx.app().runtime().run_blocking([&] { return save_team_settings(store, order, parallel); });
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> team_finish_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    QV_CO_ARG(ctx, std::string, how);
    // The page sends how as text, and finish_how_of turns it into the value that team_finish
    // takes.
    auto finished = co_await team_finish(ctx.app(), std::move(job), finish_how_of(how));
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> team_stop_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    QV_CO_OPTIONAL_ARG(ctx, std::string, task);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    // When the page leaves out task, team_stop gets an empty optional and the job is all that is
    // named.
    if (auto stopped = team_stop(*app, job, task); !stopped) co_return std::unexpected(std::move(stopped.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> team_cancel_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    if (auto cancelled = team_cancel(ctx.app(), job); !cancelled)
        co_return std::unexpected(std::move(cancelled.error()));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> team_edit_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    QV_CO_ARG(ctx, std::vector<json::value>, edits);
    // The edits stay raw JSON values here; reading their fields is left to team_edit, whose error
    // goes back to the page.
    if (auto edited = team_edit(ctx.app(), job, edits); !edited) co_return std::unexpected(std::move(edited.error()));
    co_return Reply();
}

}  // namespace qv
