/*
 * Runs a single chat turn on an open session and carries its stop and its added messages to the
 * agent. On Codex the answer to the start only brings the turn's id, and the outcome arrives later
 * through a one-shot sender kept in the session's turn. On ACP the answer to the prompt request is
 * itself the end of the turn, after which pictures and token counts are gathered. Both paths share
 * the turn record behind turn_lock, and a stop works by taking the news sink out of it. A stop
 * that comes before Codex has named the turn is remembered there and sent once the id is known.
 */
#include "agents/rpc_turns.h"

#include "agents/acp_updates.h"
#include "agents/engine_state.h"
#include "agents/rpc_sessions.h"
#include "core/prices.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/test_limits.h"

#include <cstdlib>
#include <utility>

namespace qv {

namespace {

// Installs a fresh turn; the one it replaces goes after the lock, and with
// it the sender that a still waiting Codex turn listens to.
void install_turn(RpcSession& session, NewsSink sink, std::optional<double> limit, std::string model,
                  std::optional<OneshotSender<RpcTurnOutcome>> outcome) {
    std::optional<RpcTurn> previous;
    std::lock_guard guard(session.turn_lock);
    if (session.turn) previous.emplace(std::move(*session.turn));
    session.turn.reset();
    session.turn.emplace(std::move(sink), limit, std::move(model), std::move(outcome));
    // The new record keeps the old turn's id, which would otherwise be lost with the record it
    // stood in.
    if (previous) session.turn->replaced_turn_id = previous->turn_id;
}

// Success means only that the turn has begun. An answer without an id passes a null value on,
// which codex_cancel_on_stop ignores, so the turn then stays without an id.
asio::awaitable<RpcOutcome> codex_turn_start(RpcAgentRef agent, RpcSessionRef session, json::object params) {
    auto asking = rpc_request(agent, "turn/start", std::move(params));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    const auto* id = json_member(*answer, {"turn", "id"});
    codex_cancel_on_stop(*agent, *session, id ? *id : json::value());
    co_return RpcOutcome();
}

asio::awaitable<RpcTurnOutcome> codex_rpc_turn(RpcAgentRef agent, RpcSessionRef session, const Pick& pick,
                                               const TurnInput& input, NewsSink sink, std::optional<double> limit) {
    auto [sender, receiver] = make_oneshot<RpcTurnOutcome>();
    // Installed before the request goes out, so news that arrives ahead of the answer already
    // finds its sink, and a stop finds a turn to mark.
    install_turn(*session, std::move(sink), limit, pick.model, std::move(sender));
    json::object params = codex_turn_params(*session, pick, input);

    // The start runs on by itself when this turn is dropped, so that a late
    // answer still records the turn id and a pending stop interrupts it.
    auto [started_sender, started_receiver] = make_oneshot<RpcOutcome>();
    // The lambda captures nothing and takes what it needs as parameters, which the coroutine's
    // frame owns. Captures would live in the temporary closure and be gone when the coroutine
    // resumes.
    agent->files->runtime.spawn(
        "codex turn start",
        [](RpcAgentRef agent, RpcSessionRef session, json::object params,
           OneshotSender<RpcOutcome> done) -> asio::awaitable<void> {
            auto starting = codex_turn_start(std::move(agent), std::move(session), std::move(params));
            done.send(co_await std::move(starting));
        }(agent, session, std::move(params), std::move(started_sender)));
    // Two waits follow each other: first for the start, then for the end of the turn. An empty
    // result means the sender was destroyed unused, which for the second wait also happens when
    // install_turn puts another turn in place.
    auto started = co_await started_receiver.receive();
    if (!started) co_return std::unexpected(std::string(kChatGptClosedText));
    if (!*started) co_return std::unexpected(std::move(started->error()));
    auto end = co_await receiver.receive();
    if (!end) co_return std::unexpected(std::string(kChatGptClosedText));
    co_return std::move(*end);
}

// The content of the answer does not matter to acp_settings, so only success or the error text is
// passed on.
asio::awaitable<RpcOutcome> settings_request(RpcAgentRef agent, std::string method, json::object params) {
    auto asking = rpc_request(agent, std::move(method), std::move(params));
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return RpcOutcome();
}

// Brings the session's model and thought level in line with the pick, only
// through what the session offered: a "model" or "thought_level" config
// option, else its model list; a session that offers neither keeps the
// agent's own model.
asio::awaitable<RpcOutcome> acp_settings(RpcAgentRef agent, RpcSessionRef session, const Pick& pick) {
    // Copied out because settings_lock is a plain mutex and must not be held over the requests
    // below. The level copied here is the one from before any model change.
    std::string model;
    std::string level;
    {
        std::lock_guard guard(session->settings_lock);
        model = session->current_model;
        level = session->current_level;
    }
    const AcpOffer& offer = session->offer;
    bool model_set = false;
    if (offer.config("model")) {
        if (pick.model != model) {
            auto setting = settings_request(agent, "session/set_config_option",
                                            acp_set_thought_level(*session, "model", pick.model));
            if (auto set = co_await std::move(setting); !set) co_return set;
            model_set = true;
            // Recorded only after the agent accepted it, so a failed change is tried again on the
            // next turn. The level is cleared because the one on record belonged to the previous
            // model.
            std::lock_guard guard(session->settings_lock);
            session->current_model = pick.model;
            session->current_level.clear();
        }
    } else if (offer.models) {
        // The id can include the level, so on this path a change of level alone, from "x-low" to
        // "x-high", is sent as a change of model.
        const std::string id = acp_model_id(*session, pick);
        if (id != model) {
            auto setting = settings_request(agent, "session/set_model", acp_set_model(*session, id));
            if (auto set = co_await std::move(setting); !set) co_return set;
            model_set = true;
            std::lock_guard guard(session->settings_lock);
            session->current_model = id;
            session->current_level.clear();
        }
    }
    // After a model change the level is sent even if it looks the same: going from y at "high" to
    // x at "high" sends "high" again for x. A pick without a level leaves the session's level
    // alone.
    if (offer.config("thought_level") && pick.level && (model_set || *pick.level != level)) {
        auto setting = settings_request(agent, "session/set_config_option",
                                        acp_set_thought_level(*session, "thought_level", *pick.level));
        if (auto set = co_await std::move(setting); !set) co_return set;
        std::lock_guard guard(session->settings_lock);
        session->current_level = *pick.level;
    }
    co_return RpcOutcome();
}

// The prompt of a turn: the turn's pictures, then its text after the system
// prompt that the session's first turn still owes.
asio::awaitable<std::expected<json::array, std::string>> acp_prompt_items(const RpcAgentRef& agent,
                                                                          RpcSession& session,
                                                                          const TurnInput& input) {
    std::optional<std::string> pending;
    {
        std::lock_guard guard(session.prompt_lock);
        // Taken out and cleared in one step, so the system prompt goes with one turn only and
        // later turns send just their text.
        pending = std::exchange(session.pending_prompt, std::nullopt);
    }
    std::string text = pending ? *pending + "\n\n" + input.text : input.text;

    // Reads the files through run_blocking, off the coroutine; the reference to the input holds
    // because this frame waits for the result. The first picture that cannot be read fails the
    // turn before a prompt is sent.
    auto read_pictures = [&input]() -> std::expected<json::array, std::string> {
        json::array items;
        for (const auto& [path, media_type] : input.pictures) {
            auto data = read_chat_picture(path);
            if (!data) return std::unexpected(std::move(data.error()));
            items.push_back(json::object{{"type", "image"}, {"mimeType", media_type}, {"data", std::move(*data)}});
        }
        return items;
    };
    auto prompt = co_await agent->files->runtime.run_blocking(read_pictures);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    // The text comes last and is added even when it is empty, so two pictures give three items.
    prompt->push_back(json::object{{"type", "text"}, {"text", std::move(text)}});
    co_return prompt;
}

// After a turn whose picture tool started: the pictures it made, looked for
// a few times while the agent may still be writing them.
asio::awaitable<void> take_acp_pictures(RpcSession& session, bool answered) {
    // These helpers take turn_lock only for a moment each, so it is free during the pauses and a
    // stop can get in between two checks.
    auto picture_tool_started = [&] {
        std::lock_guard guard(session.turn_lock);
        return session.turn && session.turn->seen_pictures.has_value();
    };
    auto pictures_made = [&] {
        std::lock_guard guard(session.turn_lock);
        return session.turn ? session.turn->pictures_made : 0;
    };
    // A stopped turn's sink is gone; its pictures then reach no one.
    auto current_sink = [&]() -> NewsSink {
        std::lock_guard guard(session.turn_lock);
        return session.turn ? session.turn->sink : nullptr;
    };
    // seen_pictures has a value only once the picture tool has started, so a plain text turn
    // leaves here without a look or a pause.
    if (!picture_tool_started()) co_return;
    // A failed turn gets a single look. Otherwise the loop ends at the first picture or after the
    // last check, with no pause after that one: three checks would mean two pauses at most.
    for (int check = 1; check <= kPictureChecks; ++check) {
        acp_picture_items(session, current_sink());
        if (!answered || pictures_made() != 0 || check == kPictureChecks) break;
        co_await sleep_for(picture_check_pause());
    }
}

asio::awaitable<RpcTurnOutcome> acp_rpc_turn(RpcAgentRef agent, RpcSessionRef session, const Pick& pick,
                                             const TurnInput& input, NewsSink sink) {
    // Settings and prompt come before install_turn, so an error in either returns while the
    // previous turn's record is still untouched.
    auto settling = acp_settings(agent, session, pick);
    if (auto settled = co_await std::move(settling); !settled) co_return std::unexpected(std::move(settled.error()));
    auto preparing = acp_prompt_items(agent, *session, input);
    auto prompt = co_await std::move(preparing);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));

    // No outcome sender is needed, since the answer below ends the turn. With no limit set, a stop
    // in rpc_cancel_turn does not book part of the usage either.
    install_turn(*session, sink, std::nullopt, std::string(), std::nullopt);
    auto asking =
        rpc_request(agent, "session/prompt", json::object{{"sessionId", session->id}, {"prompt", std::move(*prompt)}});
    auto answer = co_await std::move(asking);
    // Runs even when the request failed, so that pictures finished before the failure still reach
    // the chat.
    auto taking = take_acp_pictures(*session, answer.has_value());
    co_await std::move(taking);

    bool no_picture = false;
    NewsSink taken;
    {
        std::lock_guard guard(session->turn_lock);
        if (session->turn) {
            // With the sink gone from the record, later messages of the agent no longer reach the
            // chat through it. After a stop it is already null, and then no usage is sent below.
            taken = std::exchange(session->turn->sink, nullptr);
            no_picture = session->turn->seen_pictures && session->turn->pictures_made == 0;
        }
    }
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (no_picture) co_return std::unexpected(std::string(kNoPictureText));
    // Comes before the check for a refusal, because a declined turn has used tokens too. The sink
    // is called outside the lock.
    if (auto tokens = acp_turn_tokens(*answer); tokens && taken)
        taken(usage_news(tokens->input, tokens->output, std::nullopt));
    if (json_text_or_empty(*answer, "stopReason") == "refusal") co_return std::unexpected(std::string(kDeclinedText));
    co_return RpcTurnOutcome();
}

}  // namespace

std::chrono::milliseconds picture_check_pause() {
    return shortened_in_tests("QUORVANE_TEST_PICTURE_PAUSE_MS", kPictureCheckPause);
}

// Pictures go as paths that the agent opens itself, unlike the ACP prompt, which carries their
// data. Level and tier are sent as null when not picked: a fast pick without a level gives
// "effort" null and "serviceTier" "priority".
json::object codex_turn_params(const RpcSession& session, const Pick& pick, const TurnInput& input) {
    json::array items;
    for (const auto& [path, media_type] : input.pictures)
        items.push_back(json::object{{"type", "localImage"}, {"path", path}});
    items.push_back(json::object{{"type", "text"}, {"text", input.text}});
    json::value effort = pick.level ? json::value(*pick.level) : json::value();
    json::value tier = pick.fast ? json::value("priority") : json::value();
    return json::object{{"threadId", session.id}, {"model", pick.model},        {"effort", std::move(effort)},
                        {"serviceTier", std::move(tier)}, {"input", std::move(items)}, {"summary", "auto"}};
}

// Serves whatever config option it is given: acp_settings calls it with "model" as well as with
// "thought_level".
json::object acp_set_thought_level(const RpcSession& session, std::string_view config_id, std::string_view value) {
    return json::object{{"sessionId", session.id}, {"configId", config_id}, {"value", value}};
}

json::object acp_set_model(const RpcSession& session, std::string_view model_id) {
    return json::object{{"sessionId", session.id}, {"modelId", model_id}};
}

// With the pick "x" at "high", a list that has "x-high" gives "x-high". A list with only "x", or
// no list at all, gives "x", and the level is then not part of the id.
std::string acp_model_id(const RpcSession& session, const Pick& pick) {
    // The model list shows "x-high" and "x-low" as one model "x" with levels;
    // a session without a thought level option takes the level in the id.
    if (pick.level && session.available_models.is_array()) {
        const std::string with_level = pick.model + "-" + *pick.level;
        for (const auto& model : session.available_models.get_array())
            if (const auto* id = json_text(model, "modelId"); id && *id == with_level) return with_level;
    }
    return pick.model;
}

std::optional<AcpTokens> acp_turn_tokens(const json::value& result) {
    // Takes the first key that holds an unsigned number, so the order of the keys is their order
    // of preference. A missing or unusable count becomes 0.
    auto count = [](const json::value& from, std::initializer_list<std::string_view> keys) -> std::uint64_t {
        for (auto key : keys)
            if (auto number = json_unsigned(json_member(from, key))) return *number;
        return 0;
    };
    // A usage object settles the result even when its counts are missing and come out as 0; the
    // quota form below is read only without one.
    if (const auto* usage = json_member(result, "usage"); usage && usage->is_object()) {
        AcpTokens tokens{count(*usage, {"inputTokens"}), count(*usage, {"outputTokens"})};
        // The kinds of token are counted apart ("totalTokens" is their sum),
        // but some agents count the cache inside "inputTokens" and leave it
        // out of the total; the cache is added only where the total shows it
        // was counted apart. We book all input, the cached part included.
        const std::uint64_t cache = count(*usage, {"cachedReadTokens"}) + count(*usage, {"cachedWriteTokens"});
        const auto total = json_unsigned(json_member(*usage, "totalTokens"));
        // With input 100, output 20 and cache 50, a total of 170 reaches 170, so the input becomes
        // 150. A total of 120 shows that the cache is already inside the 100, which stays. Without
        // a total nothing is added.
        if (cache != 0 && total && *total >= tokens.input + tokens.output + cache) tokens.input += cache;
        // Thinking is paid as output.
        tokens.output += count(*usage, {"thoughtTokens"});
        return tokens;
    }
    if (const auto* quota = json_member(result, {"_meta", "quota", "token_count"}); quota && quota->is_object())
        return AcpTokens{count(*quota, {"input_tokens", "inputTokens"}), count(*quota, {"output_tokens", "outputTokens"})};
    // No value, not zeros, so acp_rpc_turn sends no usage news at all.
    return std::nullopt;
}

// Takes the pick and the input by value because the inner coroutines hold references to them; this
// frame keeps both alive until the turn ends. The limit is passed on only for Codex.
asio::awaitable<RpcTurnOutcome> rpc_turn(RpcAgentRef agent, RpcSessionRef session, Pick pick, TurnInput input,
                                         NewsSink sink, std::optional<double> limit) {
    if (agent->engine == RpcEngine::Codex) {
        auto turn = codex_rpc_turn(agent, session, pick, input, std::move(sink), limit);
        co_return co_await std::move(turn);
    }
    auto turn = acp_rpc_turn(agent, session, pick, input, std::move(sink));
    co_return co_await std::move(turn);
}

// Returns true only when the agent accepted the text. False covers a pane without a running turn,
// a turn whose id is not known yet and an error from the agent.
asio::awaitable<bool> codex_steer(std::shared_ptr<EngineState> engines, std::string pane, std::string text) {
    {
        std::lock_guard guard(engines->turns_lock);
        if (!engines->turns.contains(pane)) co_return false;
    }
    RpcAgentRef agent;
    RpcSessionRef session;
    std::string turn_id;
    // A pane can have an entry under both names. The key's is looked at first, and one without an
    // opened session or a turn id is passed over.
    for (std::string_view name : {kKeyEngine, std::string_view("codex")}) {
        PaneSessionRef entry;
        {
            std::lock_guard guard(engines->pane_sessions_lock);
            auto found = engines->pane_sessions.find({pane, std::string(name)});
            if (found != engines->pane_sessions.end()) entry = found->second;
        }
        auto opened = entry ? entry->opened() : nullptr;
        if (!opened) continue;
        // Agent, session and id are copied under one hold of turn_lock, so they belong to the same
        // turn. The lock is gone again before the request is awaited.
        std::lock_guard guard(opened->turn_lock);
        if (opened->turn && opened->turn->turn_id) {
            agent = entry->agent;
            session = opened;
            turn_id = *opened->turn->turn_id;
            break;
        }
    }
    if (!session) co_return false;
    // Naming the expected turn lets the agent refuse the text if that turn has ended in the
    // meantime, so that it does not land in another one.
    json::object params{{"threadId", session->id},
                        {"expectedTurnId", turn_id},
                        {"input", json::array{json::object{{"type", "text"}, {"text", std::move(text)}}}}};
    auto asking = rpc_request(agent, "turn/steer", std::move(params));
    auto answer = co_await std::move(asking);
    co_return answer.has_value();
}

// Decides everything under turn_lock and acts after it, because the sink and the line to the agent
// run code that should not wait on, or take, that lock.
void rpc_cancel_turn(RpcAgent& agent, RpcSession& session) {
    NewsSink sink;
    std::optional<json::value> usage;
    std::optional<std::string> turn_id;
    bool have_turn = false;
    {
        std::lock_guard guard(session.turn_lock);
        if (session.turn) {
            have_turn = true;
            RpcTurn& turn = *session.turn;
            // A stopped turn with a limit that has not reported usage yet books what its meter has
            // read so far. The flag set here keeps a second stop from booking it again.
            if (turn.limit && !turn.usage_reported && turn.meter.input != 0) {
                const TokenCounts counts{turn.meter.input, turn.meter.cached, turn.meter.output};
                auto price = price_turn(rpc_engine_text(agent.engine), turn.model, counts);
                turn.usage_reported = true;
                usage = priced_usage_news(turn.meter.input, turn.meter.output, price);
            }
            sink = std::exchange(turn.sink, nullptr);
            // With an id the interrupt can go out below. Without one there is nothing to name, so
            // the mark waits for codex_cancel_on_stop.
            if (turn.turn_id)
                turn_id = turn.turn_id;
            else
                turn.stop_pending = true;
        }
    }
    if (usage && sink) sink(std::move(*usage));
    // This cancel names only the session, so it goes out whether or not a turn is installed. It
    // has no "id", which in JSON-RPC makes it a notification without an answer.
    if (agent.engine == RpcEngine::Gemini) {
        jsonrpc_line(agent, json::object{{"method", "session/cancel"}, {"params", json::object{{"sessionId", session.id}}}});
    } else if (have_turn && turn_id) {
        codex_interrupt(agent, session.id, *turn_id);
    }
}

void codex_interrupt(RpcAgent& agent, std::string_view thread_id, std::string_view turn_id) {
    // Nothing here waits for the answer, yet the id is drawn from the agent's shared counter, so
    // it does not repeat one already drawn for another request.
    const std::uint64_t id = ++agent.next_id;
    jsonrpc_line(agent, json::object{{"id", id},
                                     {"method", "turn/interrupt"},
                                     {"params", json::object{{"threadId", thread_id}, {"turnId", turn_id}}}});
}

// Records the turn's id and sends a stop that came too early. Both happen under the lock that
// rpc_cancel_turn takes: a stop before this point leaves its mark and is sent from here, and one
// after it finds the id and interrupts by itself.
void codex_cancel_on_stop(RpcAgent& agent, RpcSession& session, const json::value& turn_id) {
    if (!turn_id.is_string()) return;
    bool stop_pending = false;
    {
        std::lock_guard guard(session.turn_lock);
        if (!session.turn) return;
        session.turn->turn_id = std::string(turn_id.get_string());
        // Reading and clearing in one step means a second call with the same id does not interrupt
        // again.
        stop_pending = std::exchange(session.turn->stop_pending, false);
    }
    if (stop_pending) codex_interrupt(agent, session.id, turn_id.get_string());
}

}  // namespace qv
