/*
 * Saves and reads a folder's list of named commands for the page. Each handler reads its arguments
 * and makes sure the program's records exist, then checks the folder and reads or writes the list
 * on the runtime's blocking pool, and turns the outcome into the answer. Saving and reading refuse
 * a call without a picked folder, while the names for a goal are simply empty then. The shared
 * records are held in the coroutine's frame, so they stay alive while the pool work borrows them.
 */
#include "commands/command_list_commands.h"

#include "apps/folder_commands.h"
#include "core/app.h"
#include "team/copies.h"
#include "tools/catalogue.h"
#include "util/json_member.h"
#include "util/runtime.h"

namespace qv {

namespace {

// Null either because there is no App record or because that record holds no files state. A null
// therefore does not tell which of the two is absent.
std::shared_ptr<FilesState> files_of(CommandContext& ctx) {
    auto app = ctx.state<App>();
    return app ? app->files_state : nullptr;
}

// The picked folder of a command that needs one.
std::expected<std::string, std::string> needed_folder(Store& store, const std::optional<std::string>& folder) {
    // Three outcomes: a failed check is passed on, an empty optional becomes kPickFolderFirstText,
    // and a folder is unwrapped twice, once from the expected and once from the optional.
    auto picked = check_picked_folder(store, folder);
    if (!picked) return std::unexpected(std::move(picked.error()));
    if (!*picked) return std::unexpected(std::string(kPickFolderFirstText));
    return std::move(**picked);
}

// Gives one command per entry in the page's order. Nothing is dropped or merged here, even when
// two entries share a name.
std::vector<PageCommand> page_commands(const json::array& list) {
    std::vector<PageCommand> commands;
    for (const auto& item : list) {
        const json::object* object = item.if_object();
        // Only an explicit false switches a command off. With `on` absent, null or a number such
        // as 0, the left side of the `||` below is already true and get_bool is not reached; with
        // false the left side is false and get_bool decides.
        const json::value* on = object ? object->if_contains("on") : nullptr;
        commands.push_back(PageCommand{.name = std::string(json_text_or_empty(item, "name")),
                                       .run = std::string(json_text_or_empty(item, "run")),
                                       .on = !(on && on->is_bool()) || on->get_bool()});
    }
    return commands;
}

}  // namespace

boost::asio::awaitable<CommandResult> commands_set_command(CommandContext& ctx) {
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    QV_CO_ARG(ctx, json::value, list);
    // The argument was read as a plain JSON value, which may be of any type, and get_array below
    // needs an array.
    if (!list.is_array())
        co_return std::unexpected("invalid args `list` for command `commands_set`: " +
                                  invalid_type_text(list, "a sequence"));
    auto app = ctx.state<App>();
    auto files = files_of(ctx);
    if (!app || !files) co_return std::unexpected(std::string(kStillStarting));
    const std::vector<PageCommand> commands = page_commands(list.get_array());
    auto work = [&]() -> std::expected<json::array, std::string> {
        auto picked = needed_folder(*app->store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        return commands_set_list(*files, *picked, commands);
    };
    auto saved = co_await ctx.app().runtime().run_blocking(work);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return Reply(std::move(*saved));
}

boost::asio::awaitable<CommandResult> commands_get_command(CommandContext& ctx) {
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    auto files = files_of(ctx);
    if (!app || !files) co_return std::unexpected(std::string(kStillStarting));
    auto work = [&]() -> std::expected<json::array, std::string> {
        auto picked = needed_folder(*app->store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        return folder_commands_for_page(files->commands_file, *picked);
    };
    auto listed = co_await ctx.app().runtime().run_blocking(work);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return Reply(std::move(*listed));
}

boost::asio::awaitable<CommandResult> goal_commands_command(CommandContext& ctx) {
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    auto files = files_of(ctx);
    if (!app || !files) co_return std::unexpected(std::string(kStillStarting));
    auto work = [&]() -> std::expected<json::array, std::string> {
        // Calls the check directly instead of needed_folder, because having no folder is a normal
        // case here: it gives an empty array, while a folder that fails the check is still an
        // error.
        auto picked = check_picked_folder(*app->store, folder);
        if (!picked) return std::unexpected(std::move(picked.error()));
        json::array names;
        if (*picked)
            for (auto& name : folder_commands(*files, **picked)) names.emplace_back(std::move(name));
        return names;
    };
    auto names = co_await ctx.app().runtime().run_blocking(work);
    if (!names) co_return std::unexpected(std::move(names.error()));
    co_return Reply(std::move(*names));
}

}  // namespace qv
