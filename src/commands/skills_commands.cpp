/*
 * Serves the Skills page from the registry found in the context, and stores the user's on and off
 * choices in settings. Before the first scan there is no registry: reading commands then answer
 * null or an empty list, while the switching commands refuse. A switch is checked against the last
 * scan, then saved on the blocking pool. For an MCP server the running hub is also brought in
 * line, its connection before the save and its off list after it.
 */
#include "commands/skills_commands.h"

#include "apps/skills_page.h"
#include "apps/skills_registry.h"
#include "core/store.h"
#include "util/runtime.h"

#include <algorithm>

namespace qv {

namespace {

constexpr std::string_view kNotReady = "Not ready";

}  // namespace

boost::asio::awaitable<CommandResult> server_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, name);
    QV_CO_ARG(ctx, bool, on);
    auto registry = ctx.state<SkillsState>();
    if (!registry) co_return std::unexpected(std::string(kNotReady));
    Hub& hub = registry->hub;
    // A copy of the list, so the check below works on one fixed set of servers. A server that is
    // listed but not usable is refused in both directions, on and off.
    const std::vector<McpServer> servers = hub.servers();
    const bool switchable = std::any_of(servers.begin(), servers.end(), [&](const McpServer& server) {
        return server.name == name && server.usable();
    });
    if (!switchable) co_return std::unexpected(std::string("That server cannot be switched on here"));

    auto read_off = [&] { return servers_off_list(hub, *registry->store); };
    std::vector<std::string> off = co_await ctx.app().runtime().run_blocking(read_off);
    // The name is taken out first in either case, so switching off twice leaves one entry: with
    // "a" and "b" off, switching "a" off again gives "b", "a".
    std::erase(off, name);
    if (!on) {
        off.push_back(name);
        // The server ends now, even when the new list cannot be saved.
        if (McpConnectionRef connection = hub.take_connection(name)) close_server_connection(*connection);
    }
    // The whole off list is written anew. The approvals under `tools_ok` are dropped only when
    // switching off, so a server switched on again later starts without them.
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
    // The hub takes the new list only once it is saved, so after a failed save it is not told of a
    // choice that the settings do not hold.
    hub.set_off(std::move(off));
    co_return json::value(on);
}

boost::asio::awaitable<CommandResult> skills_page_command(CommandContext& ctx) {
    auto registry = ctx.state<SkillsState>();
    if (!registry) co_return Reply();
    auto body = [&registry] { return skills_page_body(*registry); };
    co_return Reply(co_await ctx.app().runtime().run_blocking(body));
}

boost::asio::awaitable<CommandResult> skills_rescan_command(CommandContext& ctx) {
    auto registry = ctx.state<SkillsState>();
    if (!registry) co_return Reply();
    // Scan and page record are made in one job, in this order, so the answer shows what the new
    // scan found.
    auto scan = [&registry] {
        scan_skills(*registry);
        return skills_page_body(*registry);
    };
    co_return Reply(co_await ctx.app().runtime().run_blocking(scan));
}

boost::asio::awaitable<CommandResult> skill_names_command(CommandContext& ctx) {
    auto registry = ctx.state<SkillsState>();
    // An empty array rather than null, so the caller can always read the answer as a list.
    if (!registry) co_return Reply(json::array());
    auto names = [&registry] { return skill_name_list(*registry); };
    co_return Reply(co_await ctx.app().runtime().run_blocking(names));
}

boost::asio::awaitable<CommandResult> skill_set_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, name);
    QV_CO_ARG(ctx, bool, on);
    auto registry = ctx.state<SkillsState>();
    if (!registry) co_return std::unexpected(std::string(kNotReady));
    // Only names the last scan found are accepted, which keeps choices for unknown skills out of
    // the settings.
    const std::vector<Skill> skills = registry->skills();
    if (std::none_of(skills.begin(), skills.end(), [&](const Skill& skill) { return skill.name == name; }))
        co_return std::unexpected(std::string("There is no such skill"));
    auto save = [&] {
        return update_store_file(*registry->store, "settings", [&](json::object& settings) {
            // Indexing creates `skills` as null when it is missing, and the test below turns that
            // into an object too. Only this skill's entry is set; the choices for other skills
            // stay.
            json::value& choices = settings["skills"];
            // A hand-edited value that is no object cannot hold the choice.
            if (!choices.is_object()) choices = json::object();
            choices.get_object()[name] = on;
        });
    };
    auto saved = co_await ctx.app().runtime().run_blocking(save);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return json::value(on);
}

boost::asio::awaitable<CommandResult> skills_text_command(CommandContext&) {
    co_return std::unexpected(std::string(kTestBuildOnly));
}

}  // namespace qv
