// The table of every command the pages may call. A command joins it when
// its work is built.
#include "commands/app_commands.h"
#include "commands/dispatch.h"
#include "commands/window_commands.h"

#include <array>

namespace qv {

namespace {

constexpr CommandEntry sync_command(std::string_view name, SyncCommand fn) {
    return CommandEntry{.name = name, .kind = CommandKind::Sync, .sync = fn};
}

constexpr CommandEntry async_command(std::string_view name, AsyncCommand fn) {
    return CommandEntry{.name = name, .kind = CommandKind::Async, .async = fn};
}

const std::array kCommands = {
    // Chat windows and window chores.
    async_command("chat_window", chat_window_command),
    async_command("save_one", save_one_command),
    sync_command("away", away_command),
    sync_command("window", window_command),
    sync_command("zoom", zoom_command),
    sync_command("zoom_test", zoom_test_command),
    // The command layer's own.
    sync_command("restart", restart_command),
    sync_command("profile", profile_command),
};

}  // namespace

std::span<const CommandEntry> command_table() {
    return kCommands;
}

}  // namespace qv
