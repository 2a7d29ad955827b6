/*
 * Runs small Claude turns beside the chats, in processes with tools off. review_action answers one
 * question: it takes a waiting reviewer from the pool or starts one, has start_action_reviewer
 * fill the pool again, and runs the turn against a time limit. start_screen_helper instead keeps
 * one process in a slot and hands it out again while it still fits. Pool and slot are shared
 * through EngineState, each under its own lock, and the key is read before the lock is taken. News
 * sinks gather the answer text and book the usage.
 */
#include "models/side_calls.h"

#include "agents/claude_launch.h"
#include "agents/claude_turns.h"
#include "agents/engine_state.h"
#include "tools/prompts.h"
#include "util/json_member.h"
#include "util/oneshot.h"
#include "util/scope_guard.h"
#include "util/test_limits.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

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


// The usage object of a news value, or null.
const json::value* usage_of(const json::value& news) {
    const auto* object = news.if_object();
    const auto* usage = object ? object->if_contains("usage") : nullptr;
    return usage && usage->is_object() ? usage : nullptr;
}

// The first warm reviewer that still runs and may serve the key, taken out of the pool.
std::optional<ClaudeRef> take_warm_reviewer(EngineState& engines, const std::optional<ClaudeKey>& key) {
    // Search and removal share one lock, so two reviews cannot take the same process. Entries that
    // are passed over stay in the pool until start_action_reviewer sorts it.
    std::lock_guard guard(engines.reviewers_lock);
    auto& pool = engines.reviewers;
    auto found = std::find_if(pool.begin(), pool.end(), [&](const WarmClaude& entry) {
        return entry.process && !entry.process->child->gone() && claude_process_fits(*entry.process, key);
    });
    if (found == pool.end()) return std::nullopt;
    ClaudeRef taken = std::move(found->process);
    pool.erase(found);
    return taken;
}

}  // namespace

void book_side_call_usage(Store& store, std::string_view from, const Pick& pick, const json::value& usage) {
    if (!usage.is_object()) return;
    const auto& counts = usage.get_object();
    CallUsage booked{.input_tokens = json_count(counts, "in"), .output_tokens = json_count(counts, "out")};
    if (const auto* usd = counts.if_contains("usd"); usd && usd->is_number()) booked.usd = usd->to_number<double>();
    record_usage(store, from, pick.kind, pick.model, booked);
}

NewsSink reviewer_usage_sink(std::shared_ptr<SideCallAnswer> answer) {
    return [answer = std::move(answer)](json::value news) {
        if (const auto* object = news.if_object())
            if (const auto* text = object->if_contains("text"); text && text->is_string()) {
                // The lock covers the append alone and is released before the usage is booked;
                // review_action reads the text under the same lock.
                std::lock_guard guard(answer->lock);
                answer->text += text->get_string();
            }
        if (const auto* usage = usage_of(news); usage && answer->store)
            book_side_call_usage(*answer->store, "api", side_call_model(), *usage);
    };
}

NewsSink screen_helper_usage_sink(StoreRef store, std::string from, Pick pick, NewsSink sink) {
    return [store = std::move(store), from = std::move(from), pick = std::move(pick),
            sink = std::move(sink)](json::value news) {
        // usage_of returns a pointer into the news, so the usage must be booked before the news is
        // moved on to the sink.
        if (const auto* usage = usage_of(news); usage && store) book_side_call_usage(*store, from, pick, *usage);
        sink(std::move(news));
    };
}

NewsSink screen_helper_plan_usage_sink(StoreRef store, Pick pick, NewsSink sink) {
    return screen_helper_usage_sink(std::move(store), "plan", std::move(pick), std::move(sink));
}

std::chrono::milliseconds reviewer_turn_limit() {
    return shortened_in_tests("QUORVANE_TEST_REVIEWER_MS", kReviewerTurnLimit);
}

asio::awaitable<std::optional<RunOutcome>> reviewer_timeout(Runtime& runtime, ClaudeRef process, std::string question,
                                                            NewsSink sink) {
    using asio::experimental::awaitable_operators::operator||;
    // A reviewer serves exactly one review, however this one ends.
    ScopeGuard end_child([process] { stop_claude_process(*process); });
    auto turn = claude_send_turn(runtime, *process, ClaudeTurn{std::move(question), {}}, std::move(sink));
    auto timer = sleep_for(reviewer_turn_limit());
    // The side that finishes first wins and `||` cancels the other. Index 1 is the timer, so an
    // empty result means the time ran out, while a turn that failed comes back as an outcome with
    // its error.
    auto raced = co_await (std::move(turn) || std::move(timer));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(raced));
}

asio::awaitable<std::expected<std::string, std::string>> review_action(std::weak_ptr<EngineState> handle,
                                                                       std::string question) {
    // The shared pointer keeps the engines, and with them the runtime referred to below, alive
    // until the review is over.
    auto engines = handle.lock();
    if (!engines) co_return std::unexpected(std::string(kClosingText));
    Runtime& runtime = engines->files->runtime;
    auto key = co_await read_claude_key(*engines);
    if (!key) co_return std::unexpected(std::move(key.error()));

    std::optional<ClaudeRef> warm = take_warm_reviewer(*engines, *key);
    ClaudeRef process;
    if (warm) {
        process = std::move(*warm);
    } else {
        auto started = side_call_claude(runtime, kReviewerSystemPrompt, *key);
        if (!started) co_return std::unexpected(std::move(started.error()));
        process = std::move(*started);
    }
    // The pool is refilled while this review runs, so that the next one can find a process ready;
    // a failed refill does not change this review's result.
    runtime.spawn("reviewer warm-up", [engines]() -> asio::awaitable<void> { co_await start_action_reviewer(*engines); });

    auto answer = std::make_shared<SideCallAnswer>();
    // Only a process that runs on an API key gets a store, and without one the sink books nothing.
    // It must be set before the review starts, as the sink reads it.
    if (process->api_key) answer->store = engines->store;
    auto [sender, receiver] = make_oneshot<std::optional<RunOutcome>>();
    // The lambda takes what it needs as parameters, because by-value parameters live in the
    // coroutine's frame while captures would end with this temporary lambda.
    runtime.spawn("review", [](Runtime& runtime, ClaudeRef process, std::string question, NewsSink sink,
                               OneshotSender<std::optional<RunOutcome>> done) -> asio::awaitable<void> {
        auto reviewing = reviewer_timeout(runtime, std::move(process), std::move(question), std::move(sink));
        done.send(co_await std::move(reviewing));
    }(runtime, std::move(process), std::move(question), reviewer_usage_sink(answer), std::move(sender)));
    auto ended = co_await receiver.receive();
    // There are three layers: no value when the sender went away without sending, an empty outcome
    // when the time ran out, and then the turn's own error. The first two give the same late text.
    if (!ended || !*ended) co_return std::unexpected(std::string(kLateText));
    if (!**ended) co_return std::unexpected(std::move((**ended).error().text));
    std::lock_guard guard(answer->lock);
    co_return answer->text;
}

asio::awaitable<void> start_action_reviewer(EngineState& engines) {
    Runtime& runtime = engines.files->runtime;
    auto key = co_await read_claude_key(engines);
    if (!key) co_return;
    const auto now = std::chrono::steady_clock::now();
    // Declared before the guard, so it is destroyed after the lock is released and the dropped
    // processes are let go outside it.
    std::vector<WarmClaude> dropped;
    std::lock_guard guard(engines.reviewers_lock);
    auto& pool = engines.reviewers;
    // The stable partition keeps the remaining entries oldest first, with new ones added at the
    // end, and take_warm_reviewer searches from the front.
    auto stale = std::stable_partition(pool.begin(), pool.end(),
                                       [&](const WarmClaude& entry) { return keep_warm_claude(entry, *key, now); });
    std::move(stale, pool.end(), std::back_inserter(dropped));
    pool.erase(stale, pool.end());
    // The lock is held from the count to the last start, so two refills at once cannot exceed
    // kWarmReviewers. Nothing may be awaited here: the guard must be released on the thread that
    // took it.
    while (pool.size() < kWarmReviewers) {
        auto process = side_call_claude(runtime, kReviewerSystemPrompt, *key);
        // A failed start ends the refill quietly; review_action starts its own process when the
        // pool has none.
        if (!process) break;
        pool.push_back(WarmClaude{.made_at = std::chrono::steady_clock::now(), .process = std::move(*process)});
    }
}

asio::awaitable<std::expected<ClaudeRef, std::string>> start_screen_helper(EngineState& engines, Pick pick) {
    auto key = co_await read_claude_key(engines);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Made before `pick` is moved into the spawn below.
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
        // The slot is emptied first, so a failed start leaves no unfit helper behind and the next
        // call tries again; the old process is stopped either way.
        old = std::exchange(slot, std::nullopt);
        started = spawn_claude_cli(engines.files->runtime, ClaudeSpawn{
                                                               .pick = std::move(pick),
                                                               .tools_on = false,
                                                               .system_prompt = std::string(kScreenHelperPrompt),
                                                               .key = *key,
                                                           });
        if (started) {
            slot = *started;
            engines.starts.fetch_add(1);
        }
    }
    // Ending the old run reports its usage to the persona's news sink, which
    // is never called under a lock of the engine state.
    if (old && *old) stop_claude_process(**old);
    co_return started;
}

asio::awaitable<std::expected<void, std::string>> screen_helper_prepare(EngineState& engines, Pick pick) {
    if (pick.kind != "claude") co_return std::expected<void, std::string>();
    // Model and level come from the given pick, but `fast` is always off for the helper.
    Pick helper{.kind = "claude", .model = std::move(pick.model), .level = std::move(pick.level), .fast = false};
    auto starting = start_screen_helper(engines, std::move(helper));
    auto started = co_await std::move(starting);
    if (!started) co_return std::unexpected(std::move(started.error()));
    // The first step should not wait for the handshake; what it says does not matter here.
    if (auto init = (*started)->take_init_answer()) {
        auto waiting = await_control_answer(std::move(*init), std::string(kClaudeNoAnswerText), kControlAnswerWait);
        (void)co_await std::move(waiting);  // as said above: only the wait matters
    }
    co_return std::expected<void, std::string>();
}

}  // namespace qv
