#include "commands/mac_commands.h"

#include "library/library_answers.h"

namespace qv {

CommandResult macs_command(CommandContext& ctx) {
    if (ctx.app().test_run()) return Reply(json::value(json::array()));
    return Reply(mac_choices());
}

}  // namespace qv
