/*
 * Carries a turn into another app's chat session and decides whether its result is final or the
 * turn goes on as a copy. Control enters at linked_turn, which looks up the pane's link and calls
 * resume_in_app; that holds the chat's lock for the whole turn while it waits, backs up, registers
 * the pane and runs claude_path or codex_path. An answer or an error goes back as the turn's
 * result, while a fall back ends the link and gives no result. The order matters: the backup comes
 * before anything of this turn can write, and the watch is armed once the pane is registered. A
 * shared `started` flag, set by the news sink, rules out a fall back once output has appeared.
 */
#include "library/resume_in_app.h"

#include "agents/claude_events.h"
#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "agents/prompt_texts.h"
#include "agents/rpc_sessions.h"
#include "agents/rpc_turns.h"
#include "answer/engine_dispatch.h"
#include "library/desktop_sessions.h"
#include "library/library_texts.h"
#include "library/resume_links.h"
#include "tools/note_tool.h"
#include "tools/sessions.h"
#include "tools/undo.h"
#include "util/async_mutex.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"
#include "util/text.h"
#include "util/time.h"

#include <map>
#include <mutex>

namespace qv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Outcome = ResumeOutcome;

Outcome answered() {
    return Outcome{Outcome::Kind::Answered, {}};
}
Outcome failed(TurnError error) {
    // The text is moved out first; the kind is a member of its own and is still intact when read
    // after it.
    return Outcome{Outcome::Kind::Failed, std::move(error.text), error.kind};
}

// One turn per chat: an asynchronous lock per chat id, kept for the run.
std::shared_ptr<AsyncMutex> chat_lock(const std::string& chat_id) {
    // Both objects are never deleted, so a turn still running during program exit does not meet a
    // destroyed table. The plain mutex covers only the lookup and is released on return, so it is
    // not held across a co_await. Entries are not erased, so two turns of one chat always meet at
    // the same AsyncMutex.
    static auto* table_lock = new std::mutex;
    static auto* table = new std::map<std::string, std::shared_ptr<AsyncMutex>, std::less<>>;
    std::lock_guard guard(*table_lock);
    auto& slot = (*table)[chat_id];
    if (!slot) slot = std::make_shared<AsyncMutex>();
    return slot;
}

void send_status(const NewsSink& sink, std::string_view status) {
    sink(json::object{{"status", status}});
}

// Sleeps, or ends early (false) once the token is cancelled.
asio::awaitable<bool> pause(CancelToken token, std::chrono::milliseconds wait) {
    auto sleeping = sleep_for(wait);
    auto slept = race_cancel(std::move(token), std::move(sleeping));
    co_return co_await std::move(slept);
}

// Whole seconds from `then` to now; none when `then` lies in the future.
std::optional<std::int64_t> seconds_since(std::int64_t then_ms) {
    const std::int64_t now = unix_millis_now();
    if (then_ms > now) return std::nullopt;
    // Rounds down: 1900 ms ago gives 1.
    return (now - then_ms) / 1000;
}

// Judges from the modification time whether someone else is writing. A registered owner means the
// writes are this program's own, and a stamp equal to the recorded one means the last write was. A
// missing file or a time in the future counts as not recent.
bool written_recently(const ResumeLink& link, const ResumeWaits& waits) {
    if (resume_owner(link.id)) return false;
    auto stamp = file_stamp(link.transcript);
    if (!stamp) return false;
    if (auto own = own_stamp(link.transcript); own && own->stamp == *stamp) return false;
    auto since = seconds_since(stamp_millis(*stamp));
    // Compares whole seconds: with a quiet time of 15 s, a write 14.9 s ago counts as 14000 ms and
    // keeps the chat busy, while one 15.2 s ago counts as 15000 ms and does not.
    return since && *since * 1000 < waits.writer_quiet.count();
}

// A question newer than the last turn edge means that an answer is still due. The age limit keeps
// a question that was never answered from holding the chat busy forever. If either time is
// missing, nothing is taken to be pending.
bool asked_in_desktop(const ResumeLink& link, const ResumeWaits& waits) {
    if (!link.session_file) return false;
    auto session = read_session_file(*link.session_file);
    if (!session || !session->latest_user_frame_at || !session->last_turn_edge_at) return false;
    if (!(*session->latest_user_frame_at > *session->last_turn_edge_at)) return false;
    // The value is a double from a file, so it is held between 0 and 9.0e18, which fits a 64-bit
    // integer, before the cast. A huge value then lies in the future, for which seconds_since
    // gives none.
    const double at = std::max(0.0, *session->latest_user_frame_at);
    auto since = seconds_since(static_cast<std::int64_t>(std::min(at, 9.0e18)));
    return since && *since * 1000 < waits.desktop_recent.count();
}

// The message while the chat is busy elsewhere, or none when it is free.
std::optional<std::string_view> busy_elsewhere(const ResumeTurn& turn, const ResumeWaits& waits) {
    // Another pane can still be the owner after its turn gave up the chat lock, because its writer
    // watch frees the chat only later. This test comes first, since written_recently reports
    // nothing for a chat that has an owner.
    if (auto owner = resume_owner(turn.link.id); owner && owner->pane != turn.pane) return kOtherPaneWaitingStatus;
    if (written_recently(turn.link, waits) || asked_in_desktop(turn.link, waits))
        return turn.link.kind == "codex" ? std::string_view("Answering in ChatGPT, waiting")
                                         : std::string_view("Answering in Claude, waiting");
    return std::nullopt;
}

// Polls once per busy_round with no limit of its own: only a free chat (true) or a cancelled token
// (false) ends it. A status goes out only when the message differs from the last one shown, so a
// long wait does not repeat itself.
asio::awaitable<bool> wait_until_free(const ResumeTurn& turn, const ResumeWaits& waits) {
    std::string shown;
    for (;;) {
        auto busy = turn.engines->files->runtime.run_blocking([&] { return busy_elsewhere(turn, waits); });
        auto message = co_await std::move(busy);
        if (!message) break;
        if (*message != shown) {
            shown = std::string(*message);
            send_status(turn.sink, shown);
        }
        auto pausing = pause(turn.token, waits.busy_round);
        if (!co_await std::move(pausing)) co_return false;
    }
    // Replaces the waiting message; if none was shown, there is nothing to replace.
    if (!shown.empty()) send_status(turn.sink, kThinkingStatus);
    co_return true;
}

// The pane becomes the chat's writer. A chat that changed since this pane's
// last turn gets a fresh agent that reads it anew.
std::uint64_t register_pane(const ResumeTurn& turn) {
    // When the pane still owns the chat, its last writing may not have a recorded stamp yet, so
    // the stamps are not compared and its agent stays. Otherwise the agent stays only if the
    // recorded stamp came from this pane and equals the file's present one; a missing stamp counts
    // as a change. This has to run before set_resume_owner, which replaces the owner looked at
    // here.
    const auto owner = resume_owner(turn.link.id);
    if (!owner || owner->pane != turn.pane) {
        auto stamp = file_stamp(turn.link.transcript);
        auto own = own_stamp(turn.link.transcript);
        const bool unchanged = stamp && own && own->pane == turn.pane && own->stamp == *stamp;
        if (!unchanged) drop_chat_session(*turn.engines, turn.pane, turn.engine);
    }
    // A fresh token for each turn lets the watch of an earlier turn notice that it no longer
    // speaks for the chat, even when the pane is the same.
    const std::uint64_t token = next_turn_token();
    set_resume_owner(turn.link.id, ResumeOwner{turn.pane, token});
    return token;
}

// Sends the turn to a Claude Code process that resumes the linked session. A process that cannot
// start, or that ended during the turn, may lead to a fall back; an error from a process that
// still runs stands as the turn's failure.
asio::awaitable<Outcome> claude_path(const ResumeTurn& turn, HandOver prompt, NewsSink sink,
                                     const std::shared_ptr<std::atomic<bool>>& started) {
    ClaudeChatRequest request{.pane = turn.pane,
                              .pick = turn.pick,
                              .folder = turn.folder,
                              .key = turn.key,
                              .resume = ClaudeResume{.session_id = turn.link.id, .folder = turn.link.folder},
                              .project_prompt = project_notes_prompt(*turn.engines->files, turn.pane)};
    auto process = start_claude_chat(*turn.engines, request);
    if (!process) co_return resume_fallback_reason(process.error(), started->load(std::memory_order_acquire));
    // Needs prompt.text, so it must come before the next line moves the text away.
    project_notes_change(*turn.engines->files, turn.pane, prompt.text);
    ClaudeTurn claude_turn{std::move(prompt.text), std::move(prompt.pictures), turn.order};
    auto sending = claude_send_turn(turn.engines->files->runtime, **process, std::move(claude_turn), std::move(sink));
    auto sent = co_await std::move(sending);
    if (sent) co_return answered();
    // Asked before the drop, so that it tells how the turn left the process and not what the
    // cleanup did to it.
    const bool ended = (*process)->child->gone();
    drop_chat_session(*turn.engines, turn.pane, "claude");
    if (ended) co_return resume_fallback_reason(sent.error(), started->load(std::memory_order_acquire));
    co_return failed(std::move(sent.error()));
}

// Keeps the agent and its session a moment after the turn, so that a
// dedicated agent outlives its last answer.
asio::awaitable<void> hold_codex_session(RpcAgentRef agent, RpcSessionRef session) {
    co_await sleep_for(700ms);
    // Held, not used: the frame keeps them alive until here.
    (void)agent;
    (void)session;
}

// Starts the Codex thread, trying again while the error carries kActiveWriterMark, then runs the
// turn. With the normal waits, tries fall at about 0, 0.7, 1.4, 2.1 and 2.8 s, plus the time each
// start takes; the status appears once 2.5 s have passed, and a failed try after 15 s gives up. No
// prompt has been sent by then, so falling back cannot answer twice.
asio::awaitable<Outcome> codex_path(const ResumeTurn& turn, HandOver prompt, NewsSink sink,
                                    const std::shared_ptr<std::atomic<bool>>& started, const ResumeWaits& waits) {
    FilesState& files = *turn.engines->files;
    const auto first_try = std::chrono::steady_clock::now();
    bool told = false;
    std::optional<RpcChat> chat;
    while (!chat) {
        RpcChatRequest request{.pane = turn.pane,
                               .engine = RpcEngine::Codex,
                               .folder = turn.folder,
                               .resume_thread = turn.link.id,
                               .project_prompt = project_notes_prompt(files, turn.pane)};
        auto starting = start_rpc_chat(turn.engines, std::move(request));
        auto started_chat = co_await std::move(starting);
        if (started_chat) {
            chat = std::move(*started_chat);
            break;
        }
        // Each failed try drops its session first, so the next one does not build on it.
        drop_chat_session(*turn.engines, turn.pane, "codex");
        const std::string& error = started_chat.error();
        // Any other error will not go away by waiting, so it is turned into an outcome at once.
        if (error.find(kActiveWriterMark) == std::string::npos)
            co_return resume_fallback_reason(error, started->load(std::memory_order_acquire));
        const auto waited = std::chrono::steady_clock::now() - first_try;
        if (waited > waits.codex_give_up) co_return Outcome{Outcome::Kind::FallBack, std::string(kOpenInChatGptReason)};
        // `told` keeps the status to one message however many tries follow.
        if (waited > waits.codex_status_after && !told) {
            told = true;
            send_status(turn.sink, kOpenInChatGptStatus);
        }
        auto pausing = pause(turn.token, waits.codex_retry);
        if (!co_await std::move(pausing)) co_return failed(turn_stopped());
    }

    // Whatever way the turn ends, the session is not used again.
    auto release = ScopeGuard([&files, &turn, chat = *chat] {
        // The guard has its own copy of the chat's references, which lets it pass agent and
        // session on to the spawned task after dropping the pane's entry.
        drop_chat_session(*turn.engines, turn.pane, "codex");
        if (chat.session->spare_url) drop_tool_session(files, *chat.session->spare_url);
        files.runtime.spawn("resumed Codex session", hold_codex_session(chat.agent, chat.session));
    });
    project_notes_change(files, turn.pane, prompt.text);
    TurnInput input{std::move(prompt.text), std::move(prompt.pictures)};
    auto running = rpc_turn(chat->agent, chat->session, turn.pick, std::move(input), std::move(sink), std::nullopt);
    // An empty result means the token won the race. The agent is then told to cancel its turn
    // while the session is still held here; the guard drops it afterwards.
    auto raced = co_await race_cancel(turn.token, std::move(running));
    if (!raced) {
        rpc_cancel_turn(*chat->agent, *chat->session);
        co_return failed(turn_stopped());
    }
    if (*raced) co_return answered();
    // Unlike claude_path, this does not ask whether the agent ended: the error's kind and text and
    // the `started` flag alone decide between failure and fall back.
    co_return resume_fallback_reason(raced->error(), started->load(std::memory_order_acquire));
}

// A value is the turn's final result. No value means the turn was not answered here and is left to
// the caller, either because no live link applies or because the link has just ended.
asio::awaitable<std::optional<std::expected<void, TurnError>>> linked_turn(const EngineTurn& turn,
                                                                           CancelToken token) {
    auto link = pane_link(turn.pane);
    if (!link || !link->live) co_return std::nullopt;
    const std::string& kind = turn.pick.kind;
    // Picking another engine ends the link for good: the entry stays but is no longer live, so
    // switching back does not revive it.
    if (link->kind != kind) {
        const std::string why =
            std::string("Copy: this chat moved away from ") + (link->kind == "codex" ? "ChatGPT" : "Claude") + ".";
        const std::string line = end_pane_link(turn.pane, why, why);
        turn.sink(json::object{{"original", original_news(OriginalLink{.live = false, .why = line})}});
        co_return std::nullopt;
    }
    // Returns without ending the link, so a later turn without a key can still continue the chat.
    if (turn.key && kind != "claude") co_return std::nullopt;

    ResumeTurn resumed{.engines = turn.engines,
                       .pane = turn.pane,
                       .pick = turn.pick,
                       .key = turn.key,
                       .folder = turn.folder,
                       .messages = turn.messages,
                       .engine = kind,
                       .link = *link->live,
                       .sink = turn.sink,
                       .token = std::move(token),
                       .order = turn.order};
    auto resuming = resume_in_app(std::move(resumed));
    ResumeOutcome outcome = co_await std::move(resuming);
    if (outcome.kind == ResumeOutcome::Kind::Answered) co_return std::expected<void, TurnError>();
    // A failure leaves the link live, so the pane's next turn tries the same session again.
    if (outcome.kind == ResumeOutcome::Kind::Failed)
        co_return std::unexpected(TurnError(outcome.failure, std::move(outcome.text)));
    // From here on the pane is a copy. The page gets the new line first, then the thinking status,
    // because the same turn is still to be answered.
    const std::string line = end_pane_link(turn.pane, copy_note(kind, outcome.text), outcome.text);
    turn.sink(json::object{{"original", original_news(OriginalLink{.live = false, .why = line})}});
    send_status(turn.sink, kThinkingStatus);
    co_return std::nullopt;
}

}  // namespace

// Read once per turn and passed down, so one turn works with one set of waits. codex_status_after
// has to stay below codex_give_up, because codex_path tests giving up first and would otherwise
// never show the status.
ResumeWaits resume_waits() {
    return ResumeWaits{
        .busy_round = shortened_in_tests("QUORVANE_TEST_RESUME_ROUND_MS", 500ms),
        .writer_quiet = shortened_in_tests("QUORVANE_TEST_WRITER_QUIET_MS", 15s),
        .desktop_recent = 600s,
        .codex_retry = shortened_in_tests("QUORVANE_TEST_CODEX_RETRY_MS", 700ms),
        .codex_status_after = shortened_in_tests("QUORVANE_TEST_CODEX_STATUS_MS", 2500ms),
        .codex_give_up = shortened_in_tests("QUORVANE_TEST_CODEX_GIVE_UP_MS", 15s),
    };
}

// The flag is set before the news is passed on, so output that reached the page is already
// counted. Status news leaves it unset, which keeps a fall back possible while the agent has only
// reported progress. The release store pairs with the acquire loads in the two paths.
NewsSink resume_progress_callback(std::shared_ptr<std::atomic<bool>> started, NewsSink inner) {
    return [started = std::move(started), inner = std::move(inner)](json::value news) {
        if (const auto* object = news.if_object())
            for (std::string_view key : {"text", "step", "change", "tokens"})
                if (object->contains(key)) started->store(true, std::memory_order_release);
        inner(std::move(news));
    };
}

ResumeOutcome resume_fallback_reason(const TurnError& error, bool started) {
    if (error.kind != TurnFailure::Failed || usage_limit_regex(error.text) || started) return failed(error);
    std::string_view reason;
    // Looks for the first line that is not blank: "\n  boom \ntrace" skips the empty line and
    // gives "boom". Text without such a line, even an empty one, leaves through the break and gets
    // kDidNotStartReason.
    for (std::string_view rest = error.text; !rest.empty() || reason.empty();) {
        const auto newline = rest.find('\n');
        const std::string_view line = trim_unicode_whitespace(rest.substr(0, newline));
        if (!line.empty()) {
            reason = line;
            break;
        }
        if (newline == std::string_view::npos) break;
        rest.remove_prefix(newline + 1);
    }
    if (reason.empty()) return Outcome{Outcome::Kind::FallBack, std::string(kDidNotStartReason)};
    // The limit counts characters, not bytes; a reason of 91 is cut to 90 and gets the dots.
    if (count_chars(reason) <= kReasonChars) return Outcome{Outcome::Kind::FallBack, std::string(reason)};
    return Outcome{Outcome::Kind::FallBack, std::string(first_chars(reason, kReasonChars)) + "..."};
}

// For user, assistant, user, user the start moves from 4 back to 2 and the last two messages
// remain. A list of user messages alone is returned whole. The result is a view, so the caller's
// messages must outlive it.
std::span<const Message> resumed_turn_messages(std::span<const Message> messages) {
    if (messages.empty()) return messages;
    if (!messages.back().is_user()) return messages.subspan(messages.size() - 1);
    std::size_t start = messages.size();
    while (start > 0 && messages[start - 1].is_user()) --start;
    return messages.subspan(start);
}

asio::awaitable<ResumeOutcome> resume_in_app(ResumeTurn turn) {
    const ResumeWaits waits = resume_waits();
    auto lock = chat_lock(turn.link.id);
    // Tried without waiting first, so that the waiting status shows only when another turn really
    // holds the chat. The guard lives in this frame and keeps the chat until the turn is over.
    std::optional<AsyncMutex::Guard> held = lock->try_lock();
    if (!held) {
        send_status(turn.sink, kOtherPaneWaitingStatus);
        auto locking = lock->lock();
        auto waited = co_await race_cancel(turn.token, std::move(locking));
        if (!waited) co_return failed(turn_stopped());
        held.emplace(std::move(*waited));
        send_status(turn.sink, kThinkingStatus);
    }

    // The lock orders only the turns that pass through here. Other apps do not take it, and an
    // earlier pane's watch may still be running, so the chat's state is checked after the lock is
    // held.
    auto waiting = wait_until_free(turn, waits);
    if (!co_await std::move(waiting)) co_return failed(turn_stopped());

    BackupRequest backup{.kind = turn.link.kind,
                         .id = turn.link.id,
                         .file = turn.link.transcript,
                         .second_file = turn.link.session_file};
    const fs::path data = turn.engines->store->folder();
    auto backing_up = turn.engines->files->runtime.run_blocking([&] { return back_up_originals(data, backup); });
    // Without a backup nothing is written to the other app's files: the turn fails here, before
    // the pane is registered.
    if (auto backed = co_await std::move(backing_up); !backed) co_return failed(std::move(backed.error()));

    WriterWatch watch{.link = turn.link, .pane = turn.pane, .token = register_pane(turn)};
    // However the turn ends from here on, even when it is dropped, the watch
    // follows the transcript until this program's writing has settled.
    Runtime& runtime = turn.engines->files->runtime;
    // Declared after `held` and so destroyed before it: the watch is spawned while the chat is
    // still locked, and the next turn cannot slip in between.
    auto watching = ScopeGuard([&runtime, &watch] { spawn_writer_watch(runtime, watch); });

    HandOver prompt = chat_so_far_prompt(resumed_turn_messages(turn.messages));
    auto started = std::make_shared<std::atomic<bool>>(false);
    NewsSink sink = resume_progress_callback(started, turn.sink);
    if (turn.engine == "claude") {
        // The path takes `turn` and `started` by reference, so it must be awaited inside this
        // frame and not spawned.
        auto running = claude_path(turn, std::move(prompt), std::move(sink), started);
        co_return co_await std::move(running);
    }
    auto running = codex_path(turn, std::move(prompt), std::move(sink), started, waits);
    co_return co_await std::move(running);
}

void connect_linked_turns(EngineState& engines) {
    // Captures nothing: the engine state arrives with each turn, so storing the function in
    // `engines` makes no ownership cycle.
    engines.linked_turn = [](const EngineTurn& turn, CancelToken token) { return linked_turn(turn, std::move(token)); };
}

}  // namespace qv
