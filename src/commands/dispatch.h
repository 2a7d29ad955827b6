// The one door from the pages to the backend: the table of named commands
// and the dispatcher that the shell calls for every page call.
#pragma once

#include "commands/command.h"
#include "platform/shell.h"

#include <span>
#include <string_view>

namespace qv {

enum class CommandKind {
    Sync,   // runs on the main thread before dispatch returns; short work only
    Async,  // runs as a task of its own; answers may come out of call order
};

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    SyncCommand sync = nullptr;
    AsyncCommand async = nullptr;
    TakenStep taken = nullptr;  // asynchronous commands only
};

// Every command the program has, fixed at build time.
[[nodiscard]] std::span<const CommandEntry> command_table();
[[nodiscard]] const CommandEntry* find_command(std::string_view name);

// Starts the named command; false when there is no such command (the shell
// then answers "Command {} not found"). Called on the main thread.
bool dispatch_command(AppContext& app, CommandCall& call);

}  // namespace qv
