/*
 * Finds the command a page called, runs it and brings the result back through the call's
 * responder. A synchronous command is run and answered before the dispatcher returns. An
 * asynchronous one first runs its optional taken step here, then becomes a task that owns its
 * context and responder. Both kinds end in the same function, which chooses between an error, raw
 * bytes and a JSON value.
 */
#include "commands/dispatch.h"

#include "util/runtime.h"

#include <atomic>
#include <cstdio>
#include <exception>

namespace qv {

namespace {

void answer(Responder& responder, CommandResult result) {
    if (!result) {
        responder.reject(std::move(result.error()));
    } else if (result->bytes) {
        responder.resolve_bytes(std::move(*result->bytes));
    } else {
        responder.resolve(std::move(result->value));
    }
}

// The context is taken by value because the command gets only a reference to it: this frame keeps
// it alive until the command has finished.
boost::asio::awaitable<void> run_async_command(AsyncCommand command, CommandContext context, ResponderPtr responder) {
    Runtime& runtime = context.app().runtime();
    auto running = command(context);
    auto settling = runtime.settle("command " + context.name(), std::move(running), "The command failed");
    CommandResult result = co_await std::move(settling);
    answer(*responder, std::move(result));
}

}  // namespace

const CommandEntry* find_command(std::string_view name) {
    for (const auto& entry : command_table())
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    return nullptr;
}

bool dispatch_command(AppContext& app, CommandCall& call) {
    // The lookup comes before anything is moved out of the call, so after a false return the
    // caller still has the name and the responder to answer with.
    const CommandEntry* entry = find_command(call.name);
    if (!entry) return false;
    CommandContext context(app, std::move(call.name), std::move(call.args), std::move(call.window));
    // Calls are taken one at a time, so the count gives the order they were sent in.
    static std::atomic<std::uint64_t> taken{0};
    // Counting up before use makes the first call 1, which leaves 0 to mean not dispatched.
    context.set_order(++taken);
    if (entry->kind == CommandKind::Sync) {
        // Preset to a failure, so that a command that throws a standard exception still gets an
        // answer.
        CommandResult result = std::unexpected(std::string("The command failed"));
        try {
            result = entry->sync(context);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quorvane: command %s failed: %s\n", context.name().c_str(), error.what());
        }
        answer(*call.responder, std::move(result));
        return true;
    }
    if (entry->taken) {
        try {
            entry->taken(context);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quorvane: command %s failed: %s\n", context.name().c_str(), error.what());
        }
    }
    // Built in a statement of its own, since the order in which arguments are evaluated is not
    // fixed and the context is moved in the next call.
    std::string task_name = "command " + context.name();
    app.runtime().spawn(task_name, run_async_command(entry->async, std::move(context), std::move(call.responder)));
    return true;
}

}  // namespace qv
