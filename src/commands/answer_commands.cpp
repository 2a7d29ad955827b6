#include "commands/answer_commands.h"

#include "agents/engine_dispatch.h"
#include "core/app.h"
#include "library/resume.h"
#include "models/answer_runner.h"
#include "models/side_calls.h"
#include "remote/relay.h"
#include "team/copies.h"
#include "tools/sessions.h"
#include "util/runtime.h"

namespace qv {

namespace {

std::string last_user_text(const std::vector<Message>& messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
        if (it->is_user()) return it->text;
    return {};
}

// The answer task: the chat turn, then the end record, always exactly once.
asio::awaitable<void> run_answer_task(AnswerRequest request) {
    const std::string pane = request.pane;
    NewsSink reply = request.reply;
    json::object end;
    try {
        end = co_await run_answer(std::move(request));
    } catch (const std::exception& error) {
        end = json::object{{"error", std::string(error.what())}};
    }
    reply(json::object{{"pane", pane}, {"end", std::move(end)}});
}

asio::awaitable<void> warm_reviewers(std::shared_ptr<EngineState> engines) {
    co_await start_action_reviewer(*engines);
}

}  // namespace

boost::asio::awaitable<CommandResult> ask_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, Pick, pick);
    QV_CO_ARG(ctx, std::vector<Message>, messages);
    QV_CO_ARG(ctx, bool, useKey);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    QV_CO_OPTIONAL_ARG(ctx, std::string, approve);
    auto app = ctx.state<App>();
    if (!app || !app->files_state || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));

    NewsSink reply = relay_sink(ctx.app());
    const std::string mode = approve.value_or("ask");
    set_pane_approve_mode(*app->files_state, pane, mode, last_user_text(messages));
    Runtime& runtime = ctx.app().runtime();
    if (mode == "auto") {
        runtime.spawn("reviewer warm-up", warm_reviewers(app->engine_state));
    }

    AnswerRequest request{.messages = std::move(messages),
                          .folder = std::move(folder),
                          .app = app,
                          .reply = std::move(reply),
                          .pane = std::move(pane),
                          .pick = std::move(pick),
                          .use_key = useKey};
    runtime.spawn("answer", run_answer_task(std::move(request)));
    co_return Reply();
}

CommandResult stop_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    // A chat answered on another computer is stopped there once such chats exist.
    auto app = ctx.state<App>();
    if (!app) return Reply();
    if (app->engine_state) stop_chat(*app->engine_state, pane);
    std::optional<CancelToken> answer;
    {
        std::lock_guard guard(app->answers_lock);
        if (auto found = app->answers.find(pane); found != app->answers.end()) answer = found->second;
    }
    if (answer) answer->cancel();
    return Reply();
}

boost::asio::awaitable<CommandResult> warm_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, Pick, pick);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto app = ctx.state<App>();
    if (!app || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));
    Store& store = *app->store;
    auto checked = co_await ctx.app().runtime().run_blocking([&] { return check_picked_folder(store, folder); });
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto warm = warm_engine(app->engine_state, std::move(pane), std::move(pick), std::move(*checked));
    co_await std::move(warm);
    co_return Reply();
}

CommandResult drop_pane_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    // The other computer's chat and the screen entry of the pane join with their parts.
    auto app = ctx.state<App>();
    if (app) drop_resume_link(*app, pane);
    return Reply();
}

CommandResult waiting_card_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, id);
    auto remote = ctx.state<RemoteState>();
    if (!remote) return Reply();
    return Reply(waiting_card_record(*remote, id));
}

boost::asio::awaitable<CommandResult> probe_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, kind);
    (void)pane;
    (void)kind;
    co_return std::unexpected(std::string("Only in a test build"));
}

}  // namespace qv
