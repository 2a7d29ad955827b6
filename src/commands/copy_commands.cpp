/*
 * Carries the operations on a chat's copy, and a goal's check, from the page to the functions that
 * do the work. The copy handlers read their arguments, take the store from the App record and run
 * one blocking function on the runtime's pool; all but the yes-or-no question share a helper that
 * turns the outcome into an answer. The work borrows the handler's local variables by reference,
 * so a handler has to stay suspended until its work is done. The goal's check is a coroutine
 * itself and is awaited without the pool helper.
 */
#include "commands/copy_commands.h"

#include "core/app.h"
#include "team/copy_work.h"
#include "team/goal_check.h"
#include "util/runtime.h"

namespace qv {

namespace {

// Runs one of the copy's blocking operations on the pool; its object or
// its failure sentence is the command's answer.
template <class Work>
asio::awaitable<CommandResult> on_pool(CommandContext& ctx, Work work) {
    // Moving the work only moves its captured references; what they point at stays in the calling
    // handler's frame, which waits for this coroutine.
    auto answer = co_await ctx.app().runtime().run_blocking(std::move(work));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // Work that returns expected<void> has no value to convert, so it is answered with a null
    // reply. The choice is made at compile time because the other branch would not compile for
    // void.
    if constexpr (std::is_void_v<typename decltype(answer)::value_type>) co_return Reply();
    else co_return Reply(json::value(std::move(*answer)));
}

}  // namespace

boost::asio::awaitable<CommandResult> copy_can_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    // Without the App record the answer is false rather than an error, so the page can ask at any
    // time.
    if (!app) co_return Reply(false);
    Store& store = *app->store;
    const bool can = co_await ctx.app().runtime().run_blocking([&] { return copy_can(store, folder); });
    co_return Reply(can);
}

boost::asio::awaitable<CommandResult> copy_make_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, folder);
    QV_CO_ARG(ctx, std::string, name);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    // The return type is spelled out because the two returns have different types, an unexpected
    // string and an object, and could not be deduced together.
    auto make = [&]() -> std::expected<json::object, std::string> {
        auto made = copy_make(store, folder, name);
        if (!made) return std::unexpected(std::move(made.error()));
        return copy_json(*made);
    };
    co_return co_await on_pool(ctx, make);
}

boost::asio::awaitable<CommandResult> copy_hand_off_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    QV_CO_ARG(ctx, std::string, title);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    co_return co_await on_pool(ctx, [&] { return copy_hand_off(store, path, title); });
}

boost::asio::awaitable<CommandResult> copy_look_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    co_return co_await on_pool(ctx, [&] { return copy_look(store, path); });
}

boost::asio::awaitable<CommandResult> copy_open_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    const bool test_run = ctx.app().test_run();
    co_return co_await on_pool(ctx, [&] { return copy_open(store, path, test_run); });
}

boost::asio::awaitable<CommandResult> copy_remove_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    // Required: a call that leaves `sure` out is refused with an argument error and is not taken
    // as false.
    QV_CO_ARG(ctx, bool, sure);
    auto app = ctx.state<App>();
    if (!app) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    co_return co_await on_pool(ctx, [&] { return copy_remove(store, path, sure); });
}

boost::asio::awaitable<CommandResult> goal_check_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    QV_CO_ARG(ctx, std::string, name);
    auto app = ctx.state<App>();
    if (!app || !app->files_state) co_return std::unexpected(std::string(kStillStarting));
    // The check takes the strings over by move, so `pane`, `folder` and `name` must not be read
    // after this.
    GoalCheck check{.pane = std::move(pane), .folder = std::move(folder), .name = std::move(name)};
    auto checked = co_await run_goal_check(ctx.app(), std::move(app), std::move(check));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return Reply(json::value(std::move(*checked)));
}

}  // namespace qv
