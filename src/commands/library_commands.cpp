/*
 * Connects the library's page commands to the functions that make their answers. Each command
 * reads its arguments, starts the matching *_answer function, awaits it and lets reply_of turn the
 * outcome into a CommandResult. No state is kept here; what the answers share is the App handed to
 * them.
 */
#include "commands/library_commands.h"

#include "core/app.h"
#include "library/library_answers.h"
#include "util/runtime.h"

namespace qv {

boost::asio::awaitable<CommandResult> shelf_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    // The strings are moved into the answering function, here and in the commands below, so a
    // command must not read them after this point.
    auto answering = shelf_answer(ctx.state<App>(), ctx.app().runtime(), std::move(kind));
    co_return reply_of(co_await std::move(answering));
}

boost::asio::awaitable<CommandResult> open_chat_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    QV_CO_ARG(ctx, std::uint64_t, want);
    auto answering = open_chat_answer(ctx.state<App>(), std::move(kind), std::move(id), want);
    co_return reply_of(co_await std::move(answering));
}

boost::asio::awaitable<CommandResult> chat_stamp_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    auto answering = chat_stamp_answer(ctx.state<App>(), std::move(kind), std::move(id));
    co_return reply_of(co_await std::move(answering));
}

boost::asio::awaitable<CommandResult> chat_folder_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    // The runtime goes along here as it does for the shelf; the other answers are made without it.
    auto answering = chat_folder_answer(ctx.state<App>(), ctx.app().runtime(), std::move(kind), std::move(id));
    co_return reply_of(co_await std::move(answering));
}

boost::asio::awaitable<CommandResult> resume_link_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    auto answering = resume_link_answer(ctx.state<App>(), std::move(pane), std::move(kind), std::move(id));
    co_return reply_of(co_await std::move(answering));
}

boost::asio::awaitable<CommandResult> mac_shelf_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, host);
    // The one answer here that takes no App: the host is its whole input.
    auto answering = mac_shelf_answer(std::move(host));
    co_return reply_of(co_await std::move(answering));
}

}  // namespace qv
