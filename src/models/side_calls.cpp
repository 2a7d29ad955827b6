#include "models/side_calls.h"

#include "agents/claude_launch.h"
#include "agents/engine_state.h"
#include "tools/prompts.h"

#include <algorithm>
#include <mutex>

namespace qv {

Pick side_call_model() {
    return Pick{.kind = "claude", .model = "claude-haiku-5-5", .level = "low", .fast = false};
}

std::expected<ClaudeRef, std::string> side_call_claude(Runtime& runtime, std::string_view prompt,
                                                       std::optional<ClaudeKey> key) {
    return spawn_claude_cli(runtime, ClaudeSpawn{
                                         .pick = side_call_model(),
                                         .tools_on = false,
                                         .system_prompt = std::string(prompt.empty() ? kPlainChatPrompt : prompt),
                                         .key = std::move(key),
                                     });
}

namespace {

// Reading the key may wait for the user to unlock the keyring.
asio::awaitable<std::expected<std::optional<ClaudeKey>, std::string>> read_claude_key(EngineState& engines) {
    StoreRef store = engines.store;
    auto read_key = [store] { return claude_cli_key(*store, KeyNeed::IfAllowed); };
    co_return co_await engines.files->runtime.run_blocking(read_key);
}

}  // namespace

asio::awaitable<void> start_action_reviewer(EngineState& engines) {
    Runtime& runtime = engines.files->runtime;
    auto key = co_await read_claude_key(engines);
    if (!key) co_return;
    const auto now = std::chrono::steady_clock::now();
    std::vector<WarmClaude> dropped;
    std::lock_guard guard(engines.reviewers_lock);
    auto& pool = engines.reviewers;
    auto stale = std::stable_partition(pool.begin(), pool.end(),
                                       [&](const WarmClaude& entry) { return keep_warm_claude(entry, *key, now); });
    std::move(stale, pool.end(), std::back_inserter(dropped));
    pool.erase(stale, pool.end());
    while (pool.size() < kWarmReviewers) {
        auto process = side_call_claude(runtime, kReviewerSystemPrompt, *key);
        if (!process) break;
        pool.push_back(WarmClaude{.made_at = std::chrono::steady_clock::now(), .process = std::move(*process)});
    }
}

asio::awaitable<std::expected<ClaudeRef, std::string>> start_screen_helper(EngineState& engines, Pick pick) {
    auto key = co_await read_claude_key(engines);
    if (!key) co_return std::unexpected(std::move(key.error()));
    const std::string setup_key = claude_setup_key(pick, std::nullopt, kScreenHelperPrompt, std::nullopt);
    std::optional<ClaudeRef> old;
    std::expected<ClaudeRef, std::string> started = std::unexpected(std::string());
    {
        // Held through the start, so that two steps never start two helpers.
        std::lock_guard guard(engines.screen_helper_lock);
        auto& slot = engines.screen_helper;
        if (slot && *slot && !(*slot)->child->gone() && (*slot)->setup_key == setup_key &&
            claude_process_fits(**slot, *key))
            co_return *slot;
        old = std::exchange(slot, std::nullopt);
        started = spawn_claude_cli(engines.files->runtime, ClaudeSpawn{
                                                               .pick = std::move(pick),
                                                               .tools_on = false,
                                                               .system_prompt = std::string(kScreenHelperPrompt),
                                                               .key = *key,
                                                           });
        if (started) slot = *started;
    }
    // Ending the old run reports its usage to the persona's news sink, which
    // is never called under a lock of the engine state.
    if (old && *old) stop_claude_process(**old);
    co_return started;
}

}  // namespace qv
