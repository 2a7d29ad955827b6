// `EngineState`: the engines' shared state. Made once at start-up around the
// tool server's state; the tool callbacks hold only weak links to it, so
// that they never keep it alive while the program ends.
//
// Lock order: `claude_lock` before `turns_lock`; `agents_lock`, or the key
// agent's mutex, before `pane_sessions_lock`; no lock is held while a news
// sink is called, a turn is awaited or a child is waited for (the key
// agent's mutex aside, which is held across its start and login).
#pragma once

#include "agents/claude_process.h"
#include "agents/rpc_sessions.h"
#include "core/store.h"
#include "tools/files_state.h"
#include "util/async_mutex.h"
#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct EngineTurn;

// A turn of a pane linked to another app's chat: none to go on with the
// pane's own engine, else the turn's outcome.
using LinkedTurn = std::function<boost::asio::awaitable<std::optional<std::expected<void, TurnError>>>(
    const EngineTurn& turn, CancelToken token)>;

struct EngineState {
    EngineState(StoreRef store_, std::shared_ptr<FilesState> files_) : store(std::move(store_)), files(std::move(files_)) {}

    const StoreRef store;
    const std::shared_ptr<FilesState> files;

    // During a turn, the stored paths of the chat's last four pictures, by pane.
    std::mutex recent_pictures_lock;
    std::map<std::string, std::vector<std::string>, std::less<>> recent_pictures;

    // The shared JSON-RPC agent of each engine.
    std::mutex agents_lock;
    std::map<RpcEngine, RpcAgentRef> agents;

    // The Codex agent that logged in with the user's OpenAI key, and that key.
    AsyncMutex key_agent_lock;
    std::optional<std::pair<std::string, RpcAgentRef>> key_agent;

    // Each pane's JSON-RPC session by (pane, engine name): "codex",
    // "codex-key" or "gemini".
    std::mutex pane_sessions_lock;
    std::map<std::pair<std::string, std::string>, PaneSessionRef> pane_sessions;

    // The Claude Code child of each chat pane.
    std::mutex claude_lock;
    std::map<std::string, ClaudeRef, std::less<>> claude;
    // Under `claude_lock`: the engine turn that each pane's child was last
    // handed to. The child is busy while that turn runs, also before the
    // turn has written its first line.
    std::map<std::string, CancelToken, std::less<>> claude_handed_to;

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
    // How many screen-helper children have been started since the program started.
    std::atomic<std::uint64_t> starts = 0;

    // The chat library's turns of linked panes; set at start-up before any
    // turn, unset in tests that do without the library.
    LinkedTurn linked_turn;
};

}  // namespace qv
