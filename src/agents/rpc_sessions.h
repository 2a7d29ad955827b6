// Which JSON-RPC agent answers a pane and the session its turns run in: the
// shared Codex app server and `agy` process, the Codex process logged in
// with the user's OpenAI key, and each pane's thread or ACP session, kept
// while nothing that shaped it changes.
#pragma once

#include "agents/rpc_agent.h"
#include "util/async_mutex.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct EngineState;

// A pane's session entry; fixed when it is made, apart from the session
// that the first opening puts in.
struct PaneSession {
    PaneSession(std::vector<std::string> commands_, std::string rules_text_, std::optional<std::string> folder_,
                std::optional<std::string> tool_url_, std::optional<std::string> resume_thread_, RpcAgentRef agent_,
                bool screen_) :
        commands(std::move(commands_)), rules_text(std::move(rules_text_)), folder(std::move(folder_)),
        tool_url(std::move(tool_url_)), resume_thread(std::move(resume_thread_)), agent(std::move(agent_)),
        screen(screen_) {}

    const std::vector<std::string> commands;
    const std::string rules_text;
    const std::optional<std::string> folder;
    const std::optional<std::string> tool_url;
    const std::optional<std::string> resume_thread;
    const RpcAgentRef agent;
    const bool screen;

    // The opened session, null until an opening succeeded.
    [[nodiscard]] RpcSessionRef opened() const {
        std::lock_guard guard(m_lock);
        return m_session;
    }
    void set_opened(RpcSessionRef session) {
        std::lock_guard guard(m_lock);
        m_session = std::move(session);
    }
    // Held by the one caller that opens the session; the others wait for it.
    AsyncMutex opening;

private:
    mutable std::mutex m_lock;
    RpcSessionRef m_session;
};
using PaneSessionRef = std::shared_ptr<PaneSession>;

struct RpcChatRequest {
    std::string pane;
    RpcEngine engine = RpcEngine::Codex;
    std::optional<std::string> folder;
    // The Codex thread that the chat library continues.
    std::optional<std::string> resume_thread;
    // The user's OpenAI key, for Codex on the key.
    std::optional<std::string> key;
    // The project part of the system prompt, appended unchanged.
    std::string project_prompt;
};

struct RpcChat {
    RpcAgentRef agent;
    RpcSessionRef session;
};

// The pane's agent and session, reused while folder, commands, saved rules,
// screen switch, resumed thread and (on the key) the key agent stay the
// same; otherwise a new one.
[[nodiscard]] asio::awaitable<std::expected<RpcChat, std::string>> start_rpc_chat(std::shared_ptr<EngineState> engines,
                                                                                  RpcChatRequest request);

struct RpcOpenRequest {
    std::optional<std::string> folder;
    std::optional<std::string> tool_url;
    std::vector<std::string> commands;
    std::optional<std::string> resume_thread;
    std::string extra_prompt;
    bool screen = false;
};

// Opens one thread or ACP session on the agent, or adopts the parked spare
// session when the request is a plain chat under the same saved rules.
[[nodiscard]] asio::awaitable<std::expected<RpcSessionRef, std::string>> rpc_open_session(RpcAgentRef agent,
                                                                                         RpcOpenRequest request);

// The shared agent of the engine, started when there is none or it ended; a
// new one drops every pane session of the engine's name.
[[nodiscard]] std::expected<RpcAgentRef, std::string> get_codex_server(EngineState& engines, RpcEngine engine);

// The same after its handshake.
[[nodiscard]] asio::awaitable<std::expected<RpcAgentRef, std::string>> codex_server_ready(
    std::shared_ptr<EngineState> engines, RpcEngine engine);

// The `config` of thread/start and thread/resume: the user's own MCP servers
// of Codex switched off, and ours.
[[nodiscard]] json::object codex_thread_config(const json::value& config_read, std::string_view tool_url);

// What a session/new or session/load answer offers for setting the model
// and thought level: the text `id`s of its `configOptions`, and whether it
// has a `models` object.
[[nodiscard]] AcpOffer acp_offer(const json::value& answer);

// The pane's opened session of that engine name, or null.
[[nodiscard]] RpcSessionRef pane_rpc_session(EngineState& engines, std::string_view pane, std::string_view name);

// "spare-" and 32 hex digits: the made-up pane of a spare session's endpoint.
[[nodiscard]] std::string spare_pane_id();

inline constexpr std::string_view kNoChatOpenedText = "The tool did not open a chat";
inline constexpr std::string_view kKeyLoginText = "ChatGPT could not start with the key";
inline constexpr std::string_view kKeyEngine = "codex-key";
inline constexpr int kToolTimeoutSeconds = 86'400;

}  // namespace qv
