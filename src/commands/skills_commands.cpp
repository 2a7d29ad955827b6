#include "commands/skills_commands.h"

#include "apps/skills_registry.h"
#include "core/store.h"
#include "util/runtime.h"

#include <algorithm>

namespace qv {

boost::asio::awaitable<CommandResult> server_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, name);
    QV_CO_ARG(ctx, bool, on);
    auto registry = ctx.state<SkillsState>();
    if (!registry) co_return std::unexpected(std::string("Not ready"));
    Hub& hub = registry->hub;
    const std::vector<McpServer> servers = hub.servers();
    const bool switchable = std::any_of(servers.begin(), servers.end(), [&](const McpServer& server) {
        return server.name == name && server.usable();
    });
    if (!switchable) co_return std::unexpected(std::string("That server cannot be switched on here"));

    auto read_off = [&] { return servers_off_list(hub, *registry->store); };
    std::vector<std::string> off = co_await ctx.app().runtime().run_blocking(read_off);
    std::erase(off, name);
    if (!on) {
        off.push_back(name);
        // The server ends now, even when the new list cannot be saved.
        if (McpConnectionRef connection = hub.take_connection(name)) close_server_connection(*connection);
    }
    auto save = [&] {
        return update_store_file(*registry->store, "settings", [&](json::object& settings) {
            json::array names;
            for (const auto& off_name : off) names.emplace_back(off_name);
            settings["servers_off"] = std::move(names);
            if (on) return;
            if (json::value* approvals = settings.if_contains("tools_ok"); approvals && approvals->is_object())
                approvals->get_object().erase(name);
        });
    };
    auto saved = co_await ctx.app().runtime().run_blocking(save);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    hub.set_off(std::move(off));
    co_return json::value(on);
}

}  // namespace qv
