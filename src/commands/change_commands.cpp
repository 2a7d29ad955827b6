#include "commands/change_commands.h"

#include "core/app.h"
#include "tools/approval.h"
#include "tools/change_answers.h"
#include "tools/files_state.h"
#include "util/runtime.h"

namespace qv {

namespace {

std::shared_ptr<FilesState> files_of(CommandContext& ctx) {
    auto app = ctx.state<App>();
    return app ? app->files_state : nullptr;
}

}  // namespace

// FIXME: a card or change of a chat answered on another computer goes to
// that computer once chats on other computers exist; these serve this
// computer's changes only.

CommandResult decide_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    QV_ARG(ctx, std::string, answer);
    if (auto files = files_of(ctx)) answer_waiting_card(*files, id, answer);
    return Reply();
}

boost::asio::awaitable<CommandResult> diff_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto reading = change_diff(files_of(ctx), ctx.app().runtime(), std::move(id));
    co_return reply_of(co_await std::move(reading));
}

boost::asio::awaitable<CommandResult> undo_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto undoing = undo_written_change(files_of(ctx), ctx.app().runtime(), std::move(id));
    co_return reply_of(co_await std::move(undoing));
}

}  // namespace qv
