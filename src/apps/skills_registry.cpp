/*
 * Holds the skills of the last scan and decides which of them are on, then hands both skills and
 * servers to the rest of the program as callbacks. scan_skills fills the list and the Hub.
 * switched_on_skills joins the list with the setting on each call, so a changed switch needs no
 * new scan. The callbacks run later than the code that makes them, so each captures the registry
 * by weak or shared pointer.
 */
#include "apps/skills_registry.h"

#include "agents/prompt_texts.h"
#include "apps/mcp_client.h"
#include "apps/server_discovery.h"
#include "apps/skill_tools.h"
#include "apps/skills_scan.h"
#include "tools/files_state.h"

#include <cstdlib>
#include <mutex>

namespace qv {

void SkillsState::set_skills(std::vector<Skill> skills) {
    std::unique_lock guard(m_skills_lock);
    m_skills = std::move(skills);
}

std::vector<Skill> SkillsState::skills() const {
    std::shared_lock guard(m_skills_lock);
    // Copied under the shared lock, so a caller may walk its list, or move from it, while a scan
    // replaces the original.
    return m_skills;
}

std::filesystem::path settings_home() {
    // A variable that is set but empty counts as missing, and the next one is tried.
    for (const char* name : {"USERPROFILE", "HOME"})
        if (const char* value = std::getenv(name); value && *value) return value;
    return {};
}

// Skills and servers are replaced one after the other, not under one lock, so a reader in between
// can see new skills beside old servers.
void scan_skills(SkillsState& state) {
    const std::filesystem::path home = settings_home();
    // The files are read before the lock, which is held only for the swap.
    state.set_skills(find_skills(home));
    config_servers(state.hub, home);
    (void)servers_off_list(state.hub, *state.store);  // read for the Hub's copy, which it keeps
}

std::vector<Skill> switched_on_skills(SkillsState& state) {
    const std::optional<json::value> choices = read_setting(*state.store, "skills");
    const json::object* chosen = choices && choices->is_object() ? &choices->get_object() : nullptr;
    std::vector<Skill> on;
    for (auto& skill : state.skills()) {
        const json::value* entry = chosen ? chosen->if_contains(skill.name) : nullptr;
        // The condition groups as `(entry && entry->is_bool()) ? ... : ...`, so a null or
        // non-boolean entry reaches the default. Moving is fine because skills() returned a copy.
        if (entry && entry->is_bool() ? entry->get_bool() : !skill.claude_only) on.push_back(std::move(skill));
    }
    return on;
}

json::array skill_name_list(SkillsState& state) {
    json::array listed;
    for (const auto& skill : switched_on_skills(state))
        listed.push_back(json::object{{"name", skill.name}, {"about", skill.about}});
    return listed;
}

void hand_registry_to_tools(const std::shared_ptr<SkillsState>& state, FilesState& files) {
    // The summary callback does not keep the registry alive; once it is gone the callback returns
    // a default summary.
    std::weak_ptr<SkillsState> weak = state;
    files.skills.set([weak]() -> SkillsSummary {
        auto registry = weak.lock();
        if (!registry) return {};
        std::vector<NamedSkill> named_skills;
        for (auto& skill : switched_on_skills(*registry))
            named_skills.push_back(NamedSkill{std::move(skill.name), std::move(skill.about)});
        const std::vector<McpServer> servers = configured_servers(registry->hub);
        std::vector<NamedServer> named;
        for (const auto& server : servers) named.push_back(NamedServer{server.name, server.from});
        // `ready` is set whenever the registry is alive, even with no skill and no server to name.
        return SkillsSummary{.ready = true,
                             .has_skills = !named_skills.empty(),
                             .has_servers = !servers.empty(),
                             .prompt = skills_and_servers_prompt(named_skills, named)};
    });
    // Unlike the summary, these callbacks and those of `app_servers` hold the registry by shared
    // pointer, so it lives at least as long as they do.
    files.skill_texts.set(SkillTexts{
        .open = [state](const std::string& name) { return skill_for_agent(*state, name); },
        .file = [state](const std::string& name, const std::string& path) {
            return skill_file_text(*state, name, path);
        },
    });
    files.app_servers.set(AppServers{
        .store = state->store,
        .configured = [state] { return configured_servers(state->hub); },
        .tools = [state](std::string server) { return server_tools(state->hub, std::move(server)); },
        .call = [state](std::string server, std::string tool, json::value arguments, CancelToken stop) {
            return mcp_tool_result_text(state->hub, std::move(server), std::move(tool), std::move(arguments),
                                        std::move(stop));
        },
    });
}

std::function<std::optional<std::string>(std::string_view name)> skill_loader(const std::shared_ptr<SkillsState>& state) {
    std::weak_ptr<SkillsState> weak = state;
    return [weak](std::string_view name) -> std::optional<std::string> {
        auto registry = weak.lock();
        if (!registry) return std::nullopt;
        auto text = skill_for_agent(*registry, name);
        // The error sentence is dropped here, so the caller cannot tell an unknown name from a
        // SKILL.md that could not be read.
        if (!text) return std::nullopt;
        return std::move(*text);
    };
}

void close_all_servers(SkillsState& state) {
    for (auto& connection : state.hub.take_all_connections()) close_server_connection(*connection);
}

}  // namespace qv
