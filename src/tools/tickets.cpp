/*
 * Runs each tool call as a spawned task that sends its answer through a one-shot channel, while
 * the caller waits on the other end. For a session of kind "gemini" that wait races a timer; if
 * the timer wins, the task moves into the live answer's ticket table and the caller gets its
 * number. A later wait_for_user takes the task out of the table and enters the same race. The
 * table is touched under `tickets_lock`, which is not held across a co_await.
 */
#include "tools/tickets.h"

#include "tools/file_tools.h"
#include "tools/sessions.h"
#include "tools/timing.h"
#include "util/runtime.h"
#include "util/scope_guard.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qv {

namespace {

constexpr std::string_view kClosed = kToolsClosedText;
constexpr std::string_view kNoTicket = "There is nothing to wait for with that ticket";
constexpr std::string_view kStopped = kToolStoppedText;

std::string not_finished_text(std::uint64_t ticket) {
    return "Not finished: the user is still deciding, or the command is still running. Call wait_for_user with ticket " +
           std::to_string(ticket) + " now, and do nothing else.";
}

// Anything that is not a non-negative whole number counts as 0, which is never a ticket.
std::uint64_t ticket_argument(const json::value& arguments) {
    const auto* object = arguments.if_object();
    const auto* ticket = object ? object->if_contains("ticket") : nullptr;
    if (!ticket) return 0;
    // Boost.JSON parses a whole number as int64 when it fits and as uint64 above that, so both
    // kinds are looked at: 7 arrives as int64, while -1, 7.0 and "7" all end as 0.
    if (ticket->is_uint64()) return ticket->get_uint64();
    if (ticket->is_int64() && ticket->get_int64() >= 0) return static_cast<std::uint64_t>(ticket->get_int64());
    return 0;
}

std::shared_ptr<ToolTask> start_tool_task(FileToolCall call, ToolBody body) {
    auto [sender, receiver] = make_oneshot<ToolAnswer>();
    // The token and the runtime are both taken from `call` before the lambda moves it away.
    auto task = std::make_shared<ToolTask>(ToolTask{std::move(receiver), call.call_stop});
    Runtime& runtime = call.files->runtime;
    runtime.spawn("a tool call", [call = std::move(call), sender = std::move(sender),
                                  body = std::move(body)]() mutable -> asio::awaitable<void> {
        sender.send(co_await body(std::move(call)));
    });
    return task;
}

// A wait can end without an answer and then gives the stopped text. The flag is true here, as for
// the closed and no-ticket texts; the answer that hands out a ticket carries false.
ToolAnswer finished(const std::optional<ToolAnswer>& result) {
    return result ? *result : ToolAnswer{true, std::string(kStopped)};
}

}  // namespace

asio::awaitable<ToolAnswer> run_with_ticket(std::string name, json::value arguments, std::shared_ptr<FilesState> files,
                                            std::shared_ptr<ToolSession> session) {
    return run_with_ticket(std::move(name), std::move(arguments), std::move(files), std::move(session),
                           ToolBody(file_tools_task));
}

asio::awaitable<ToolAnswer> run_with_ticket(std::string name, json::value arguments, std::shared_ptr<FilesState> files,
                                            std::shared_ptr<ToolSession> session, ToolBody body) {
    using asio::experimental::awaitable_operators::operator||;
    auto live = current_live_answer(*files, *session);
    if (!live) co_return ToolAnswer{true, std::string(kClosed)};
    const bool gemini = session->kind == "gemini";
    std::shared_ptr<ToolTask> task;
    if (name == "wait_for_user" && gemini) {
        const std::uint64_t ticket = ticket_argument(arguments);
        {
            std::lock_guard guard(live->tickets_lock);
            if (auto found = live->tickets.find(ticket); found != live->tickets.end()) {
                // Taken out under the lock, so a ticket serves one wait: a second call with the
                // same number finds nothing.
                task = std::move(found->second);
                live->tickets.erase(found);
            }
        }
        if (!task) co_return ToolAnswer{true, std::string(kNoTicket)};
    } else {
        task = start_tool_task(FileToolCall{.files = files,
                                            .session = session,
                                            .live = live,
                                            .call_stop = CancelToken(),
                                            .name = std::move(name),
                                            .arguments = std::move(arguments)},
                               std::move(body));
    }
    // Stops the task unless it is handed to a ticket; a finished task no longer cares.
    ScopeGuard stop_task([call_stop = task->call_stop] { call_stop.cancel(); });
    if (!gemini) co_return finished(co_await task->result.receive());
    // The operator cancels whichever side loses. When the timer wins, that ends this receive and
    // not the task, whose answer can still be received later through the ticket.
    auto outcome = co_await (task->result.receive() || sleep_for(tool_ticket_wait()));
    if (outcome.index() == 0) co_return finished(std::get<0>(outcome));
    // Each wait that runs out gets a fresh number: waiting on ticket 3 may answer with 4, and 3 is
    // then gone.
    const std::uint64_t ticket = ++session->next_ticket;
    // Without this the guard would cancel the task as this coroutine returns, and the ticket would
    // lead to a stopped call.
    stop_task.dismiss();
    {
        std::lock_guard guard(live->tickets_lock);
        live->tickets.insert_or_assign(ticket, std::move(task));
    }
    co_return ToolAnswer{false, not_finished_text(ticket)};
}

}  // namespace qv
