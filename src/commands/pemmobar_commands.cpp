/*
 * Turns the page's calls about the bar into calls on the bar that program_bar() hands out when the
 * command runs. A command that needs it answers with still_starting() while there is none. The
 * drag and the typed text run as blocking work that holds its own copy of the handle, and the
 * coroutine waits for the result. Typed text goes first to the spoken screen commands and reaches
 * the chat only when none of them matched.
 */
#include "commands/pemmobar_commands.h"

#include "screen/bar/bar_state.h"
#include "screen/spoken_command.h"
#include "util/runtime.h"
#include "util/text.h"
#include "voice/listen_mode.h"

namespace qv {

namespace {

namespace asio = boost::asio;

std::unexpected<std::string> still_starting() { return std::unexpected(std::string(kStillStarting)); }

}  // namespace

CommandResult pemmobar_state_command(CommandContext&) {
    auto bar = program_bar();
    if (!bar) return still_starting();
    return Reply(bar->state_json());
}

asio::awaitable<CommandResult> pemmobar_drag_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, double, dx);
    QV_CO_ARG(ctx, bool, end);
    auto bar = program_bar();
    if (!bar) co_return still_starting();
    // The window calls wait for the main thread.
    auto work = [bar, dx, end] { return bar->drag(dx, end); };
    auto dragged = co_await ctx.app().runtime().settle_blocking("pemmobar_drag", std::move(work));
    if (!dragged) co_return std::unexpected(std::move(dragged.error()));
    co_return Reply(std::move(*dragged));
}

// The window is checked first, so a call naming an unknown window leaves the keyboard where it is.
CommandResult pemmobar_refocus_command(CommandContext& ctx) {
    if (!ctx.app().shell().has_window(ctx.window())) return std::unexpected("There is no window " + ctx.window());
    // The runner's own keyboard needs the window the user was in.
    ctx.app().shell().give_back_keyboard();
    return Reply();
}

CommandResult pemmobar_test_command(CommandContext& ctx) {
    QV_ARG(ctx, std::string, what);
    QV_OPTIONAL_ARG(ctx, std::string, pane);
    // Read only so that a malformed call is refused as any other; the command does nothing here.
    (void)what;
    (void)pane;
    return std::unexpected(std::string(kOnlyInTestRunText));
}

asio::awaitable<CommandResult> pemmobar_send_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, std::string, text);
    // Trimming comes before the cut, so leading spaces use up none of the kMostBarTextChars. Text
    // of nothing but whitespace ends up empty and is refused before a pane is taken.
    std::string typed(first_chars(trim_unicode_whitespace(text), kMostBarTextChars));
    if (typed.empty()) co_return std::unexpected(std::string(kTypeForPemmoText));
    auto bar = program_bar();
    if (!bar) co_return still_starting();
    auto work = [bar, typed = std::move(typed)]() -> std::expected<json::value, std::string> {
        // The command and the chat both get this one pane; without it neither runs.
        auto pane = bar->take_typed_pane();
        if (!pane) return std::unexpected(std::move(pane.error()));
        json::value answer = run_spoken_screen_command(*pane, typed);
        const json::object* object = answer.if_object();
        const json::value* matched = object ? object->if_contains("matched") : nullptr;
        // Only a `matched` that is the boolean true keeps the text out of the chat. An answer that
        // is no object, lacks the field or holds another type there counts as no match. The answer
        // is returned either way.
        if (!(matched && matched->is_bool() && matched->get_bool())) bar->send_to_chat(*pane, typed);
        return answer;
    };
    auto sent = co_await ctx.app().runtime().settle_blocking("pemmobar_send", std::move(work));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return Reply(std::move(*sent));
}

asio::awaitable<CommandResult> pemmobar_mic_command(CommandContext& ctx) {
    QV_CO_ARG(ctx, bool, on);
    QV_CO_OPTIONAL_ARG(ctx, std::string, mic);
    auto bar = program_bar();
    auto voice = ctx.state<Voice>();
    auto mode = ctx.state<Mode>();
    if (!bar || !voice || !mode) co_return still_starting();
    AppContext& app = ctx.app();
    // The callback holds its own voice and mode handles but only a reference to the app, which
    // must therefore outlive it.
    BarListen listen = [&app, voice, mode](ListenRequest request) {
        return start_listening(app, voice, mode, std::move(request));
    };
    auto switching = bar->mic(ctx.window(), on, std::move(mic), std::move(listen));
    auto switched = co_await std::move(switching);
    if (!switched) co_return std::unexpected(std::move(switched.error()));
    co_return Reply();
}

}  // namespace qv
