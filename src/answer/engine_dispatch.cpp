/*
 * Runs one turn of a pane on the engine its pick names and keeps the pane's state straight around
 * it. run_engine_turn claims the pane in the shared turns table, wraps the news sink, opens the
 * tools and then races the engine against a stop. The engine is a linked chat when there is one,
 * else the one engine_by_pick chooses. Claude and the RPC agents keep a session per pane between
 * turns and are handed the messages it has not seen. stop_chat ends a turn through its token in
 * that table, and run_engine_turn then cleans up in a fixed order.
 */
#include "answer/engine_dispatch.h"

#include "agents/claude_events.h"
#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/news.h"
#include "agents/prompt_texts.h"
#include "agents/rpc_sessions.h"
#include "agents/rpc_turns.h"
#include "models/gemini_key.h"
#include "models/local_chat.h"
#include "platform/temp_folder.h"
#include "tools/note_tool.h"
#include "tools/catalogue.h"
#include "tools/pictures.h"
#include "tools/sessions.h"
#include "util/cancel.h"
#include "util/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace qv {

namespace {

using TurnOutcome = std::expected<void, TurnError>;

// Stays pending while nobody stops the turn, so in the race below it can win only after a stop
// plus kStopGrace.
asio::awaitable<void> grace_after_stop(CancelToken token) {
    co_await token.wait();
    co_await sleep_for(kStopGrace);
}

// The work's outcome, or none once the token was cancelled and the grace ran out.
asio::awaitable<std::optional<TurnOutcome>> race_with_grace(CancelToken token, asio::awaitable<TurnOutcome> work) {
    using asio::experimental::awaitable_operators::operator||;
    auto grace = grace_after_stop(token);
    // The || operator waits for the first side that succeeds, so an exception thrown by the work
    // would leave it waiting for a stop that may not come. capture_outcome turns the exception
    // into a value, which ends the race at once.
    auto winner = co_await (detail::capture_outcome(std::move(work)) || std::move(grace));
    if (winner.index() == 1) co_return std::nullopt;
    auto& outcome = std::get<0>(winner);
    // The captured exception goes on from here to the settle call in run_engine_turn, which makes
    // it the turn's error.
    if (!outcome) std::rethrow_exception(outcome.error());
    co_return std::move(*outcome);
}

// Takes no token: a stop is handled by the race around it. If the grace runs out first,
// run_engine_turn counts the turn as failed, and drop_chat_session then stops the process.
asio::awaitable<TurnOutcome> claude_engine_turn(EngineState& engines, const EngineTurn& turn) {
    ClaudeChatRequest request{.pane = turn.pane, .pick = turn.pick, .folder = turn.folder, .key = turn.key,
                              .project_prompt = project_notes_prompt(*engines.files, turn.pane)};
    auto started = start_claude_chat(engines, request);
    if (!started) co_return std::unexpected(std::move(started.error()));
    ClaudeRef process = std::move(*started);

    const std::size_t count = turn.messages.size();
    std::span<const Message> unseen(turn.messages);
    // The process remembers earlier turns, so only the messages after its seen count are handed
    // over, and at least the last one.
    unseen = unseen.subspan(first_unseen(process->seen_messages.load(), count));
    HandOver hand_over = chat_so_far_prompt(unseen);
    project_notes_change(*engines.files, turn.pane, hand_over.text);
    ClaudeTurn claude_turn{std::move(hand_over.text), std::move(hand_over.pictures), turn.order};
    RunOutcome outcome = co_await claude_send_turn(engines.files->runtime, *process, std::move(claude_turn), turn.sink);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // The one added is the answer just given. After a turn with 3 messages this stores 4; the next
    // turn has 5, first_unseen gives 4, and only the new question is sent. A failed turn returns
    // above and leaves the count as it was.
    process->seen_messages.store(count + 1);
    co_return TurnOutcome();
}

// A new picture of the pane's screen, stored as a picture of the chat; none
// when either step fails.
asio::awaitable<std::optional<std::string>> attach_screenshot(std::shared_ptr<FilesState> files, std::string pane) {
    auto screen = files->screen.get();
    if (!screen || !screen->screenshot) co_return std::nullopt;
    // Holds its own references and a copy of the pane, so they last as long as the blocking work
    // does.
    auto take = [screen, files, pane]() -> std::optional<std::string> {
        auto jpeg = screen->screenshot(pane);
        if (!jpeg) return std::nullopt;
        auto saved = save_picture_file(*files, *jpeg);
        if (!saved) return std::nullopt;
        return std::move(saved->path);
    };
    co_return co_await files->runtime.run_blocking(std::move(take));
}

// Codex on the plan or the key, and Gemini on the plan: the pane's session,
// the messages it has not seen, and a stop that asks the agent to stop.
asio::awaitable<TurnOutcome> rpc_engine_turn(const EngineTurn& turn, RpcEngine engine, CancelToken token) {
    RpcChatRequest request{.pane = turn.pane, .engine = engine, .folder = turn.folder,
                           .project_prompt = project_notes_prompt(*turn.engines->files, turn.pane)};
    // Only the key's text goes to the session; its dollars are handed to rpc_turn below as the
    // turn's limit.
    if (turn.key) request.key = turn.key->key;
    auto starting = start_rpc_chat(turn.engines, std::move(request));
    auto chat = co_await std::move(starting);
    if (!chat) co_return std::unexpected(std::move(chat.error()));

    const std::size_t count = turn.messages.size();
    std::span<const Message> unseen(turn.messages);
    // The same hand-over as for Claude, with the seen count kept on the session instead of the
    // process.
    unseen = unseen.subspan(first_unseen(chat->session->seen_messages.load(), count));
    HandOver hand_over = chat_so_far_prompt(unseen);
    project_notes_change(*turn.engines->files, turn.pane, hand_over.text);
    TurnInput input{std::move(hand_over.text), std::move(hand_over.pictures)};
    // Gemini has no look_at_screen: its turn carries the screen as it is now.
    if (engine == RpcEngine::Gemini && pane_screen_on(*turn.engines->files, turn.pane)) {
        auto attaching = attach_screenshot(turn.engines->files, turn.pane);
        if (auto path = co_await std::move(attaching)) input.pictures.emplace_back(std::move(*path), "image/jpeg");
    }
    std::optional<double> limit;
    if (turn.key) limit = turn.key->dollars_left;
    auto running = rpc_turn(chat->agent, chat->session, turn.pick, std::move(input), turn.sink, limit);
    // A stop wins this race at once, without the outer grace. rpc_turn is then given up, so
    // rpc_cancel_turn has to report the usage so far and ask the agent to stop.
    auto raced = co_await race_cancel(token, std::move(running));
    if (!raced) {
        rpc_cancel_turn(*chat->agent, *chat->session);
        co_return std::unexpected(turn_stopped());
    }
    if (!*raced) co_return std::unexpected(std::move(raced->error()));
    // Counts the answer too, and only after success, as in claude_engine_turn.
    chat->session->seen_messages.store(count + 1);
    co_return TurnOutcome();
}

// The order of the checks matters: Gemini on a key must be caught before rpc_engine_of, which
// serves Gemini on the plan.
asio::awaitable<TurnOutcome> engine_by_pick(EngineState& engines, const EngineTurn& turn, CancelToken token) {
    const std::string& kind = turn.pick.kind;
    if (kind == "claude") co_return co_await claude_engine_turn(engines, turn);
    // The key's tool loop works in a folder, and this check is what lets the next branch
    // dereference turn.folder. Gemini on a key without a folder is answered by pay_with_key and
    // does not come here.
    if (kind == "gemini" && turn.key && !turn.folder) co_return std::unexpected(std::string(kGeminiKeyFolderText));
    if (kind == "gemini" && turn.key) {
        GeminiKeyChat chat{.pane = turn.pane, .messages = turn.messages, .folder = *turn.folder, .pick = turn.pick,
                           .key = turn.key->key, .budget = turn.key->dollars_left, .sink = turn.sink};
        co_return co_await gemini_key_chat(engines, std::move(chat));
    }
    if (kind == "local") co_return co_await local_engine_turn(engines, turn);
    if (const auto engine = rpc_engine_of(kind)) {
        auto rpc = rpc_engine_turn(turn, *engine, std::move(token));
        co_return co_await std::move(rpc);
    }
    co_return std::unexpected(std::string(kPickModelText));
}

// A pane linked to another app's chat goes on in that chat, or as a copy
// with the pane's own engine.
asio::awaitable<TurnOutcome> linked_or_engine(EngineState& engines, const EngineTurn& turn, CancelToken token) {
    if (engines.linked_turn) {
        auto linked = engines.linked_turn(turn, token);
        auto outcome = co_await std::move(linked);
        // No outcome means that the linked chat leaves the turn to the pane's own engine; an error
        // counts as an outcome and ends the turn.
        if (outcome) co_return std::move(*outcome);
    }
    auto engine = engine_by_pick(engines, turn, std::move(token));
    co_return co_await std::move(engine);
}

// Removes the pane's turn only while it is still this turn's.
void end_turn_entry(EngineState& engines, const std::string& pane, const CancelToken& token) {
    std::lock_guard guard(engines.turns_lock);
    if (auto found = engines.turns.find(pane); found != engines.turns.end() && found->second == token)
        engines.turns.erase(found);
}

}  // namespace

// The index of the first message to hand over, held back so that the last one is always included.
// Seen 4 of 5 gives 4; seen 9 of 3, as when the chat got shorter, gives 2. Zero messages return
// early, since count - 1 would wrap around.
std::size_t first_unseen(std::uint64_t seen, std::size_t count) {
    if (count == 0) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(seen, count - 1));
}

// Collects the stored paths of pictures, oldest message first and attached ones before made ones.
// Repeats are kept. The order matters to run_engine_turn, which cuts from the front.
std::vector<std::string> message_filter(std::span<const Message> messages) {
    std::vector<std::string> paths;
    auto take = [&](const std::vector<Attached>& list) {
        for (const auto& item : list)
            if (item.image && item.path) paths.push_back(*item.path);
    };
    for (const auto& message : messages) {
        take(message.files);
        take(message.made);
    }
    return paths;
}

// One turn per pane: a second one is refused before anything is set up, so the running turn keeps
// its tools, pictures and table entry. After that point every path runs through the cleanup at the
// end.
asio::awaitable<std::expected<void, TurnError>> run_engine_turn(EngineTurn turn) {
    EngineState& engines = *turn.engines;
    FilesState& files = *engines.files;

    // Follows the request's stop, and is also the token that stop_chat finds in the table.
    const CancelToken token = turn.stop.child();
    {
        // The check and the insert share one lock, so two turns starting together on a pane cannot
        // both pass.
        std::lock_guard guard(engines.turns_lock);
        if (engines.turns.contains(turn.pane)) co_return std::unexpected(std::string(kStillAnsweringText));
        engines.turns.emplace(turn.pane, token);
    }

    // Wrapped before NewsOrder takes the sink, so news from the agent and from the tools both pass
    // through it.
    turn.sink = picture_tool_result(engines.files, std::move(turn.sink));
    // The agent's output and the tools it calls report from different
    // threads; one order keeps their news as the agent made them.
    turn.order = std::make_shared<NewsOrder>(std::move(turn.sink));
    // What the agent says in the grace after a stop is not the answer's; our tools' news still is.
    turn.sink = news_until_stopped(token, turn.order->agent_sink());

    // A local model without a folder gets no tools. Other picks without one use the chat work
    // folder, and the turn goes on without a tool session if there is none.
    if (turn.pick.kind != "local" || turn.folder) {
        std::string folder;
        if (turn.folder) {
            folder = *turn.folder;
        } else if (auto work = chat_work_folder()) {
            folder = work->string();
        }
        // The tool server keeps the live answer; the turn reaches it by pane.
        if (!folder.empty()) (void)open_tool_session(files, turn.pane, folder, turn.order->tool_sink(), turn.order);
    }

    {
        auto paths = message_filter(turn.messages);
        // Cuts from the front, so the newest pictures stay.
        if (paths.size() > kRecentPictures)
            paths.erase(paths.begin(), paths.end() - static_cast<std::ptrdiff_t>(kRecentPictures));
        std::lock_guard guard(engines.recent_pictures_lock);
        engines.recent_pictures[turn.pane] = std::move(paths);
    }

    // Stays empty when the turn was stopped before it began or the grace ran out; both become
    // turn_stopped below.
    std::optional<TurnOutcome> raced;
    // A turn stopped before it began starts no agent only to kill it.
    if (!token.is_cancelled()) {
        // The engine coroutines hold turn by reference, which works because this frame keeps it
        // until the await below is over.
        auto engine = linked_or_engine(engines, turn, token);
        auto racing = race_with_grace(token, std::move(engine));
        auto settling = files.runtime.settle("engine turn", std::move(racing));
        auto settled = co_await std::move(settling);
        if (settled) raced = std::move(*settled);
        else raced = std::unexpected(TurnError(std::move(settled.error())));
    }
    TurnOutcome result = raced ? std::move(*raced) : std::unexpected(turn_stopped());
    // Every news value of the turn is out before its end can be sent.
    turn.order->release();

    stop_pane_tools(files, turn.pane);
    {
        std::lock_guard guard(engines.recent_pictures_lock);
        engines.recent_pictures.erase(turn.pane);
    }
    // Frees the pane for a new turn. Done any earlier, the two steps above could take away the
    // tools and pictures of that new turn.
    end_turn_entry(engines, turn.pane, token);
    // Looks at the engine's own result, before a stop overwrites it: an agent that finished within
    // the grace keeps its session, though the caller is still told that the turn was stopped.
    if (!result) drop_chat_session(engines, turn.pane, turn.pick.kind);
    if (token.is_cancelled()) result = std::unexpected(turn_stopped());
    co_return result;
}

asio::awaitable<void> warm_engine(std::shared_ptr<EngineState> engines, std::string pane, Pick pick,
                                  std::optional<std::string> folder) {
    {
        // The lock ends with this block, before the first co_await, so it is not held while the
        // coroutine is suspended.
        std::lock_guard guard(engines->turns_lock);
        if (engines->turns.contains(pane)) co_return;
    }
    if (const auto engine = rpc_engine_of(pick.kind)) {
        // Built first because the request's fields are set in order: pane is moved away before
        // project_prompt would read it.
        std::string project = project_notes_prompt(*engines->files, pane);
        RpcChatRequest request{.pane = std::move(pane), .engine = *engine, .folder = std::move(folder),
                               .project_prompt = std::move(project)};
        auto starting = start_rpc_chat(engines, std::move(request));
        // A warm-up that fails changes nothing: the turn starts the agent itself and reports why it cannot.
        (void)co_await std::move(starting);
        co_return;
    }
    if (pick.kind != "claude") co_return;
    // Asks for the key as a plan answer in run_answer_end does, so the warmed process matches the
    // turn that follows. An empty key means the plan.
    auto read_key = [store = engines->store] { return claude_cli_key(*store, KeyNeed::IfAllowed); };
    auto key = co_await engines->files->runtime.run_blocking(std::move(read_key));
    if (!key) co_return;
    // A turn may have begun while the key was read, after the check at the top;
    // refuse_if_answering covers that gap.
    ClaudeChatRequest request{.pane = pane, .pick = pick, .folder = folder, .key = *key, .refuse_if_answering = true,
                              .project_prompt = project_notes_prompt(*engines->files, pane)};
    (void)start_claude_chat(*engines, request);  // as for the agents above
}

// Only signals the stop and does not wait for the end. The table entry stays until run_engine_turn
// removes it, so a new turn on the pane is refused until then.
void stop_chat(EngineState& engines, std::string_view pane) {
    stop_pane_tools(*engines.files, pane);
    std::optional<CancelToken> token;
    {
        std::lock_guard guard(engines.turns_lock);
        if (auto found = engines.turns.find(pane); found != engines.turns.end()) token = found->second;
    }
    // Cancelling runs the turn's callbacks; none of them may run under our lock.
    if (token) token->cancel();
}

// Makes the pane's next turn start a new session. A Codex pick may have run on the plan or on a
// key, and the key's session is stored under kKeyEngine, so "codex" drops both.
void drop_chat_session(EngineState& engines, std::string_view pane, std::string_view engine) {
    if (engine != "claude") {
        // Declared before the guard, so it is destroyed after it: the last references to the
        // sessions go once the lock is released.
        std::vector<PaneSessionRef> dropped;
        std::lock_guard guard(engines.pane_sessions_lock);
        std::erase_if(engines.pane_sessions, [&](auto& entry) {
            const auto& [entry_pane, name] = entry.first;
            if (entry_pane != pane || (name != engine && !(engine == "codex" && name == kKeyEngine))) return false;
            dropped.push_back(std::move(entry.second));
            return true;
        });
        return;
    }
    // Moved out under the lock and stopped after it, so the lock is not held while the process is
    // being stopped.
    ClaudeRef removed;
    {
        std::lock_guard guard(engines.claude_lock);
        if (auto found = engines.claude.find(pane); found != engines.claude.end()) {
            removed = std::move(found->second);
            engines.claude.erase(found);
        }
        if (auto handed = engines.claude_handed_to.find(pane); handed != engines.claude_handed_to.end())
            engines.claude_handed_to.erase(handed);
    }
    if (removed) stop_claude_process(*removed);
}

// Stops the pane's turn, then the screen helper if it is in the middle of a run; an idle helper
// stays for later use. There is one helper in the state, not one per pane.
void stop_screen_helper(EngineState& engines, std::string_view pane) {
    stop_chat(engines, pane);
    ClaudeRef running;
    {
        std::lock_guard guard(engines.screen_helper_lock);
        if (engines.screen_helper && claude_run_in_progress(**engines.screen_helper)) {
            running = std::move(*engines.screen_helper);
            // Moving out of the optional leaves it engaged with an empty reference, which the next
            // check would dereference, so it is reset as well.
            engines.screen_helper.reset();
        }
    }
    if (running) stop_claude_process(*running);
}

}  // namespace qv
