/*
 * Runs the persona's job on a pane's screen, either for a direct command or in place of a chat's
 * model. Both paths pick the model through run_blocking, fill in a PemmoJob, await run_pemmo_job
 * and then handle a PemmoFailed or a PemmoDone. The command returns the whole outcome as its
 * reply, while persona_answer sends news as it goes and returns little. A chat calls
 * goes_to_persona before persona_answer, which relies on the conditions tested there.
 */
#include "commands/pemmo_run_command.h"

#include "agents/engine_state.h"
#include "answer/relay.h"
#include "core/app.h"
#include "screen/pane_screen.h"
#include "screen/pemmo/pemmo_models.h"
#include "screen/pemmo/persona_job.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_report.h"
#include "screen/screen_tools.h"
#include "util/runtime.h"
#include "util/scope_guard.h"
#include "util/text.h"
#include "util/uuid.h"
#include "voice/listen_mode.h"

#include <utility>

namespace qv {

namespace {

// Earlier turns the persona is told of, and how much of each.
constexpr std::size_t kEarlierTurns = 4;
constexpr std::size_t kEarlierChars = 300;

json::array texts(const std::vector<std::string>& lines) {
    json::array list;
    for (const auto& line : lines) list.emplace_back(line);
    return list;
}

void speak(const PersonaVoice& voice, std::string_view pane, std::string_view text) {
    // Without a TalkState the answer is simply not spoken.
    if (voice.talk) speak_pemmo_answer(voice.talk, pane, text, TalkKind::Answer);
}

// Up to four messages before the last, one line each.
std::string earlier_turns(const std::vector<Message>& messages) {
    std::vector<std::string> lines;
    // Needs at least one message, because size() - 1 would wrap round on an empty list.
    const std::size_t last = messages.size() - 1;
    // The last message is the task itself and is left out. With 7 messages, indexes 2 to 5 are
    // used; with 3, indexes 0 and 1. An empty one is skipped and no older one takes its place.
    for (std::size_t i = last > kEarlierTurns ? last - kEarlierTurns : 0; i < last; ++i) {
        std::string text = join_whitespace_runs(messages[i].text);
        if (text.empty()) continue;
        // Measured in characters, not bytes: a text of 301 is cut to 300 and then gets the three
        // dots.
        if (count_chars(text) > kEarlierChars) text = std::string(first_chars(text, kEarlierChars)) + "...";
        lines.push_back((messages[i].is_user() ? "User: " : "You: ") + text);
    }
    return join_texts(lines, "\n");
}

// Pemmo was stopped by the user: nothing more is said about it.
bool stopped(const PemmoFailed& failed) { return failed.kind == PemmoFailure::Stopped; }

}  // namespace

PersonaVoice persona_voice(const CommandContext& ctx) {
    auto mode = ctx.state<Mode>();
    // Both members may be null, when the state is not there, so users of the voice have to test
    // them.
    return PersonaVoice{.talk = ctx.state<TalkState>(), .speech = mode ? mode->speech : nullptr};
}

void forget_persona_turn(const PersonaVoice& voice, std::string_view pane) {
    if (voice.talk) talkback_forget(*voice.talk, pane);
}

boost::asio::awaitable<CommandResult> pemmo_run_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, pane);
    QV_CO_ARG(ctx, std::string, task);
    auto app = ctx.state<App>();
    // engine_state is used again for the reply after the job, so it is checked before anything
    // starts.
    if (!app || !app->files_state || !app->engine_state) co_return std::unexpected(std::string(kStillStarting));
    if (!pane_screen_on(pane)) co_return std::unexpected(std::string(kSwitchPemmoOnText));
    Runtime& runtime = ctx.app().runtime();
    auto pick = [app] { return pemmo_model_pick(*app); };
    PemmoModel model = co_await runtime.run_blocking(std::move(pick));
    // Read before the job, so the reply names the mode from the start even if the user switches it
    // meanwhile.
    const ScreenMode mode = pane_screen_mode(pane);
    const PersonaVoice voice = persona_voice(ctx);

    bar_pane_busy(pane, true);
    // Clears the busy mark on each way out, the failed one included. It refers to `pane`, which is
    // declared earlier and so outlives it.
    ScopeGuard not_busy([&pane] { bar_pane_busy(pane, false); });
    // The model is copied, not moved, because its id goes into the reply. `earlier` is empty since
    // a direct task has no chat before it.
    PemmoJob job{.pane = pane,
                 .task = std::move(task),
                 .earlier = "",
                 .model = model,
                 .news = pane_news_forward(pane, relay_sink(ctx.app())),
                 .app = app,
                 .talk = voice.talk,
                 .speech = voice.speech};
    auto running = run_pemmo_job(std::move(job));
    PemmoOutcome outcome = co_await std::move(running);
    if (auto* failed = std::get_if<PemmoFailed>(&outcome)) {
        // A job that never started, or that the user stopped, fails without a spoken word; the
        // error is returned in each case.
        if (failed->started && !stopped(*failed)) speak(voice, pane, kWentWrongSpoken);
        co_return std::unexpected(std::move(failed->error));
    }
    const PemmoDone& done = std::get<PemmoDone>(outcome);
    speak(voice, pane, done.speech_text);
    co_return Reply(json::object{{"finished", done.finished},
                                 {"why", done.chat_text},
                                 {"steps", texts(done.steps)},
                                 {"reports", texts(done.reports)},
                                 {"mode", screen_mode_word(mode)},
                                 {"model", model.id},
                                 {"starts", app->engine_state->starts.load()}});
}

bool goes_to_persona(const AnswerRequest& request) {
    // The test for an empty list must come first, as back() needs an element. A message with files
    // attached is not taken by the persona.
    return !request.messages.empty() && request.messages.back().is_user() && request.messages.back().files.empty() &&
           pane_screen_on(request.pane);
}

// Gives nullopt when the chat's own model should answer instead, an object with "error" on
// failure, and an empty object on success. `request` is held by reference across the awaits, so
// the caller must keep it alive until this ends.
boost::asio::awaitable<std::optional<json::object>> persona_answer(const AnswerRequest& request, PersonaVoice voice) {
    const std::string& pane = request.pane;
    const NewsSink tell = pane_news_forward(pane, request.reply);
    if (request.stop.is_cancelled()) co_return json::object{{"error", kPersonaStoppedText}};
    std::shared_ptr<App> app = request.app;
    Runtime& runtime = app->files_state->runtime;
    auto pick = [app] { return pemmo_model_pick(*app); };
    PemmoModel model = co_await runtime.run_blocking(std::move(pick));
    // Sent before the job is filled in, which moves the model away.
    tell(json::object{{"who", "Pemmo, " + model.name}});

    PemmoJob job{.pane = pane,
                 .task = request.messages.back().text,
                 .earlier = earlier_turns(request.messages),
                 .model = std::move(model),
                 .news = tell,
                 .app = app,
                 .talk = voice.talk,
                 .speech = voice.speech};
    auto running = run_pemmo_job(std::move(job));
    PemmoOutcome outcome = co_await std::move(running);

    if (auto* failed = std::get_if<PemmoFailed>(&outcome)) {
        // Nothing has been started yet, so the turn can be handed back: the spoken turn is
        // forgotten, the name shown above is taken back with null, and a finished step tells the
        // user why.
        if (!failed->started && !stopped(*failed)) {
            forget_persona_turn(voice, pane);
            tell(json::object{{"who", nullptr}});
            tell(json::object{
                {"step", json::object{{"id", "pemmo-" + new_uuid()},
                                      {"kind", "screen"},
                                      {"done", true},
                                      {"text", "Pemmo's model could not start, so this chat's model does it: " +
                                                   failed->error}}}});
            co_return std::nullopt;
        }
        if (!stopped(*failed)) speak(voice, pane, kWentWrongSpoken);
        co_return json::object{{"error", std::move(failed->error)}};
    }
    const PemmoDone& done = std::get<PemmoDone>(outcome);
    speak(voice, pane, done.speech_text);
    std::string text = done.chat_text.empty() ? std::string("Done.") : done.chat_text;
    // The mode is read after the job here. The suffix needs a dry run that finished and took at
    // least one step, so a plain spoken reply goes without it.
    if (pane_screen_mode(pane) == ScreenMode::DryRun && !done.steps.empty() && done.finished) text += kDryRunChatSuffix;
    tell(json::object{{"text", std::move(text)}});
    // Empty because the text has already gone out as news.
    co_return json::object{};
}

}  // namespace qv
