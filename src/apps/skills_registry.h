// The skills registry (`SkillsState`): the one record, made at start-up and
// never replaced, of what the user keeps in other apps for the agents. It
// holds the Store, the skills of the last scan and the `Hub` of the user's
// MCP servers.
#pragma once

#include "apps/hub.h"
#include "core/store.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class Runtime;
struct FilesState;

// One skill found by the scan: a folder holding a SKILL.md.
struct Skill {
    std::string name;   // unique in the list, ignoring ASCII case
    std::string about;  // the first sentence of its description, at most 120 characters
    std::filesystem::path folder;
    std::string from;               // where it was found first
    std::vector<std::string> also;  // the further places of a skill of that name
    bool claude_only = false;       // it names a tool only Claude's own apps have
};

struct SkillsState {
    SkillsState(StoreRef store_, Runtime& runtime) : store(std::move(store_)), hub(runtime) {}
    SkillsState(const SkillsState&) = delete;
    SkillsState& operator=(const SkillsState&) = delete;

    const StoreRef store;
    Hub hub;

    // The last scan's list, sorted by lower-cased name, replaced whole.
    void set_skills(std::vector<Skill> skills);
    [[nodiscard]] std::vector<Skill> skills() const;

private:
    mutable std::shared_mutex m_skills_lock;
    std::vector<Skill> m_skills;
};

// The folder the other apps keep their settings in: USERPROFILE, else HOME,
// else the empty path.
[[nodiscard]] std::filesystem::path settings_home();

// Reads the skills folders and the other apps' settings again: the skills,
// the Hub's servers and its copy of the switched-off names. Runs on the
// caller's thread; never fails.
void scan_skills(SkillsState& state);

// The skills that are on: a boolean entry of the setting `skills` decides,
// else a skill is on unless it is Claude-only. In list order.
[[nodiscard]] std::vector<Skill> switched_on_skills(SkillsState& state);

// [{name, about}] of the switched-on skills, in list order: what a page's
// message box offers after "/". Blocking: reads the settings.
[[nodiscard]] json::array skill_name_list(SkillsState& state);

// Gives the tool server the registry's summary (for tool lists and system
// prompts), the skills' texts (for use_skill and skill_file) and the user's
// servers (for mcp_tools and mcp_call). The first registry handed over stays.
void hand_registry_to_tools(const std::shared_ptr<SkillsState>& state, FilesState& files);

// A switched-on skill's text for the answer runner's "/name"; none for a
// name that is not one.
[[nodiscard]] std::function<std::optional<std::string>(std::string_view name)> skill_loader(
    const std::shared_ptr<SkillsState>& state);

// Closes every running connection to the user's servers, at exit.
void close_all_servers(SkillsState& state);

}  // namespace qv
