/*
 * Answers with the list mac_choices makes on run_blocking, or with an empty array in a test run.
 */
#include "commands/mac_commands.h"

#include "library/library_answers.h"
#include "util/runtime.h"

namespace qv {

boost::asio::awaitable<CommandResult> macs_command(CommandContext& ctx) {
    if (ctx.app().test_run()) co_return Reply(json::value(json::array()));
    co_return Reply(co_await ctx.app().runtime().run_blocking(mac_choices));
}

}  // namespace qv
