/*
 * Runs one agent child and carries JSON-RPC between it and the program. A request takes a fresh
 * id, parks a one-shot sender in `pending` and suspends until the reader, fed by the child's
 * callbacks, moves that sender out by id and completes it. A line with both id and method is the
 * agent's own request and is answered at once; one with only a method goes on to the Codex or ACP
 * handler. The child's end empties `pending` and `sessions`, so waiting requests and running turns
 * finish with the closing text. Senders are completed after the locks are released.
 */
#include "agents/rpc_agent.h"

#include "agents/acp_updates.h"
#include "agents/codex_events.h"
#include "core/store.h"
#include "platform/temp_folder.h"
#include "util/json_member.h"
#include "util/scope_guard.h"

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>

namespace qv {

namespace fs = std::filesystem;

namespace {

// Codex's own tools and helpers that would reach past our tool endpoint.
constexpr std::string_view kCodexFeaturesOff[] = {
    "shell_tool", "unified_exec", "apps", "plugins", "remote_plugin", "computer_use", "browser_use",
    "browser_use_external", "browser_use_full_cdp_access", "in_app_browser", "in_app_local_automation", "hooks",
    "multi_agent", "view_image", "skill_mcp_dependency_install", "tool_suggest", "sleep_tool",
};
// Becomes `permissions.deny` in the settings file that is written before each Gemini start, so a
// change here takes effect with the next child.
constexpr std::string_view kGeminiDenied[] = {"read_file(*)", "write_file(*)", "command(*)", "unsandboxed(*)",
                                              "execute_url(*)"};
// JSON-RPC 2.0's code for "Method not found".
constexpr int kMethodNotFound = -32601;
constexpr std::string_view kQuietTools[] = {"TaskGet",    "TaskList",   "TodoWrite",    "checklist",    "WebSearch",
                                            "TaskCreate", "TaskUpdate", "update_steps", "wait_for_user"};

// An error answer rather than silence, because a JSON-RPC peer may wait on every request it sends.
// The id goes back exactly as it came, text or number.
json::object not_available(const json::value& id) {
    return json::object{{"id", id},
                        {"error", json::object{{"code", kMethodNotFound}, {"message", kNotInQuorvaneText}}}};
}

// A plain tool name as our tool server gives them: not empty, not starting
// with "_", no "__" inside (which would hide another server's name).
bool plain_tool_name(std::string_view name) {
    // With our server "a", the title "mcp__a__b__run" leaves "b__run" after the prefix, which
    // could be tool "run" of a server "a__b". Likewise "mcp__a___run" leaves "_run", which could
    // belong to a server "a_". Both are refused because the split is ambiguous.
    return !name.empty() && name.front() != '_' && name.find("__") == std::string_view::npos;
}

// The permission rule: our own tool server and a few tools of the agent's
// own are allowed once; everything else is refused once.
json::object permission_result(RpcAgent& agent, const json::value& params) {
    // Declared out here because `call` may point at it until the function returns.
    const json::value no_call;
    const json::value* call = json_member(params, "toolCall");
    if (!call) call = &no_call;
    std::string tool;
    // `_meta.toolName` wins over `name`, and this pick is used only for the three tool names
    // below. The check for our own server reads the call afresh.
    if (const auto* meta = json_member(*call, "_meta"); meta && json_text(*meta, "toolName"))
        tool = *json_text(*meta, "toolName");
    else if (const auto* name = json_text(*call, "name"))
        tool = *name;

    // These pass by name alone, without a look at the session; any other tool needs a registered
    // session that was given our server.
    bool allow = tool == "generate_image" || tool == "search_web" || tool == "web_search";
    if (!allow) {
        const json::value no_id;
        const auto* session_id = json_member(params, "sessionId");
        // The lookup's reference keeps the session alive through the checks even if it is
        // unregistered meanwhile. An unknown session, or an id that is not a text, leaves `allow`
        // false.
        auto session = rpc_turn_lookup(agent, session_id ? *session_id : no_id);
        if (session && session->server_name) {
            const std::string& ours = *session->server_name;
            const auto* name = json_text(*call, "name");
            // agy's own shape names every call and gives an MCP call's server
            // in its "args"; the standard shape has no "name".
            if (name) {
                // In a session whose server is "quorvane_3", "call_mcp_tool" with "ServerName"
                // "quorvane_3" is allowed; the same call with "quorvane_4" is refused.
                allow = *name == "call_mcp_tool" && rpc_server_name(*call, ours);
            } else if (auto own = rpc_own_tool(*call, ours)) {
                // Only this shape is noted on the session.
                allow = true;
                acp_own_call(*session, *call, std::move(*own));
            }
        }
    }
    // The choice goes by an option's `kind`, since `optionId` is the agent's own wording. If it
    // offers "allow_always" as "a" and "allow_once" as "b", an allowed call selects "b", so the
    // permission covers a single call.
    const std::string_view choice = allow ? "allow_once" : "reject_once";
    if (const auto* options = json_member(params, "options"); options && options->is_array()) {
        for (const auto& option : options->get_array()) {
            const auto* kind = json_text(option, "kind");
            if (!kind || *kind != choice) continue;
            const auto* option_id = json_member(option, "optionId");
            json::value chosen = option_id ? *option_id : json::value();
            return json::object{{"outcome", json::object{{"outcome", "selected"}, {"optionId", std::move(chosen)}}}};
        }
    }
    // Reached when no option has the wanted kind: even an allowed call then ends as cancelled
    // rather than taking a broader option.
    return json::object{{"outcome", json::object{{"outcome", "cancelled"}}}};
}

// The presence of "error" decides, whatever else the message holds; an error without a text
// message gets the general one. A message with neither "error" nor "result" counts as success with
// null.
void deliver(OneshotSender<RpcAnswer>& slot, const json::object& message) {
    if (const auto* error = message.if_contains("error")) {
        const auto* text = json_text(*error, "message");
        slot.send(std::unexpected(text ? std::string(*text) : std::string(kRpcErrorText)));
        return;
    }
    const auto* result = message.if_contains("result");
    slot.send(result ? *result : json::value());
}

}  // namespace

std::optional<fs::path> agent_home_folder() {
    for (const char* variable : {"USERPROFILE", "HOME"}) {
        const char* value = std::getenv(variable);
        // An unset, empty or relative value moves on to the next variable, as does a USERPROFILE
        // such as "C:\Users\x", so HOME still gets its turn.
        if (value && *value == '/') return fs::path(value);
    }
    return std::nullopt;
}

std::vector<std::string> rpc_agent_arguments(RpcEngine engine, bool key_folder) {
    // The folder name here matches the one in gemini_settings_file; changed in one place only, agy
    // would no longer find the deny rules written there. `key_folder` plays no part for this
    // engine.
    if (engine != RpcEngine::Codex) return {"acp", "--app-data-dir", "quorvane-cli"};
    std::vector<std::string> args{"app-server", "-c", "agents.enabled=false"};
    // Each feature takes its own pair of arguments, such as "-c" and "features.apps=false".
    for (auto feature : kCodexFeaturesOff) {
        args.emplace_back("-c");
        args.push_back("features." + std::string(feature) + "=false");
    }
    if (key_folder) {
        args.emplace_back("-c");
        // The escaped quotes are part of the argument and make the value a TOML string.
        args.emplace_back("cli_auth_credentials_store=\"ephemeral\"");
    }
    return args;
}

std::expected<fs::path, std::string> gemini_settings_file() {
    auto home = agent_home_folder();
    if (!home) return std::unexpected(std::string(kHomeFolderUnknownText));
    return *home / ".gemini" / "quorvane-cli" / "settings.json";
}

// Holds nothing but the deny list. The file is written whole on each Gemini start, so other
// settings put there by hand do not last.
std::string gemini_settings_text() {
    json::array deny;
    for (auto rule : kGeminiDenied) deny.emplace_back(rule);
    return write_json(json::object{{"permissions", json::object{{"deny", std::move(deny)}}}});
}

// Whatever can fail before the launch (program, settings, folders) is settled first, so those
// early returns leave no child behind. The agent record has to exist before the child because the
// child's callbacks refer to it.
std::expected<RpcAgentRef, std::string> spawn_rpc_agent(RpcEngine engine, std::shared_ptr<FilesState> files,
                                                        const std::optional<fs::path>& key_folder) {
    auto program = find_agent_cli(rpc_engine_text(engine));
    if (!program) return std::unexpected(agent_missing_text(rpc_engine_text(engine)));
    auto args = rpc_agent_arguments(engine, key_folder.has_value());

    if (engine == RpcEngine::Gemini) {
        // agy reads its safety settings only from the home folder; written
        // anywhere else they would not hold, so it must not start at all.
        auto file = gemini_settings_file();
        std::expected<void, std::string> written;
        if (file) written = write_file_atomically(*file, gemini_settings_text());
        else written = std::unexpected(file.error());
        if (!written)
            return std::unexpected("Gemini's safety settings could not be saved, so it was not started: " +
                                   written.error());
    }

    auto agent = std::make_shared<RpcAgent>(engine, files);
    // Weak, because the agent holds the child's guard: callbacks with a shared reference could
    // keep the agent alive in a circle, and the last holder's release would no longer end the
    // child.
    std::weak_ptr<RpcAgent> for_lines = agent;
    std::weak_ptr<RpcAgent> for_end = agent;

    EnvVars extra;
    if (key_folder) {
        std::error_code ec;
        // A folder that already exists is not an error, so a key folder can be used again by a
        // later child.
        fs::create_directories(*key_folder, ec);
        if (ec) return std::unexpected("ChatGPT's key folder could not be made: " + ec.message());
        // It holds what Codex keeps for the key; nobody else may look.
        ::chmod(key_folder->c_str(), 0700);
        extra.emplace_back("CODEX_HOME", key_folder->string());
    }

    auto folder = chat_work_folder();
    if (!folder) return std::unexpected(folder.error());

    auto child = start_line_child(files->runtime,
                                  LineChildOptions{
                                      .program = *program,
                                      .arguments = std::move(args),
                                      .folder = *folder,
                                      .extra_env = std::move(extra),
                                      .on_line = [for_lines](json::value line) { rpc_read_line(for_lines, std::move(line)); },
                                      .on_text = [for_lines](std::string_view text) { return rpc_read_text(for_lines, text); },
                                      .on_end = [for_end](std::string closing) { rpc_read_end(for_end, closing); },
                                  });
    if (!child) return std::unexpected(child.error());
    // Until this runs io() is null and usable() is false; the agent is handed out only afterwards.
    agent->set_io(std::move(*child));
    return agent;
}

void stop_rpc_agent(RpcAgent& agent) {
    // Once a child has ended, the system may give its process group number to others, so a child
    // that is gone must not be signalled.
    if (auto io = agent.io(); io && !io->gone()) kill_child_group(*io);
}

void jsonrpc_line(RpcAgent& agent, json::object message) {
    if (message.contains("jsonrpc")) {
        // Rebuilt rather than erased, which would move the last member forward.
        json::object kept;
        for (auto& member : message)
            if (member.key() != "jsonrpc") kept.emplace(member.key(), std::move(member.value()));
        message = std::move(kept);
    }
    // With any earlier "jsonrpc" taken out above, this insertion lands at the end; otherwise it
    // would overwrite the value in its old place. {"id":4,"method":"m"} becomes
    // {"id":4,"method":"m","jsonrpc":"2.0"} for Gemini and stays as it is for Codex.
    if (agent.engine == RpcEngine::Gemini) message["jsonrpc"] = "2.0";
    auto io = agent.io();
    if (!io) return;
    // An agent that takes no more lines has ended, and its reader ends what waits on it.
    (void)io->send_line(write_json(message));
}

// The arguments are taken by value because the coroutine outlives the call that made it; its
// `agent` reference also keeps the child alive while the answer is awaited. The slot must be
// registered before the line is sent, or a quick answer would find nobody waiting.
asio::awaitable<RpcAnswer> rpc_request(RpcAgentRef agent, std::string method, json::value params) {
    // One atomic step, so requests made at the same time get different ids.
    const std::uint64_t id = ++agent->next_id;
    auto [sender, receiver] = make_oneshot<RpcAnswer>();
    {
        // Declared before the guard and so destroyed after it: whatever dropping the sender sets
        // off runs without `pending_lock`. `dropped` below follows the same order.
        std::optional<OneshotSender<RpcAnswer>> older;
        std::lock_guard guard(agent->pending_lock);
        if (auto found = agent->pending.find(id); found != agent->pending.end()) {
            older.emplace(std::move(found->second));
            agent->pending.erase(found);
        }
        agent->pending.emplace(id, std::move(sender));
    }
    // A request given up while it waits leaves no slot behind.
    auto forget = [agent, id] {
        std::optional<OneshotSender<RpcAnswer>> dropped;
        std::lock_guard guard(agent->pending_lock);
        if (auto found = agent->pending.find(id); found != agent->pending.end()) {
            dropped.emplace(std::move(found->second));
            agent->pending.erase(found);
        }
    };
    // Covers the early return below and a coroutine destroyed while it waits. After a normal
    // answer the reader has already removed the slot, and this finds nothing to do.
    ScopeGuard forget_slot(forget);
    // Only now look at the connection: an end that came before the slot was
    // registered has set `gone`, one that comes after it completes the slot.
    if (!agent->usable()) co_return std::unexpected(std::string(kRpcClosedText));
    jsonrpc_line(*agent, json::object{{"id", id}, {"method", method}, {"params", std::move(params)}});
    auto answer = co_await receiver.receive();
    // An empty `answer` means that the sender went away without sending; the caller sees the same
    // text as for a closed child.
    if (!answer) co_return std::unexpected(std::string(kRpcClosedText));
    co_return std::move(*answer);
}

asio::awaitable<RpcOutcome> rpc_initialize(RpcAgentRef agent) {
    if (agent->ready.load()) co_return RpcOutcome();
    auto locking = agent->handshake.lock();
    auto held = co_await std::move(locking);
    // Two callers may both pass the first check. The one that gets the mutex does the handshake;
    // the other resumes here, sees `ready` and sends nothing. After a failure `ready` is still
    // false, so the waiting caller makes its own attempt.
    if (agent->ready.load()) co_return RpcOutcome();
    json::value params;
    if (agent->engine == RpcEngine::Codex) {
        params = json::object{
            {"clientInfo", json::object{{"name", "quorvane"}, {"title", "Quorvane"}, {"version", kClientVersion}}},
            {"capabilities", json::object{{"experimentalApi", true}}}};
    } else {
        // Offers the agent neither file access nor a terminal. Should it ask for them all the
        // same, rpc_agent_request_answer has no case for them and replies with an error.
        params = json::object{
            {"protocolVersion", 1},
            {"clientCapabilities",
             json::object{{"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
            {"clientInfo", json::object{{"name", "quorvane"}, {"version", kClientVersion}}}};
    }
    auto asking = rpc_request(agent, "initialize", std::move(params));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // A notification, so it has no id and no answer to wait for. It goes out before `ready` is
    // set, so that no caller relying on `ready` can get a request in ahead of it.
    if (agent->engine == RpcEngine::Codex) jsonrpc_line(*agent, json::object{{"method", "initialized"}});
    agent->ready.store(true);
    co_return RpcOutcome();
}

json::object rpc_reply(json::value id, json::value result) {
    return json::object{{"id", std::move(id)}, {"result", std::move(result)}};
}

// Refusing a known method is an ordinary result in that method's own form; only an unknown method
// gets an error. The method name alone decides, whichever engine is running.
json::object rpc_agent_request_answer(RpcAgent& agent, const json::value& id, std::string_view method,
                                      const json::value& params) {
    if (method == "session/request_permission") return rpc_reply(id, permission_result(agent, params));
    if (method == "mcpServer/elicitation/request")
        return rpc_reply(id, json::object{{"action", "decline"}, {"content", nullptr}});
    if (method == "item/fileChange/requestApproval" || method == "item/commandExecution/requestApproval")
        return rpc_reply(id, json::object{{"decision", "decline"}});
    return not_available(id);
}

// The lock covers just the search. The returned reference stays valid after the session has been
// unregistered, for instance by rpc_read_end.
RpcSessionRef rpc_turn_lookup(RpcAgent& agent, const json::value& id) {
    if (!id.is_string()) return nullptr;
    std::lock_guard guard(agent.sessions_lock);
    auto found = agent.sessions.find(std::string_view(id.get_string()));
    return found == agent.sessions.end() ? nullptr : found->second;
}

void finish_rpc_turn(RpcSession& session, RpcTurnOutcome end) {
    // Both are carried out of the locked block, so that destroying the sink and waking the turn's
    // waiter happen without `turn_lock`.
    std::optional<OneshotSender<RpcTurnOutcome>> outcome;
    NewsSink dropped;
    {
        std::lock_guard guard(session.turn_lock);
        if (!session.turn) return;
        dropped = std::move(session.turn->sink);
        // Cleared by hand because a moved-from sink need not be empty, and emptiness is what says
        // that the turn takes no more news.
        session.turn->sink = nullptr;
        // A plain move would leave the optional engaged. Emptied this way, the first end wins: a
        // turn that finished normally sends nothing more when the child closes later.
        outcome = std::exchange(session.turn->outcome, std::nullopt);
    }
    if (outcome) outcome->send(std::move(end));
}

bool rpc_quiet_tool(std::string_view name) {
    return std::find(std::begin(kQuietTools), std::end(kQuietTools), name) != std::end(kQuietTools);
}

// Tries the server named in "_meta" first, then Claude's combined name. For server "quorvane_2",
// an "mcp" object with "server_name" "quorvane_2" and "tool_name" "read" gives "read", and so does
// the title "mcp__quorvane_2__read". The title "mcp__quorvane_21__read" gives none, because the
// prefix includes the closing "__".
std::optional<std::string> rpc_own_tool(const json::value& call, std::string_view server) {
    const auto* meta = json_member(call, "_meta");
    const bool meta_object = meta && meta->is_object();
    // Gemini's command line names the server (and the tool) in "_meta"."<agent>"."mcp".
    auto from_meta = [&](const json::value& mcp) -> std::optional<std::string> {
        for (std::string_view key : {"server_name", "serverName"}) {
            const auto* named = json_text(mcp, key);
            if (!named) continue;
            // The first key that holds a text settles this object: if "server_name" is another
            // server, "serverName" is not consulted.
            if (*named != server) return std::nullopt;
            for (std::string_view tool : {"tool_name", "toolName"})
                if (const auto* text = json_text(mcp, tool); text && !text->empty()) return std::string(*text);
            // The server is ours but its tool is missing or empty; the call still counts as our
            // own.
            return std::string(kOwnToolFallbackName);
        }
        return std::nullopt;
    };
    if (meta_object) {
        if (const auto* mcp = json_member(*meta, "mcp"))
            if (auto found = from_meta(*mcp)) return found;
        // The key above "mcp" is the agent's own name and is not checked; any member one level
        // down may carry it. Finding nothing here is not final, as the combined names are tried
        // next.
        for (const auto& member : meta->get_object())
            if (const auto* mcp = json_member(member.value(), "mcp"))
                if (auto found = from_meta(*mcp)) return found;
    }

    // Claude Code's adapter gives Claude's own name for the tool, of kind "other".
    const auto* kind = json_member(call, "kind");
    // A missing or null kind passes, like "other". A call of kind "execute" is refused here even
    // if its title has our prefix; the "_meta" route above does not look at the kind.
    if (kind && !kind->is_null() && !(kind->is_string() && kind->get_string() == "other")) return std::nullopt;
    const std::string prefix = "mcp__" + std::string(server) + "__";
    auto claude_name = [&](const json::string* text) -> std::optional<std::string> {
        if (!text || !std::string_view(*text).starts_with(prefix)) return std::nullopt;
        const std::string_view tool = std::string_view(*text).substr(prefix.size());
        if (!plain_tool_name(tool)) return std::nullopt;
        return std::string(tool);
    };
    if (auto found = claude_name(json_text(call, "title"))) return found;
    // After the title, the same strict test is put to `_meta.toolName` and then to "toolName" one
    // level down.
    if (meta_object) {
        if (auto found = claude_name(json_text(*meta, "toolName"))) return found;
        for (const auto& member : meta->get_object())
            if (auto found = claude_name(json_text(member.value(), "toolName"))) return found;
    }
    return std::nullopt;
}

bool rpc_server_name(const json::value& tool_call, std::string_view name) {
    const auto* args = json_member(tool_call, "args");
    // Missing "args" or a "ServerName" that is not a text gives false, which the permission rule
    // turns into a refusal.
    const auto* server = args ? json_text(*args, "ServerName") : nullptr;
    return server && *server == name;
}

void rpc_read_line(const std::weak_ptr<RpcAgent>& weak, json::value line) {
    auto agent = weak.lock();
    if (!agent || !line.is_object()) return;
    const auto& message = line.get_object();
    const auto* id = message.if_contains("id");
    const bool has_id = id && !id->is_null();
    const auto* method = message.if_contains("method");
    const bool has_method = method && method->is_string();

    // Must come before the test for an id alone. The agent numbers its requests itself, so its
    // request 3 may arrive while our request 3 is waiting; without the method test it would be
    // taken for our answer.
    if (has_id && has_method) {
        const auto* params = message.if_contains("params");
        jsonrpc_line(*agent, rpc_agent_request_answer(*agent, *id, method->get_string(), params ? *params : json::value()));
        return;
    }
    if (has_id) {
        // Our ids are unsigned numbers, so an answer with any other id cannot belong to a waiting
        // request.
        auto number = json_unsigned(id);
        if (!number) return;
        // The sender is moved out under the lock and completed after it, because the woken request
        // takes `pending_lock` again in its own cleanup. An id that is no longer waiting, such as
        // that of an abandoned request, is ignored.
        std::optional<OneshotSender<RpcAnswer>> slot;
        {
            std::lock_guard guard(agent->pending_lock);
            if (auto found = agent->pending.find(*number); found != agent->pending.end()) {
                slot.emplace(std::move(found->second));
                agent->pending.erase(found);
            }
        }
        if (slot) deliver(*slot, message);
        return;
    }
    if (!has_method) return;
    const auto* params = message.if_contains("params");
    const json::value none;
    // codex_event is told the method; acp_update gets only the params, so an ACP notification
    // arrives there whatever its method was.
    if (agent->engine == RpcEngine::Codex)
        codex_event(*agent, method->get_string(), params ? *params : none);
    else
        acp_update(*agent, params ? *params : none);
}

bool rpc_read_text(const std::weak_ptr<RpcAgent>& weak, std::string_view text) {
    auto agent = weak.lock();
    // With no agent left, the line is reported as taken, which spares a pointless parse.
    if (!agent) return true;
    // A Gemini line gives false here and goes on to be parsed.
    return agent->engine == RpcEngine::Codex && codex_delta_line(*agent, text);
}

void rpc_read_end(const std::weak_ptr<RpcAgent>& weak, const std::string& closing) {
    auto agent = weak.lock();
    if (!agent) return;
    std::map<std::uint64_t, OneshotSender<RpcAnswer>> waiting;
    {
        std::lock_guard guard(agent->pending_lock);
        // Swapping empties the map in one step, so each sender is completed once and outside the
        // lock.
        waiting.swap(agent->pending);
    }
    for (auto& [id, slot] : waiting) slot.send(std::unexpected(closing));
    std::map<std::string, RpcSessionRef, std::less<>> sessions;
    {
        std::lock_guard guard(agent->sessions_lock);
        // Later lookups by id find nothing, while anyone who still holds a session keeps it.
        // `sessions_lock` is released before finish_rpc_turn takes each `turn_lock`; sessions
        // without a turn are passed over there.
        sessions.swap(agent->sessions);
    }
    for (auto& [id, session] : sessions) finish_rpc_turn(*session, std::unexpected(closing));
}

void rpc_watch_load(RpcAgent& agent, std::string session_id) {
    std::lock_guard guard(agent.loads_lock);
    // Naming the entry is enough to register it: operator[] creates an empty list, and leaves
    // pieces already gathered if the id is registered twice.
    agent.loads[std::move(session_id)];
}

// Taking the pieces also ends the registration, so a second call returns an empty list. Empty can
// therefore mean that nothing was replayed or that the id was not registered.
std::vector<LoadedPiece> rpc_take_load(RpcAgent& agent, std::string_view session_id) {
    std::lock_guard guard(agent.loads_lock);
    auto found = agent.loads.find(session_id);
    if (found == agent.loads.end()) return {};
    auto pieces = std::move(found->second);
    agent.loads.erase(found);
    return pieces;
}

}  // namespace qv
