/*
 * Gives the page access to the stored projects and to the ties of panes and jobs. Listing, saving
 * and deleting go through one helper, which finds the Projects state, runs the given work on the
 * blocking pool and passes its result back. The ties are set directly on the calling coroutine
 * instead. Without the state each command answers with the same kNotReady error.
 */
#include "commands/project_commands.h"

#include "schedule/projects.h"
#include "util/runtime.h"
#include "util/time.h"

namespace qv {

namespace {

constexpr std::string_view kNotReady = "Projects are not ready yet";

// projects.json is read and written on the blocking pool.
template <class Work>
boost::asio::awaitable<CommandResult> on_projects(CommandContext& ctx, Work work) {
    // The state is looked up before the pool is used, so `work` can count on a valid Projects
    // reference.
    auto projects = ctx.state<Projects>();
    if (!projects) co_return std::unexpected(std::string(kNotReady));
    // The closure owns the work and a handle to the projects, so it borrows nothing from the
    // caller while it runs on another thread.
    auto run = [projects, work = std::move(work)]() -> CommandResult { return work(*projects); };
    CommandResult result = co_await ctx.app().runtime().run_blocking(std::move(run));
    co_return result;
}

}  // namespace

boost::asio::awaitable<CommandResult> projects_list_command(CommandContext& ctx) {
    auto work = [](Projects& projects) -> CommandResult { return Reply(projects.list()); };
    co_return co_await on_projects(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> project_save_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, json::value, project);
    auto work = [project = std::move(project)](Projects& projects) -> CommandResult {
        // The time is read when the work runs, not when the call arrived, so waiting for the pool
        // does not make the stamp older.
        auto saved = projects.save(project, unix_millis_now());
        if (!saved) return std::unexpected(std::move(saved.error()));
        return Reply(std::move(*saved));
    };
    co_return co_await on_projects(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> project_delete_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto work = [id](Projects& projects) -> CommandResult {
        // An error of the removal reaches the page as it is; success carries no value.
        if (auto removed = projects.remove(id); !removed) return std::unexpected(std::move(removed.error()));
        return Reply();
    };
    co_return co_await on_projects(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> project_pane_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_OPTIONAL_ARG(ctx, std::string, project);
    auto projects = ctx.state<Projects>();
    if (!projects) co_return std::unexpected(std::string(kNotReady));
    // The optional project is passed on even when it is absent, since that is how a tie is
    // dropped.
    projects->set_pane(pane, std::move(project));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> project_job_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, job);
    QV_CO_OPTIONAL_ARG(ctx, std::string, project);
    auto projects = ctx.state<Projects>();
    if (!projects) co_return std::unexpected(std::string(kNotReady));
    projects->set_job(job, std::move(project));
    co_return Reply();
}

}  // namespace qv
