#include "commands/library_commands.h"

#include "commands/chat_list_commands.h"
#include "core/app.h"
#include "library/mac_listing.h"
#include "library/open_chat.h"
#include "library/resume_links.h"
#include "library/shelf.h"
#include "util/runtime.h"

namespace qv {

namespace {

std::shared_ptr<EngineState> engines_of(CommandContext& ctx) {
    auto app = ctx.state<App>();
    return app ? app->engine_state : nullptr;
}

}  // namespace

boost::asio::awaitable<CommandResult> shelf_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    auto engines = engines_of(ctx);
    if (!engines) co_return std::unexpected(std::string(kStillStarting));
    auto listing = list_app_chats(engines, kind);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    Store& store = *ctx.state<App>()->store;
    auto keep = [&] {
        return update_store_file(store, "shelf", [&](json::object& shelf) { shelf[kind] = *listed; });
    };
    auto kept = co_await ctx.app().runtime().run_blocking(std::move(keep));
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    co_return Reply(json::value(std::move(*listed)));
}

boost::asio::awaitable<CommandResult> open_chat_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    QV_CO_ARG(ctx, std::uint64_t, want);
    auto engines = engines_of(ctx);
    if (!engines) co_return std::unexpected(std::string(kStillStarting));
    auto reading = read_app_chat(engines, std::move(kind), std::move(id), want);
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return Reply(json::value(std::move(*read)));
}

boost::asio::awaitable<CommandResult> chat_stamp_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    auto engines = engines_of(ctx);
    if (!engines) co_return std::unexpected(std::string(kStillStarting));
    auto stamping = app_chat_stamp(engines, std::move(kind), std::move(id));
    auto stamp = co_await std::move(stamping);
    if (!stamp) co_return std::unexpected(std::move(stamp.error()));
    co_return Reply(json::value(std::move(*stamp)));
}

boost::asio::awaitable<CommandResult> chat_folder_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    auto engines = engines_of(ctx);
    if (!engines) co_return std::unexpected(std::string(kStillStarting));
    auto finding = app_chat_folder(engines, std::move(kind), std::move(id));
    auto folder = co_await std::move(finding);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    Store& store = *ctx.state<App>()->store;
    auto remember = [&] { return remember_folder(store, *folder); };
    auto remembered = co_await ctx.app().runtime().run_blocking(std::move(remember));
    if (!remembered) co_return std::unexpected(std::move(remembered.error()));
    co_return Reply(json::string(*remembered));
}

boost::asio::awaitable<CommandResult> resume_link_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, kind);
    QV_CO_ARG(ctx, std::string, id);
    auto engines = engines_of(ctx);
    if (!engines) co_return std::unexpected(std::string(kStillStarting));
    auto checking = check_resume_link(engines, std::move(pane), std::move(kind), std::move(id));
    co_return Reply(json::value(co_await std::move(checking)));
}

boost::asio::awaitable<CommandResult> mac_shelf_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, host);
    auto listing = list_mac_chats(std::move(host));
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return Reply(json::value(std::move(*listed)));
}

}  // namespace qv
