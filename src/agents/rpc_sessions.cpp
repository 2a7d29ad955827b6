/*
 * Picks the agent process that answers a pane and finds or opens the session its turns run in. A
 * chat start first settles the agent, then gathers what shapes the session, and only then looks in
 * the table of pane entries, which is keyed by pane and engine name. An entry that no longer fits
 * is replaced, and opening goes through its async mutex, so callers that meet on one entry share
 * one opening. A session comes either from the agent's parked spare or from a new Codex thread or
 * ACP session. The tables are shared between coroutines, each behind its own mutex, and none of
 * those plain mutexes is held across a co_await.
 */
#include "agents/rpc_sessions.h"

#include "agents/engine_state.h"
#include "core/api_errors.h"
#include "platform/temp_folder.h"
#include "tools/catalogue.h"
#include "tools/note_tool.h"
#include "tools/prompts.h"
#include "tools/sessions.h"
#include "util/json_member.h"
#include "util/uuid.h"

#include <algorithm>

namespace qv {

namespace fs = std::filesystem;

namespace {

// What shapes a pane's session, gathered before the table is looked at.
struct SessionShape {
    // Filled only for a request with a folder, so panes without one compare equal on an empty
    // list.
    std::vector<std::string> commands;
    std::string rules_text;
    bool screen = false;
};

// Without an installed rules function the text is empty, which compares equal to rules that are
// empty. Both callers run it through run_blocking, so a new caller in a coroutine should do the
// same.
std::string saved_rules(const FilesState& files, const std::optional<std::string>& folder) {
    auto rules = files.saved_rules_prompt.get();
    return rules ? (*rules)(folder) : std::string();
}

// Two missing folders match and a missing one never matches a present one. Two present ones go
// through same_path_parts instead of a plain string comparison.
bool same_folder(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return same_path_parts(*a, *b);
}

// Any difference leads to a new entry, because the shape of a PaneSession is const. The agent is
// compared only with a key, where key_agent_for may have started another process. A resumed thread
// without a key comes with a newly spawned agent on each request, which could never equal the
// stored one.
bool entry_fits(const PaneSession& entry, const RpcChatRequest& request, const SessionShape& shape,
                const RpcAgentRef& key_agent) {
    return same_folder(entry.folder, request.folder) && entry.commands == shape.commands &&
           entry.rules_text == shape.rules_text && entry.screen == shape.screen &&
           entry.resume_thread == request.resume_thread && (!request.key || entry.agent == key_agent);
}

void drop_pane_sessions_named(EngineState& engines, std::string_view name) {
    // Declared before the guard, so it is destroyed after the mutex is released. The last
    // references to sessions and agents may go here, and their destructors then do not run under
    // the table's lock.
    std::vector<PaneSessionRef> dropped;
    std::lock_guard guard(engines.pane_sessions_lock);
    std::erase_if(engines.pane_sessions, [&](auto& entry) {
        // The table's key is the pair of pane and engine name, so this matches one engine's
        // entries across all panes.
        if (entry.first.second != name) return false;
        dropped.push_back(std::move(entry.second));
        return true;
    });
}

// The Codex process of the user's key, started and logged in when the slot
// holds none for this key. The slot's mutex is held throughout, so two
// panes on the key never start two processes.
asio::awaitable<std::expected<RpcAgentRef, std::string>> key_agent_for(std::shared_ptr<EngineState> engines,
                                                                      std::string key) {
    auto locking = engines->key_agent_lock.lock();
    auto held = co_await std::move(locking);
    if (engines->key_agent && engines->key_agent->first == key && engines->key_agent->second->usable())
        co_return engines->key_agent->second;
    // Reached when the slot holds another key or a process that is no longer usable. The panes'
    // entries hold references to that agent, so they go together with it.
    if (engines->key_agent) {
        stop_rpc_agent(*engines->key_agent->second);
        drop_pane_sessions_named(*engines, kKeyEngine);
    }
    auto started = spawn_rpc_agent(RpcEngine::Codex, engines->files, engines->store->folder() / "codex-key");
    if (!started) co_return std::unexpected(std::move(started.error()));
    RpcAgentRef agent = std::move(*started);
    auto handshake = rpc_initialize(agent);
    if (auto ready = co_await std::move(handshake); !ready) {
        // The agent is not in the slot yet, so a failure has to stop it here, and again after a
        // failed login below.
        stop_rpc_agent(*agent);
        co_return std::unexpected(std::move(ready.error()));
    }
    json::object login{{"type", "apiKey"}, {"apiKey", key}};
    auto logging_in = rpc_request(agent, "account/login/start", std::move(login));
    auto logged_in = co_await std::move(logging_in);
    if (!logged_in) {
        stop_rpc_agent(*agent);
        // An error that api_error_text recognises is shown in its words; anything else becomes the
        // fixed login text, so the raw answer does not reach the user.
        auto known = api_error_text("codex", logged_in.error());
        co_return std::unexpected(known ? std::move(*known) : std::string(kKeyLoginText));
    }
    // Filled only after the login succeeded, so a caller that finds its key in the slot can use
    // the agent without logging in.
    engines->key_agent.emplace(std::move(key), agent);
    co_return agent;
}

// The agent that serves the request: the key's, a dedicated one for a
// resumed thread, or the shared one.
asio::awaitable<std::expected<RpcAgentRef, std::string>> choose_agent(std::shared_ptr<EngineState> engines,
                                                                     const RpcChatRequest& request) {
    // The key is tested first, so a request with both a key and a thread to resume runs on the
    // key's agent. The request is taken by reference and has to outlive this coroutine;
    // start_rpc_chat keeps it in its own frame while it waits.
    if (request.key) {
        auto choosing = key_agent_for(engines, *request.key);
        co_return co_await std::move(choosing);
    }
    // Neither this agent nor the shared one has had its handshake awaited here; rpc_open_session
    // does that before it opens anything.
    if (request.resume_thread) co_return spawn_rpc_agent(request.engine, engines->files);
    co_return get_codex_server(*engines, request.engine);
}

// The tool URL of a new entry: the folder's, the neutral folder's with the
// screen switch on, else none.
std::expected<std::optional<std::string>, std::string> entry_tool_url(FilesState& files, const RpcChatRequest& request,
                                                                       bool screen) {
    if (request.folder) return tool_url_for_pane(files, request.pane, *request.folder, rpc_engine_text(request.engine));
    // No URL is a normal result here. rpc_open_session then makes an endpoint under a spare pane
    // id, and start_rpc_chat gives it to the real pane afterwards.
    if (!screen) return std::optional<std::string>();
    auto neutral = chat_work_folder();
    if (!neutral) return std::unexpected(neutral.error());
    return neutral_tool_url(files, request.pane, neutral->string(), rpc_engine_text(request.engine));
}

// Opens the entry's session once, however many callers arrive. If A is opening while B waits on
// the mutex, B finds A's session at the second check and returns it. A failed opening stores
// nothing, so the next caller in line tries again with its own notes.
asio::awaitable<std::expected<RpcSessionRef, std::string>> fill_entry(PaneSessionRef entry, std::string notes) {
    if (auto opened = entry->opened()) co_return opened;
    auto locking = entry->opening.lock();
    auto held = co_await std::move(locking);
    if (auto opened = entry->opened()) co_return opened;
    RpcOpenRequest open{.folder = entry->folder,
                        .tool_url = entry->tool_url,
                        .commands = entry->commands,
                        .resume_thread = entry->resume_thread,
                        .extra_prompt = std::move(notes),
                        .screen = entry->screen};
    auto opening = rpc_open_session(entry->agent, std::move(open));
    auto session = co_await std::move(opening);
    if (!session) co_return std::unexpected(std::move(session.error()));
    entry->set_opened(*session);
    co_return *session;
}

// Sets no door, unlike the ACP prompt, because the tool server has a fixed name in
// codex_thread_config. The extra prompt is appended with no separator, so it must bring its own.
std::string codex_prompt(const RpcAgent& agent, const RpcOpenRequest& request) {
    RpcPromptInput input{.engine = agent.engine,
                         .folder = request.folder,
                         .command_names = request.commands,
                         .screen = request.screen};
    return rpc_agent_system_prompt(*agent.files, std::move(input)) + request.extra_prompt;
}

asio::awaitable<std::expected<RpcSessionRef, std::string>> open_codex_thread(RpcAgentRef agent,
                                                                            const RpcOpenRequest& request,
                                                                            std::string rules_text,
                                                                            std::optional<std::string> spare_url,
                                                                            const fs::path& neutral) {
    const std::string prompt = codex_prompt(*agent, request);
    // The user's configured servers have to be known by name before the thread opens, since
    // codex_thread_config switches them off one by one.
    auto reading = rpc_request(agent, "config/read", json::object{{"includeLayers", false}});
    auto config_read = co_await std::move(reading);
    if (!config_read) co_return std::unexpected(std::move(config_read.error()));
    json::object config = codex_thread_config(*config_read, request.tool_url.value_or(""));
    json::object params;
    std::string method;
    // A resumed thread is named by its id and its earlier turns are left out of the answer. A new
    // one is ephemeral and starts in the neutral folder, not in the pane's folder, which is passed
    // only to the prompt and the tool URL.
    if (request.resume_thread) {
        method = "thread/resume";
        params = json::object{{"threadId", *request.resume_thread}, {"excludeTurns", true}};
    } else {
        method = "thread/start";
        params = json::object{{"cwd", neutral.string()}, {"ephemeral", true}};
    }
    // These four are sent with both methods, so a resumed thread gets the present prompt, tool URL
    // and sandbox and does not depend on those it was first opened with.
    params["sandbox"] = "read-only";
    params["approvalPolicy"] = "never";
    params["developerInstructions"] = prompt;
    params["config"] = std::move(config);
    auto opening = rpc_request(agent, method, std::move(params));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const auto* id = json_member(*opened, {"thread", "id"});
    if (!id || !id->is_string()) co_return std::unexpected(std::string(kNoChatOpenedText));
    // The prompt already went out as developerInstructions, so the session gets no pending prompt,
    // and a server name and model list are left empty too.
    co_return std::make_shared<RpcSession>(std::string(id->get_string()), std::move(rules_text), std::nullopt,
                                           std::move(spare_url), nullptr, std::nullopt);
}

asio::awaitable<std::expected<RpcSessionRef, std::string>> open_acp_session(RpcAgentRef agent,
                                                                           const RpcOpenRequest& request,
                                                                           std::string rules_text,
                                                                           std::optional<std::string> spare_url,
                                                                           const fs::path& neutral) {
    // The counter gives each session on this agent its own server name: from 4 it goes to 5 and
    // the name is "quorvane_5". The same name goes into the prompt as the door and is kept in the
    // session, because start_rpc_chat needs it to build the prompt again.
    const std::string server_name = "quorvane_" + std::to_string(++agent->next_server);
    json::object server{{"type", "http"},
                        {"name", server_name},
                        {"url", request.tool_url.value_or("")},
                        {"headers", json::array()}};
    json::object params{{"cwd", neutral.string()}, {"mcpServers", json::array{std::move(server)}}};
    auto opening = rpc_request(agent, "session/new", std::move(params));
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const auto* id = json_text(*opened, "sessionId");
    if (!id) co_return std::unexpected(std::string(kNoChatOpenedText));
    // Kept as the agent sent it, or null when missing; acp_model_id later searches it for ids that
    // include a level.
    const auto* models = json_member(*opened, {"models", "availableModels"});
    RpcPromptInput input{.engine = agent->engine,
                         .folder = request.folder,
                         .command_names = request.commands,
                         .door = server_name,
                         .screen = request.screen};
    // The session/new request carries no instructions, so the prompt is stored as pending and
    // acp_prompt_items puts it before the text of the first turn.
    std::string prompt = rpc_agent_system_prompt(*agent->files, std::move(input)) + request.extra_prompt;
    co_return std::make_shared<RpcSession>(std::string(*id), std::move(rules_text), server_name, std::move(spare_url),
                                           models ? *models : json::value(), std::move(prompt), acp_offer(*opened));
}

}  // namespace

// A UUID is 36 characters long with 4 dashes, which leaves 32 without them. A new id for each call
// keeps the endpoints of different spare sessions apart.
std::string spare_pane_id() {
    std::string uuid = new_uuid();
    std::erase(uuid, '-');
    return "spare-" + uuid;
}

// Options without a text id are skipped, and a missing list gives an empty offer, for which
// acp_settings sends nothing. An answer with the options {"id": "model"} and {"name": "x"} and no
// models object gives the one id "model" and false.
AcpOffer acp_offer(const json::value& answer) {
    AcpOffer offer;
    if (const auto* options = json_member(answer, "configOptions"); options && options->is_array())
        for (const auto& option : options->get_array())
            if (const auto* id = json_text(option, "id")) offer.config_ids.emplace_back(*id);
    const auto* models = json_member(answer, "models");
    offer.models = models && models->is_object();
    return offer;
}

// Uses dotted keys, each of which overrides one setting: a user's server "docs" becomes
// "mcp_servers.docs.enabled" set to false. When the configuration lists no servers, only our own
// entry is written.
json::object codex_thread_config(const json::value& config_read, std::string_view tool_url) {
    json::object config;
    if (const auto* servers = json_member(config_read, {"config", "mcp_servers"}); servers && servers->is_object())
        for (const auto& server : servers->get_object())
            config["mcp_servers." + std::string(server.key()) + ".enabled"] = false;
    // The timeout of 86,400 seconds is a full day, which leaves room for tool calls that take very
    // long.
    config["mcp_servers.quorvane"] = json::object{
        {"url", tool_url}, {"tool_timeout_sec", kToolTimeoutSeconds}, {"default_tools_approval_mode", "approve"}};
    return config;
}

// The lock is held over the start as well, so two callers cannot both start an agent for one
// engine. Dropping the pane sessions takes pane_sessions_lock inside agents_lock; code that took
// them the other way round could deadlock.
std::expected<RpcAgentRef, std::string> get_codex_server(EngineState& engines, RpcEngine engine) {
    std::lock_guard guard(engines.agents_lock);
    if (auto found = engines.agents.find(engine); found != engines.agents.end() && found->second->usable())
        return found->second;
    // Done before the start, so the entries of the ended agent are gone even when no new one can
    // be started.
    drop_pane_sessions_named(engines, rpc_engine_text(engine));
    auto started = spawn_rpc_agent(engine, engines.files);
    if (!started) return std::unexpected(std::move(started.error()));
    RpcAgentRef replaced;
    if (auto found = engines.agents.find(engine); found != engines.agents.end()) replaced = std::move(found->second);
    engines.agents[engine] = *started;
    return *started;
}

asio::awaitable<std::expected<RpcAgentRef, std::string>> codex_server_ready(std::shared_ptr<EngineState> engines,
                                                                           RpcEngine engine) {
    auto agent = get_codex_server(*engines, engine);
    if (!agent) co_return agent;
    auto handshake = rpc_initialize(*agent);
    // A failed handshake is only reported and the agent stays in the table; its usable() decides
    // whether the next call starts another.
    if (auto ready = co_await std::move(handshake); !ready) co_return std::unexpected(std::move(ready.error()));
    co_return agent;
}

asio::awaitable<std::expected<RpcSessionRef, std::string>> rpc_open_session(RpcAgentRef agent,
                                                                           RpcOpenRequest request) {
    FilesState& files = *agent->files;
    std::string rules_text = co_await files.runtime.run_blocking([&] { return saved_rules(files, request.folder); });

    // The spare was opened without folder, screen, resumed thread or notes, so it can stand in
    // only for a request that has none of them.
    if (!request.folder && !request.screen && !request.resume_thread && request.extra_prompt.empty()) {
        RpcSessionRef parked;
        {
            std::lock_guard guard(agent->spare_lock);
            // Taken out under the lock, so two requests cannot adopt the same session. A spare
            // whose rules text differs is not put back: it is let go and a new session is opened
            // below.
            parked = std::exchange(agent->spare, nullptr);
        }
        if (parked && parked->rules_text == rules_text) co_return parked;
    }

    // The same agent comes through here for each session it opens, and key_agent_for and
    // codex_server_ready also call this, so rpc_initialize has to bear repeated calls.
    auto handshake = rpc_initialize(agent);
    if (auto ready = co_await std::move(handshake); !ready) co_return std::unexpected(std::move(ready.error()));

    auto neutral = chat_work_folder();
    if (!neutral) co_return std::unexpected(neutral.error());
    std::optional<std::string> spare_url;
    // The URL is used for this opening and also kept in the session as spare_url, which tells
    // start_rpc_chat that the endpoint still has to be given to a pane. A request with its own URL
    // leaves it empty.
    if (!request.tool_url) {
        spare_url = neutral_tool_url(files, spare_pane_id(), neutral->string(), rpc_engine_text(agent->engine));
        request.tool_url = spare_url;
    }

    std::expected<RpcSessionRef, std::string> session;
    if (agent->engine == RpcEngine::Codex) {
        auto opening = open_codex_thread(agent, request, std::move(rules_text), std::move(spare_url), *neutral);
        session = co_await std::move(opening);
    } else {
        auto opening = open_acp_session(agent, request, std::move(rules_text), std::move(spare_url), *neutral);
        session = co_await std::move(opening);
    }
    if (!session) co_return session;
    // Outlives the guard's block, so a session already listed under this id, possible when a
    // thread is resumed again on one agent, is released after the lock.
    RpcSessionRef replaced;
    {
        std::lock_guard guard(agent->sessions_lock);
        auto& slot = agent->sessions[(*session)->id];
        replaced = std::exchange(slot, *session);
    }
    co_return session;
}

asio::awaitable<std::expected<RpcChat, std::string>> start_rpc_chat(std::shared_ptr<EngineState> engines,
                                                                    RpcChatRequest request) {
    FilesState& files = *engines->files;
    // The agent has to come before the table lookup: starting a new shared or key agent drops the
    // entries of its name, and a lookup made earlier could return one tied to the ended process.
    auto choosing = choose_agent(engines, request);
    auto chosen = co_await std::move(choosing);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    RpcAgentRef agent = std::move(*chosen);

    SessionShape shape = co_await files.runtime.run_blocking([&] {
        SessionShape gathered;
        if (request.folder) gathered.commands = folder_commands(files, *request.folder);
        gathered.rules_text = saved_rules(files, request.folder);
        gathered.screen = pane_screen_on(files, request.pane);
        return gathered;
    });

    // Sessions on the key are filed under "codex-key", apart from "codex", so a pane that switches
    // between the two does not replace one entry with the other.
    const std::string name(request.key ? kKeyEngine : rpc_engine_text(request.engine));
    PaneSessionRef entry;
    {
        std::lock_guard guard(engines->pane_sessions_lock);
        auto found = engines->pane_sessions.find({request.pane, name});
        if (found != engines->pane_sessions.end() && entry_fits(*found->second, request, shape, agent))
            entry = found->second;
    }
    if (!entry) {
        auto tool_url = entry_tool_url(files, request, shape.screen);
        if (!tool_url) co_return std::unexpected(std::move(tool_url.error()));
        entry = std::make_shared<PaneSession>(shape.commands, shape.rules_text, request.folder, std::move(*tool_url),
                                              request.resume_thread, agent, shape.screen);
        // A fresh session has the notes in its instructions, so it gets no change note for them.
        project_notes_seen(files, request.pane, request.project_prompt);
        // Declared before the guard, so the old entry, perhaps with the last reference to its
        // session, is destroyed after the lock is released.
        PaneSessionRef replaced;
        std::lock_guard guard(engines->pane_sessions_lock);
        auto& slot = engines->pane_sessions[{request.pane, name}];
        replaced = std::exchange(slot, entry);
    }

    // Also runs for a reused entry: it returns at once when the session is open, and waits or
    // tries again when it is not.
    auto filling = fill_entry(entry, request.project_prompt);
    auto session = co_await std::move(filling);
    if (!session) co_return std::unexpected(std::move(session.error()));

    // The endpoint was made under a spare id, so it is tied to this pane before a turn can call a
    // tool. The prompt is built again with the project prompt of this request.
    if ((*session)->spare_url) {
        give_tool_session_to_pane(files, *(*session)->spare_url, request.pane);
        RpcPromptInput input{.engine = entry->agent->engine, .door = (*session)->server_name};
        std::string prompt = rpc_agent_system_prompt(files, std::move(input)) + request.project_prompt;
        std::lock_guard guard((*session)->prompt_lock);
        // Replaced only while still owed. Once the first turn has taken it, or on Codex, where
        // there is none, setting it would send the system prompt again as chat text.
        if ((*session)->pending_prompt) (*session)->pending_prompt = std::move(prompt);
    }
    co_return RpcChat{entry->agent, *session};
}

// Null can mean no entry or an entry whose opening has not finished. The copied reference keeps
// the entry alive if another caller replaces it once the table's lock is released.
RpcSessionRef pane_rpc_session(EngineState& engines, std::string_view pane, std::string_view name) {
    PaneSessionRef entry;
    {
        std::lock_guard guard(engines.pane_sessions_lock);
        auto found = engines.pane_sessions.find({std::string(pane), std::string(name)});
        if (found == engines.pane_sessions.end()) return nullptr;
        entry = found->second;
    }
    return entry->opened();
}

}  // namespace qv
