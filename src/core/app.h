// `App`: the shared state of the chat commands.
#pragma once

#include "core/store.h"
#include "util/cancel.h"
#include "util/json.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv {

struct App {
    explicit App(StoreRef store_) : store(std::move(store_)) {}

    const StoreRef store;

    // The model groups that the models command built last.
    std::mutex model_groups_lock;
    std::optional<json::value> model_groups;

    // One token per answer in progress that calls a model API itself, by pane.
    std::mutex answers_lock;
    std::map<std::string, CancelToken> answers;
};

}  // namespace qv
