/*
 * Builds the map for a list of folders and shows one mapped file in the file manager. Both
 * commands do their file system work inside run_blocking and await it, so the lambdas can refer to
 * the command's locals. A reveal depends on an earlier map, since a path that on_hive_map does not
 * know is refused first.
 */
#include "commands/hive_commands.h"

#include "apps/hive.h"
#include "apps/skills_registry.h"
#include "core/app.h"
#include "platform/file_manager.h"
#include "util/runtime.h"

#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

boost::asio::awaitable<CommandResult> hive_map_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::vector<std::string>, folders);
    auto app = ctx.state<App>();
    const fs::path data = app ? app->store->folder() : data_folder();
    auto skills = ctx.state<SkillsState>();
    auto build = [&] { return hive_nodes(settings_home(), folders, data, skills.get()); };
    co_return Reply(co_await ctx.app().runtime().run_blocking(build));
}

boost::asio::awaitable<CommandResult> hive_reveal_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, path);
    if (!on_hive_map(path)) co_return std::unexpected(std::string("That file is not on the map"));
    if (ctx.app().test_run()) co_return Reply();
    auto reveal = [&]() -> std::expected<void, std::string> {
        struct stat status {};
        // The file may have gone since the map was made. stat follows symbolic links, so a link
        // whose target is gone gets this answer too.
        if (::stat(path.c_str(), &status) != 0) return std::unexpected(std::string("That file is not there any more"));
        auto shown = reveal_in_file_manager(fs::path(path));
        if (!shown) return std::unexpected("It did not open: " + shown.error());
        return {};
    };
    auto shown = co_await ctx.app().runtime().run_blocking(reveal);
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return Reply();
}

}  // namespace qv
