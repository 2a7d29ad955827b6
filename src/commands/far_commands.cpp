/*
 * Passes the page's calls about chats on other computers to the shared Far record, and answers
 * that the program is still starting when the record is absent. Listing is answered at once from
 * the device sync. Looking at folders and fetching a picture wait for the result, which becomes
 * the reply or the error sentence. Asking only starts the work: the call is answered immediately,
 * and the chat's answer travels through the relay sink.
 */
#include "commands/far_commands.h"

#include "answer/relay.h"
#include "far/far.h"
#include "far/far_client.h"
#include "far/far_pictures.h"
#include "sync/sync.h"

namespace qv {

CommandResult far_list_command(CommandContext& ctx) {
    auto far = ctx.state<Far>();
    if (!far || !far->sync) return std::unexpected(std::string(kStillStarting));
    return Reply(far_choices(*far->sync));
}

boost::asio::awaitable<CommandResult> far_ask_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, json::value, on);
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, json::value, pick);
    QV_CO_ARG(ctx, json::value, messages);
    // The macro uses the variable's name as the JSON key, so renaming `useKey` would change what
    // the page has to send.
    QV_CO_ARG(ctx, bool, useKey);
    QV_CO_OPTIONAL_ARG(ctx, std::string, approve);
    // Read as a plain JSON value, so its shape is checked here: a text or an array is refused
    // before the Far record is touched.
    if (!on.is_object())
        co_return std::unexpected("invalid args `on` for command `far_ask`: " + invalid_type_text(on, "a map"));
    auto far = ctx.state<Far>();
    if (!far) co_return std::unexpected(std::string(kStillStarting));
    far_ask(std::move(far), relay_sink(ctx.app()),
            FarAsk{.on = std::move(on), .pane = std::move(pane), .pick = std::move(pick), .messages = std::move(messages),
                   .use_key = useKey, .approve = std::move(approve)});
    // A null reply says only that the question was taken, not that an answer exists.
    co_return Reply();
}

boost::asio::awaitable<CommandResult> far_look_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    auto far = ctx.state<Far>();
    if (!far) co_return std::unexpected(std::string(kStillStarting));
    auto looking = far_look_request(*far, std::move(id));
    co_return reply_of(co_await std::move(looking));
}

boost::asio::awaitable<CommandResult> far_picture_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, id);
    QV_CO_ARG(ctx, std::string, address);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto far = ctx.state<Far>();
    if (!far) co_return std::unexpected(std::string(kStillStarting));
    auto finding = far_find(*far, std::move(id), std::move(folder), std::move(address));
    auto found = co_await std::move(finding);
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return Reply(json::value(std::move(*found)));
}

}  // namespace qv
