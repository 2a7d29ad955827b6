// The skills registry (`SkillsState`): the one record, made at start-up and
// never replaced, of what the user keeps in other apps for the agents. It
// holds the Store and the `Hub` of the user's MCP servers.
#pragma once

#include "apps/hub.h"
#include "core/store.h"

#include <filesystem>
#include <memory>

namespace qv {

class Runtime;
struct FilesState;

struct SkillsState {
    SkillsState(StoreRef store_, Runtime& runtime) : store(std::move(store_)), hub(runtime) {}
    SkillsState(const SkillsState&) = delete;
    SkillsState& operator=(const SkillsState&) = delete;

    const StoreRef store;
    Hub hub;
    // FIXME: the skills of the last scan join here, with their own lock.
};

// The folder the other apps keep their settings in: USERPROFILE, else HOME,
// else the empty path.
[[nodiscard]] std::filesystem::path settings_home();

// Reads the other apps' settings again: the Hub's servers and its copy of
// the switched-off names. Runs on the caller's thread; never fails.
void scan_skills(SkillsState& state);

// Gives the tool server the registry's summary (for tool lists and system
// prompts) and the user's servers (for mcp_tools and mcp_call). The first
// registry handed over stays.
void hand_registry_to_tools(const std::shared_ptr<SkillsState>& state, FilesState& files);

// Closes every running connection to the user's servers, at exit.
void close_all_servers(SkillsState& state);

}  // namespace qv
