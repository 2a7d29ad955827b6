/*
 * Writes user turns and control requests to a child, one JSON line each, and turns the reader's
 * later signal into a result that can be awaited. A turn puts its run into the shared slot before
 * its line goes out, then waits on a oneshot until something ends that run. Control requests wait
 * in the same way through a map keyed by request id, apart from the run slot. The locks are held
 * for short blocks and released before a wait.
 */
#include "agents/claude_turns.h"

#include "agents/claude_events.h"
#include "util/scope_guard.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qv {

std::expected<std::string, std::string> claude_user_line(const ClaudeTurn& turn) {
    json::array content;
    for (const auto& [file, media_type] : turn.pictures) {
        auto data = read_chat_picture(file);
        if (!data) return std::unexpected(data.error());
        content.push_back(json::object{
            {"type", "image"},
            {"source", json::object{{"type", "base64"}, {"media_type", media_type}, {"data", std::move(*data)}}}});
    }
    content.push_back(json::object{{"type", "text"}, {"text", turn.text}});
    json::object line{{"type", "user"}, {"message", json::object{{"role", "user"}, {"content", std::move(content)}}}};
    return write_json(line);
}

asio::awaitable<RunOutcome> claude_send_turn(Runtime& runtime, ClaudeProcess& process, ClaudeTurn turn, NewsSink sink) {
    process.touch();
    auto build_line = [&turn] { return claude_user_line(turn); };
    // Reading the pictures may block, hence run_blocking. A picture that cannot be read ends the
    // turn here, before a run is installed.
    auto line = co_await runtime.run_blocking(build_line);
    if (!line) co_return std::unexpected(line.error());
    {
        std::lock_guard guard(process.shared->refusal_lock);
        if (process.shared->refusal) co_return std::unexpected(*process.shared->refusal);
    }

    auto [sender, receiver] = make_oneshot<RunOutcome>();
    ClaudeShared& shared = *process.shared;
    {
        std::lock_guard guard(shared.run_lock);
        // The slot holds one run: whatever is still in it is destroyed here, together with its
        // sender.
        shared.run.reset();
        shared.run.emplace(shared.model, std::move(sink), std::move(sender));
        shared.run->order = turn.order;
    }
    // Claude Code prints each tool use before it runs the tool.
    if (turn.order) turn.order->wait_for_announcements();
    {
        std::lock_guard guard(shared.tasks_lock);
        std::erase_if(shared.tasks, [](const ClaudeTask& task) { return task.status == "completed"; });
    }
    // Tested after the run is installed: a child that ends later than this test finds the run in
    // the slot and can finish it.
    if (process.child->gone()) {
        finish_claude_run(shared, std::unexpected(std::string(kClaudeClosedText)));
        co_return std::unexpected(std::string(kClaudeClosedText));
    }
    // Dropped while it waits, the turn must not leave its run behind.
    auto shared_ref = process.shared;
    bool settled = false;
    // The guard holds its own reference to the shared state, since the process may be gone when a
    // dropped coroutine is destroyed.
    ScopeGuard abandon([shared_ref, &settled] {
        if (!settled) finish_claude_run(*shared_ref, std::unexpected(turn_stopped()));
    });
    // A child that takes no more lines has ended, and its end finishes the run awaited below.
    (void)process.child->send_line(std::move(*line));
    auto outcome = co_await receiver.receive();
    settled = true;
    if (!outcome) co_return std::unexpected(std::string(kClaudeClosedText));
    co_return std::move(*outcome);
}

OneshotReceiver<ControlAnswer> claude_control_request(ClaudeProcess& process, std::string id, std::string_view subtype) {
    auto [sender, receiver] = make_oneshot<ControlAnswer>();
    std::optional<OneshotSender<ControlAnswer>> replaced;
    {
        std::lock_guard guard(process.shared->waiters_lock);
        // try_emplace leaves `sender` untouched when the id exists, so it can still be moved into
        // the entry below.
        auto [entry, added] = process.shared->waiters.try_emplace(id, std::move(sender));
        if (!added) {
            replaced.emplace(std::move(entry->second));
            entry->second = std::move(sender);
        }
    }
    // The old waiter is woken here, with waiters_lock already released.
    replaced.reset();
    json::object line{{"type", "control_request"},
                      {"request_id", id},
                      {"request", json::object{{"subtype", subtype}}}};
    // A child that takes no more lines has ended, and its end answers every waiting request.
    (void)process.child->send_line(write_json(line));
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(receiver);
}

asio::awaitable<ControlAnswer> await_control_answer(OneshotReceiver<ControlAnswer> receiver, std::string error_text,
                                                    std::chrono::steady_clock::duration limit) {
    using asio::experimental::awaitable_operators::operator||;
    auto answer = co_await (receiver.receive() || sleep_for(limit));
    // Index 0 means the receiver finished before the timer. If it finished without a value, the
    // caller gets the error text, as after a timeout.
    if (answer.index() == 0 && std::get<0>(answer)) co_return std::move(*std::get<0>(answer));
    co_return std::unexpected(std::move(error_text));
}

asio::awaitable<ControlAnswer> claude_control_ask(ClaudeProcess& process) {
    auto answer = process.take_init_answer();
    if (!answer) co_return std::unexpected(std::string("Claude was already asked"));
    std::string error_text(kClaudeNoAnswerText);
    auto wait = await_control_answer(std::move(*answer), std::move(error_text), kControlAnswerWait);
    co_return co_await std::move(wait);
}

}  // namespace qv
