#include "commands/change_commands.h"

#include "core/app.h"
#include "tools/approval.h"
#include "tools/files_state.h"
#include "tools/undo.h"
#include "util/runtime.h"

namespace qv {

namespace {

constexpr std::string_view kToolsNotReady = "The file tools are not ready yet";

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
    auto files = files_of(ctx);
    if (!files) co_return std::unexpected(std::string(kToolsNotReady));
    auto read = [undo_dir = files->undo_dir, id] { return read_undo_note(undo_dir, id); };
    auto note = co_await ctx.app().runtime().run_blocking(std::move(read));
    if (!note) co_return std::unexpected(std::move(note.error()));
    const json::value* diff = note->if_contains("diff");
    co_return Reply(diff ? *diff : json::value(nullptr));
}

boost::asio::awaitable<CommandResult> undo_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto files = files_of(ctx);
    if (!files) co_return std::unexpected(std::string(kToolsNotReady));
    auto undo = [files, id] { return undo_change(files->undo_dir, id, files->move_to_trash); };
    auto undone = co_await ctx.app().runtime().run_blocking(std::move(undo));
    if (!undone) co_return std::unexpected(std::move(undone.error()));
    co_return Reply();
}

}  // namespace qv
