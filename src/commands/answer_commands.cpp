#include "commands/answer_commands.h"

#include "answer/answer_runner.h"
#include "answer/engine_dispatch.h"
#include "answer/pane_answer.h"
#include "answer/relay.h"
#include "commands/pemmo_run_command.h"
#include "core/app.h"
#include "far/far_ops.h"
#include "library/resume.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/persona_job.h"
#include "screen/screen_stop.h"
#include "team/copies.h"
#include "team/picked_folder_calls.h"
#include "util/runtime.h"
#include "util/scope_guard.h"

namespace qv {

namespace {

// The answer task: the chat turn, by Pemmo when the pane's screen switch is
// on, then the end record, always exactly once.
asio::awaitable<void> run_answer_task(AnswerRequest request, PersonaVoice voice) {
    const std::string pane = request.pane;
    NewsSink reply = request.reply;
    const std::shared_ptr<App> app = request.app;
    const CancelToken stop = request.stop;
    json::object end;
    bar_pane_busy(pane, true);
    {
        // Gone before the end is sent: what the page starts on the end
        // finds the pane idle.
        ScopeGuard leave([&] {
            forget_pane_answer(*app, pane, stop);
            bar_pane_busy(pane, false);
        });
        std::optional<json::object> by_persona;
        if (goes_to_persona(request)) {
            auto handing = persona_answer(request, voice);
            auto settling = app->files_state->runtime.settle("persona answer", std::move(handing));
            auto settled = co_await std::move(settling);
            if (settled) by_persona = std::move(*settled);
            else by_persona = json::object{{"error", std::move(settled.error())}};
        } else {
            forget_persona_turn(voice, pane);
        }
        if (by_persona) {
            end = std::move(*by_persona);
        } else {
            auto answering = run_answer(std::move(request));
            auto settling = app->files_state->runtime.settle("answer", std::move(answering));
            auto settled = co_await std::move(settling);
            if (settled) end = std::move(*settled);
            else end = json::object{{"error", std::move(settled.error())}};
        }
    }
    reply(json::object{{"pane", pane}, {"end", std::move(end)}});
}

}  // namespace

void ask_taken(CommandContext& ctx) {
    auto pane = ctx.arg<std::string>("pane");
    auto app = ctx.state<App>();
    if (!pane || !app) return;
    const CancelToken stop;
    register_pane_answer(*app, *pane, stop);
    ctx.set_taken_stop(stop);
}

boost::asio::awaitable<CommandResult> ask_command(CommandContext& ctx) {
    // A call refused below leaves no token behind, which would count the pane as answering.
    ScopeGuard forget_taken([&ctx] {
        auto app = ctx.state<App>();
        auto pane = ctx.arg<std::string>("pane");
        if (app && pane && ctx.taken_stop()) forget_pane_answer(*app, *pane, *ctx.taken_stop());
    });
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, Pick, pick);
    QV_CO_ARG(ctx, std::vector<Message>, messages);
    QV_CO_ARG(ctx, bool, useKey);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    QV_CO_OPTIONAL_ARG(ctx, std::string, approve);
    auto app = ctx.state<App>();
    if (!app || !app->files_state || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));

    // A stop counts from the moment the ask is taken: it finds this token
    // before the answer has reached anything that waits. The taken step made
    // it unless the call came another way.
    const CancelToken stop = ctx.taken_stop().value_or(CancelToken());
    if (!ctx.taken_stop()) register_pane_answer(*app, pane, stop);

    NewsSink reply = relay_sink(ctx.app());
    Runtime& runtime = ctx.app().runtime();
    ready_pane_answer(*app, runtime, pane, approve.value_or("ask"), messages);

    AnswerRequest request{.messages = std::move(messages),
                          .folder = std::move(folder),
                          .app = app,
                          .reply = std::move(reply),
                          .pane = std::move(pane),
                          .pick = std::move(pick),
                          .use_key = useKey,
                          .stop = stop};
    forget_taken.dismiss();
    runtime.spawn("answer", run_answer_task(std::move(request), persona_voice(ctx)));
    co_return Reply();
}

CommandResult stop_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    stop_pane_anywhere(ctx.app(), pane);
    return Reply();
}

boost::asio::awaitable<CommandResult> warm_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, Pick, pick);
    QV_CO_OPTIONAL_ARG(ctx, std::string, folder);
    auto warming = warm_for_folder(ctx.state<App>(), ctx.app().runtime(), std::move(pane), std::move(pick),
                                   std::move(folder));
    co_return reply_of(co_await std::move(warming));
}

CommandResult drop_pane_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, pane);
    far_drop_local(ctx.app(), pane);
    auto app = ctx.state<App>();
    if (app) drop_resume_link(*app, pane);
    remove_pane_screen(pane);
    bar_screen_changed(pane);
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
    // Read only so that a malformed call is refused as any other; the command does nothing here.
    (void)pane;
    (void)kind;
    co_return std::unexpected(std::string(kTestBuildOnly));
}

}  // namespace qv
