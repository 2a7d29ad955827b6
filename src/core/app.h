// `App`: the shared state of the chat commands.
#pragma once

#include "core/store.h"
#include "util/cancel.h"
#include "util/json.h"

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

struct FilesState;
struct EngineState;
struct BurnCache;

struct App {
    explicit App(StoreRef store_) : store(std::move(store_)) {}

    const StoreRef store;

    // The agents' tool endpoint and the engines, from start-up.
    std::shared_ptr<FilesState> files_state;
    std::shared_ptr<EngineState> engine_state;

    // What the usage scan has read of the agents' logs, from start-up.
    std::shared_ptr<BurnCache> burn_cache;

    // The model groups that the models command built last.
    std::mutex model_groups_lock;
    std::optional<json::value> model_groups;

    // A switched-on skill's text for an agent, by name; unset until the
    // skills scan has loaded the list. Set at start-up, before any answer.
    std::function<std::optional<std::string>(std::string_view name)> skill_for_agent;

    // Whether a folder a page sent for an answer is one the user picked: a
    // recent folder, a copy's or a team task's copy, as team mode knows
    // them. None for no folder, else the canonical path, or the sentence why
    // not. Set at start-up, before any answer.
    std::function<std::expected<std::optional<std::string>, std::string>(const std::optional<std::string>& folder)>
        picked_folder;

    // One stop token per answer in progress, by pane: the ask's own from the
    // moment it is taken, or that of a streamed answer or a goal check while
    // it runs.
    std::mutex answers_lock;
    std::map<std::string, CancelToken> answers;
};

}  // namespace qv
