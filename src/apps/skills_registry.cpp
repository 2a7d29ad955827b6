#include "apps/skills_registry.h"

#include "agents/prompt_texts.h"
#include "apps/mcp_client.h"
#include "apps/server_discovery.h"
#include "tools/files_state.h"

#include <cstdlib>

namespace qv {

std::filesystem::path settings_home() {
    for (const char* name : {"USERPROFILE", "HOME"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

void scan_skills(SkillsState& state) {
    config_servers(state.hub, settings_home());
    (void)servers_off_list(state.hub, *state.store);
}

void hand_registry_to_tools(const std::shared_ptr<SkillsState>& state, FilesState& files) {
    std::weak_ptr<SkillsState> weak = state;
    files.skills.set([weak]() -> SkillsSummary {
        auto registry = weak.lock();
        if (!registry) return {};
        const std::vector<McpServer> servers = configured_servers(registry->hub);
        std::vector<NamedServer> named;
        for (const auto& server : servers) named.push_back(NamedServer{server.name, server.from});
        return SkillsSummary{.ready = true,
                             .has_skills = false,
                             .has_servers = !servers.empty(),
                             .prompt = skills_and_servers_prompt({}, named)};
    });
    files.app_servers.set(AppServers{
        .store = state->store,
        .configured = [state] { return configured_servers(state->hub); },
        .tools = [state](std::string server) { return server_tools(state->hub, std::move(server)); },
        .call = [state](std::string server, std::string tool, json::value arguments) {
            return mcp_tool_result_text(state->hub, std::move(server), std::move(tool), std::move(arguments));
        },
    });
}

void close_all_servers(SkillsState& state) {
    for (auto& connection : state.hub.take_all_connections()) close_server_connection(*connection);
}

}  // namespace qv
