// `EngineState`: the engines' shared state. Made once at start-up around the
// tool server's state; the tool callbacks hold only weak links to it, so
// that they never keep it alive while the program ends.
//
// Lock order: `claude_lock` before `turns_lock`; no lock is held while a
// news sink is called, a turn is awaited or a child is waited for.
#pragma once

#include "agents/claude_process.h"
#include "core/store.h"
#include "tools/files_state.h"
#include "util/cancel.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// The JSON-RPC drivers add their tables here (the shared agents and the
// pane sessions) when they join.
struct EngineState {
    EngineState(StoreRef store_, std::shared_ptr<FilesState> files_) : store(std::move(store_)), files(std::move(files_)) {}

    const StoreRef store;
    const std::shared_ptr<FilesState> files;

    // During a turn, the stored paths of the chat's last four pictures, by pane.
    std::mutex recent_pictures_lock;
    std::map<std::string, std::vector<std::string>, std::less<>> recent_pictures;

    // The Claude Code child of each chat pane.
    std::mutex claude_lock;
    std::map<std::string, ClaudeRef, std::less<>> claude;

    // The stop token of each pane's running engine turn.
    std::mutex turns_lock;
    std::map<std::string, CancelToken, std::less<>> turns;

    // Warm children for the side calls.
    std::mutex reviewers_lock;
    std::vector<WarmClaude> reviewers;
    std::mutex router_lock;
    std::optional<ClaudeRef> router;
    std::mutex screen_helper_lock;
    std::optional<ClaudeRef> screen_helper;
};

}  // namespace qv
