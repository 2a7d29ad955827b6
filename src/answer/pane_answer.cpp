/*
 * Keeps each pane's current cancel token in a map shared under answers_lock, and readies the
 * pane's file tools and reviewer. Forgetting needs the very token that was registered, so the
 * caller holds on to it for the whole answer.
 */
#include "answer/pane_answer.h"

#include "agents/engine_state.h"
#include "models/side_calls.h"
#include "tools/files_state.h"
#include "tools/sessions.h"
#include "util/runtime.h"

#include <memory>
#include <mutex>

namespace qv {

namespace {

// Takes the pointer by value, so the coroutine frame keeps the engine state alive while the
// spawned warm-up runs.
asio::awaitable<void> warm_reviewers(std::shared_ptr<EngineState> engines) {
    co_await start_action_reviewer(*engines);
}

}  // namespace

std::string last_user_text(const std::vector<Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->is_user()) return it->text;
    return {};
}

void register_pane_answer(App& app, const std::string& pane, const CancelToken& stop) {
    std::lock_guard guard(app.answers_lock);
    app.answers.insert_or_assign(pane, stop);
}

void forget_pane_answer(App& app, const std::string& pane, const CancelToken& stop) {
    std::lock_guard guard(app.answers_lock);
    // A newer answer may have replaced the token; erasing by pane alone would then leave that
    // answer with no token to stop it by.
    if (auto found = app.answers.find(pane); found != app.answers.end() && found->second == stop)
        app.answers.erase(found);
}

void ready_pane_answer(App& app, Runtime& runtime, std::string_view pane, std::string_view mode,
                       const std::vector<Message>& messages) {
    if (app.files_state) set_pane_approve_mode(*app.files_state, pane, mode, last_user_text(messages));
    if (mode == "auto" && app.engine_state) runtime.spawn("reviewer warm-up", warm_reviewers(app.engine_state));
}

}  // namespace qv
