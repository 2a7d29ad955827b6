// The JSON-RPC connection to one agent child: the Codex app server
// ("codex") or Google's agent tool over ACP ("gemini"). One line of JSON per
// message each way; requests find their answers by id, the agent's own
// requests are answered here, and notifications go to the Codex or ACP
// handler. Sessions and turns live in their own files; this header holds the
// records they share.
#pragma once

#include "agents/news.h"
#include "core/news.h"
#include "core/turn_error.h"
#include "platform/proc.h"
#include "tools/files_state.h"
#include "tools/rpc_engine.h"
#include "util/async_mutex.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A request's answer: its "result", or the text for the user.
using RpcAnswer = std::expected<json::value, std::string>;
// How a request that gives no value ended: success, or the text for the user.
using RpcOutcome = std::expected<void, std::string>;
// How a turn ended: success, or the error for the user with its kind.
using RpcTurnOutcome = std::expected<void, TurnError>;

// A turn's sink behind a count: whoever calls it outside the turn's lock
// holds it by the count rather than by a copy of the sink.
struct SharedSink {
    std::shared_ptr<const NewsSink> target;
    // Taken by reference: one move fewer on the way to the sink.
    void operator()(json::value&& news) const { (*target)(std::move(news)); }
};

// The running turn of a session. A new turn replaces the record whole,
// which drops the previous turn's `outcome` sender.
struct RpcTurn {
    RpcTurn(NewsSink sink_, std::optional<double> limit_, std::string model_,
            std::optional<OneshotSender<RpcTurnOutcome>> outcome_) :
        outcome(std::move(outcome_)), meter(model_, nullptr), limit(limit_), model(std::move(model_)) {
        if (sink_) sink = SharedSink{std::make_shared<const NewsSink>(std::move(sink_))};
    }

    // The thread's input and output totals before this turn (Codex).
    std::optional<std::pair<std::uint64_t, std::uint64_t>> baseline;
    // Codex only: where the turn's end goes.
    std::optional<OneshotSender<RpcTurnOutcome>> outcome;
    // The turn's own counts; without a sink, so nothing is reported on drop.
    UsageMeter meter;
    // Dollars the monthly limit still allows; only on the user's key.
    std::optional<double> limit;
    std::optional<std::uint64_t> cached_baseline;
    std::string model;
    std::optional<std::string> last_commentary;
    std::optional<std::string> thinking_step;
    std::optional<std::string> last_message_id;
    std::optional<std::string> turn_id;
    // The id of the turn this one replaced, whose late end must not end this one.
    std::optional<std::string> replaced_turn_id;
    std::set<std::string, std::less<>> commentary_ids;
    // ACP: calls of the standard shape that the permission rule let reach
    // our tool server, by their id as JSON, with our tool's name; their
    // later updates may no longer say where they go.
    std::map<std::string, std::string, std::less<>> own_calls;
    // ACP: absent until a picture tool starts, then the files already there.
    std::optional<std::set<std::string>> seen_pictures;
    std::uint64_t pictures_made = 0;
    // Emptied when the turn ends or is cancelled; then no news is taken.
    NewsSink sink;
    bool thinking_shown = false;
    bool text_seen = false;
    bool stop_pending = false;
    bool usage_reported = false;
};

// What an ACP session's answer offered for choosing its model and thought
// level: the ids of its `configOptions`, and whether it has a `models` object
// (set with session/set_model). Agents differ, and a request for something
// not offered fails the turn before its prompt.
struct AcpOffer {
    std::vector<std::string> config_ids;
    bool models = false;
    [[nodiscard]] bool config(std::string_view id) const {
        for (const auto& offered : config_ids)
            if (offered == id) return true;
        return false;
    }
    bool operator==(const AcpOffer&) const = default;
};

// One opened Codex thread or ACP session.
struct RpcSession {
    RpcSession(std::string id_, std::string rules_text_, std::optional<std::string> server_name_,
               std::optional<std::string> spare_url_, json::value available_models_,
               std::optional<std::string> pending_prompt_, AcpOffer offer_ = {}) :
        id(std::move(id_)), rules_text(std::move(rules_text_)), server_name(std::move(server_name_)),
        spare_url(std::move(spare_url_)), available_models(std::move(available_models_)),
        offer(std::move(offer_)), pending_prompt(std::move(pending_prompt_)) {}

    const std::string id;
    const std::string rules_text;
    // ACP: the name under which the session was given our tool server.
    const std::optional<std::string> server_name;
    // The session's own tool endpoint when it was opened without one.
    const std::optional<std::string> spare_url;
    // ACP: `availableModels` of the session's models, null when absent.
    const json::value available_models;
    // ACP: how the session's model and thought level can be set.
    const AcpOffer offer;

    // ACP: the system prompt that the first turn sends before the user's text.
    std::mutex prompt_lock;
    std::optional<std::string> pending_prompt;

    // ACP: the model and thought level last set on the session.
    std::mutex settings_lock;
    std::string current_model;
    std::string current_level;

    // How many of the chat's messages the session has been given.
    std::atomic<std::uint64_t> seen_messages = 0;

    std::mutex turn_lock;
    std::optional<RpcTurn> turn;
};
using RpcSessionRef = std::shared_ptr<RpcSession>;

// One piece of a stored ACP chat that the agent replays while it is loaded.
enum class LoadedRole : std::uint8_t { Agent = 0, User = 1 };
struct LoadedPiece {
    LoadedRole role;
    std::string text;
    bool operator==(const LoadedPiece&) const = default;
};

// One agent child and its connection; holding it keeps the child alive, and
// the last holder's release kills its process group.
struct RpcAgent {
    RpcAgent(RpcEngine engine_, std::shared_ptr<FilesState> files_) : engine(engine_), files(std::move(files_)) {}
    RpcAgent(const RpcAgent&) = delete;
    RpcAgent& operator=(const RpcAgent&) = delete;

    const RpcEngine engine;
    const std::shared_ptr<FilesState> files;

    // Request ids, the first being 1; never reused while the child lives.
    std::atomic<std::uint64_t> next_id = 0;
    // The n of "quorvane_<n>" that an ACP session gives our tool server.
    std::atomic<std::uint64_t> next_server = 0;

    std::mutex pending_lock;
    std::map<std::uint64_t, OneshotSender<RpcAnswer>> pending;

    // The open sessions by thread id or ACP session id. Taken before a
    // session's `turn_lock` where both are held.
    std::mutex sessions_lock;
    std::map<std::string, RpcSessionRef, std::less<>> sessions;

    // A session opened ahead of need, for the next plain chat.
    std::mutex spare_lock;
    RpcSessionRef spare;

    // History gathered while the chat library loads a stored ACP chat, by
    // session id; only registered sessions gather anything.
    std::mutex loads_lock;
    std::map<std::string, std::vector<LoadedPiece>, std::less<>> loads;

    // Once the "initialize" handshake succeeded; the mutex lets one caller
    // try it at a time.
    std::atomic<bool> ready = false;
    AsyncMutex handshake;

    // The child's guard; null until the child has started.
    [[nodiscard]] ChildRef io() const { return m_io.load(); }
    void set_io(ChildRef guard) { m_io.store(std::move(guard)); }
    // Started, and neither ended nor stopped.
    [[nodiscard]] bool usable() const {
        auto guard = io();
        return guard && !guard->gone();
    }

private:
    std::atomic<std::shared_ptr<ChildGuard>> m_io;
};
using RpcAgentRef = std::shared_ptr<RpcAgent>;

// Starts `codex app-server` or `agy acp` without the handshake. `key_folder` is given only for Codex on the user's OpenAI key;
// it becomes the child's CODEX_HOME.
[[nodiscard]] std::expected<RpcAgentRef, std::string> spawn_rpc_agent(
    RpcEngine engine, std::shared_ptr<FilesState> files,
    const std::optional<std::filesystem::path>& key_folder = std::nullopt);

// Marks the child stopped and kills its process group; a child that has
// ended is left alone.
void stop_rpc_agent(RpcAgent& agent);

// The command line after the program's name.
[[nodiscard]] std::vector<std::string> rpc_agent_arguments(RpcEngine engine, bool key_folder);

// The `agy` settings file, ".gemini/quorvane-cli/settings.json" in the home
// folder, and its content.
[[nodiscard]] std::expected<std::filesystem::path, std::string> gemini_settings_file();
[[nodiscard]] std::string gemini_settings_text();

// Writes one message as a line: "jsonrpc" goes last for Gemini and never
// for Codex. A message that cannot be written is dropped.
void jsonrpc_line(RpcAgent& agent, json::object message);

// Sends one request and waits, without a limit of its own, for its answer.
[[nodiscard]] asio::awaitable<RpcAnswer> rpc_request(RpcAgentRef agent, std::string method, json::value params);

// The "initialize" handshake, once per child; cheap once it succeeded, and
// tried again by the next caller after a failure.
[[nodiscard]] asio::awaitable<RpcOutcome> rpc_initialize(RpcAgentRef agent);

// {"id", "result"}.
[[nodiscard]] json::object rpc_reply(json::value id, json::value result);

// The answer (without "jsonrpc") to one request of the agent itself: file
// changes, commands and forms are declined, permissions follow the
// permission rule, anything else is not available.
[[nodiscard]] json::object rpc_agent_request_answer(RpcAgent& agent, const json::value& id, std::string_view method,
                                                    const json::value& params);

// The session registered under `id` when it is a text.
[[nodiscard]] RpcSessionRef rpc_turn_lookup(RpcAgent& agent, const json::value& id);

// Ends the session's running turn once: its sink is dropped and `end` goes
// to its outcome.
void finish_rpc_turn(RpcSession& session, RpcTurnOutcome end);

// Whether the tool call's "args"."ServerName" is `name`.
[[nodiscard]] bool rpc_server_name(const json::value& tool_call, std::string_view name);

// Tools that show themselves as plan or status news rather than as tool lines.
[[nodiscard]] bool rpc_quiet_tool(std::string_view name);

// For a tool call of the standard ACP shape (no "name"), the plain name of
// our own tool it calls on our server `server`, by whole, exact names only:
// the server in "_meta" (its tool, else "a Quorvane tool"), or Claude's own
// name "mcp__<server>__<tool>" as the title or tool name of a call of kind
// "other". None for any other call; a title is the agent's words about the
// call, so it is never searched.
[[nodiscard]] std::optional<std::string> rpc_own_tool(const json::value& call, std::string_view server);
// The name shown for a call of our tool server that names no tool.
inline constexpr std::string_view kOwnToolFallbackName = "a Quorvane tool";

// The reader's two halves, called on the child's output task: one parsed
// line, and the child's end with its closing text.
void rpc_read_line(const std::weak_ptr<RpcAgent>& agent, json::value line);
// Tried first on each line's text: true when the line was taken whole
// without a parse (a piece of a Codex answer), or reaches no agent.
[[nodiscard]] bool rpc_read_text(const std::weak_ptr<RpcAgent>& agent, std::string_view text);
void rpc_read_end(const std::weak_ptr<RpcAgent>& agent, const std::string& closing);

// The chat library's replay of a stored ACP chat: register the session id
// before "session/load", take what was gathered afterwards.
void rpc_watch_load(RpcAgent& agent, std::string session_id);
[[nodiscard]] std::vector<LoadedPiece> rpc_take_load(RpcAgent& agent, std::string_view session_id);

// The home folder that the agents' own settings live in: USERPROFILE, else
// HOME, when it is an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> agent_home_folder();

inline constexpr std::string_view kRpcClosedText = "The tool closed. Try again.";
inline constexpr std::string_view kRpcErrorText = "The tool returned an error";
inline constexpr std::string_view kNotInQuorvaneText = "Not available in Quorvane";
inline constexpr std::string_view kClientVersion = "0.4.0";

}  // namespace qv
