#include "commands/app_commands.h"

#include "platform/user_name.h"

#include <cstdlib>

namespace qv {

CommandResult restart_command(CommandContext& ctx) {
    // When the loop has ended already the shell restarts at once and nobody
    // is left to read an answer.
    (void)ctx.app().shell().request_restart();
    return Reply();
}

CommandResult profile_command(CommandContext& ctx) {
    json::object answer;
    answer["name"] = profile_name();
    answer["quiet"] = ctx.app().test_run();
    return Reply(std::move(answer));
}

}  // namespace qv
