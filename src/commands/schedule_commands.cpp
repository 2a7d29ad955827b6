/*
 * Passes the page's requests about scheduled tasks to the schedule functions and turns their
 * results into replies. Each command takes its arguments, packs them with one schedule call into a
 * small closure, and hands that to on_store, which runs it with the store and the current time. So
 * the commands differ only in their arguments and in the function they call; the threading and the
 * error path are in on_store alone.
 */
#include "commands/schedule_commands.h"

#include "core/app.h"
#include "schedule/schedule.h"
#include "util/runtime.h"
#include "util/time.h"

namespace qv {

namespace {

// Runs `work(store)` on the blocking pool: every command reads and writes schedule.json.
template <class Work>
boost::asio::awaitable<CommandResult> on_store(CommandContext& ctx, Work work) {
    // The job copies this reference, so it does not need `ctx` once it runs on the pool.
    StoreRef store = ctx.state<App>()->store;
    auto run = [store, work = std::move(work)]() -> CommandResult {
        // The clock is read when the job starts, not when the command arrives, so a job that
        // waited in the queue still judges tasks by the present time.
        auto answer = work(*store, unix_seconds_now());
        if (!answer) return std::unexpected(std::move(answer.error()));
        return Reply(json::value(std::move(*answer)));
    };
    CommandResult result = co_await ctx.app().runtime().run_blocking(std::move(run));
    co_return result;
}

}  // namespace

boost::asio::awaitable<CommandResult> schedule_list_command(CommandContext& ctx) {
    // The written return type matters: on_store tests the result and reads `.error()`, so `work`
    // has to answer an expected.
    auto work = [](Store& store, std::int64_t now) -> std::expected<json::object, std::string> {
        return schedule_list(store, now);
    };
    co_return co_await on_store(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> schedule_due_command(CommandContext& ctx) {
    auto work = [](Store& store, std::int64_t now) { return schedule_due(store, now); };
    co_return co_await on_store(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> schedule_run_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto work = [id](Store& store, std::int64_t now) { return schedule_run(store, id, now); };
    co_return co_await on_store(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> schedule_pause_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    QV_CO_ARG(ctx, bool, on);
    auto work = [id, on](Store& store, std::int64_t now) { return schedule_pause(store, id, on, now); };
    co_return co_await on_store(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> schedule_delete_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto work = [id](Store& store, std::int64_t now) { return schedule_delete(store, id, now); };
    co_return co_await on_store(ctx, std::move(work));
}

boost::asio::awaitable<CommandResult> schedule_save_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, Task, task);
    auto work = [task = std::move(task)](Store& store, std::int64_t now) { return schedule_save(store, task, now); };
    co_return co_await on_store(ctx, std::move(work));
}

}  // namespace qv
