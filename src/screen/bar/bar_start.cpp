/*
 * Wires one PersonaBar to the shell, the store, talk-back and voice mode. The hooks installed here
 * find the bar again through program_bar on each call instead of holding it, so an event that
 * comes after the bar is gone does nothing. Start-up also installs the Escape watch, and the end
 * takes the parts down in a fixed order on the main thread.
 */
#include "screen/bar/bar_start.h"

#include "screen/bar/bar_windows.h"
#include "screen/pemmo/persona_job.h"
#include "screen/pemmo/talk_back.h"
#include "screen/screen_stop.h"
#include "util/runtime.h"
#include "voice/listen_mode.h"

namespace qv {

namespace asio = boost::asio;

std::shared_ptr<PersonaBar> start_persona_bar(AppContext& app, StoreRef store, std::shared_ptr<TalkState> talk,
                                              const std::shared_ptr<Mode>& mode,
                                              const std::shared_ptr<Voice>& voice) {
    // The stop callback is stored in the bar, so it holds mode and voice weakly and does not
    // prolong their lives; if either is gone there is nothing left to stop.
    const std::weak_ptr<Mode> weak_mode = mode;
    const std::weak_ptr<Voice> weak_voice = voice;
    // The bar's listening ends as the microphone button's off does.
    auto stop_listening = [&app, weak_mode, weak_voice] {
        auto shared_mode = weak_mode.lock();
        auto shared_voice = weak_voice.lock();
        if (!shared_mode || !shared_voice) return;
        app.runtime().spawn("bar listening stop", [&app, shared_mode, shared_voice]() -> asio::awaitable<void> {
            ListenRequest off{.window = std::string(kBarLabel), .pane = {}, .on = false, .mic = std::nullopt};
            auto stopping = start_listening(app, shared_voice, shared_mode, std::move(off));
            // Turning voice mode off does not fail.
            (void)co_await std::move(stopping);
        });
    };
    auto bar = std::make_shared<PersonaBar>(BarSetup{
        .windows = shell_window_layer(app.shell(), app.test_run()),
        .emit =
            [&app](std::string_view window, std::string_view event, const json::value& payload) {
                // An empty window name selects the shell's untargeted emit; send_switches and
                // send_to_chat rely on this.
                if (window.empty()) app.shell().emit(event, payload);
                else app.shell().emit_to(window, event, payload);
            },
        .store = std::move(store),
        .talk = std::move(talk),
        .test_run = app.test_run(),
        .later = {},
        .stop_listening = std::move(stop_listening),
    });
    set_program_bar(bar);
    mode->bar_talk = [](const json::object& payload) {
        if (auto shared = program_bar()) shared->talk_event(payload, [] { bar_stop(); });
    };
    set_bar_pane_busy([](std::string_view pane, bool busy) {
        if (auto shared = program_bar()) shared->pane_busy(pane, busy);
    });
    // Esc twice reaches all screen work, not only a run that acts.
    if (auto watch = make_program_escape_watch()) {
        // The watch is registered first because the next line moves the pointer into the app's
        // states.
        set_program_escape_watch(watch);
        app.states().put(std::move(watch));
    }
    return bar;
}

TalkBarHooks program_bar_hooks() {
    return TalkBarHooks{
        .push_bar_state = [] { if (auto bar = program_bar()) bar->push_state(); },
        .send_bubbles = [] { if (auto bar = program_bar()) bar->push_bubbles(); },
        .update_windows = [] { if (auto bar = program_bar()) bar->update_windows(); },
    };
}

void end_persona_bar(AppContext& app) {
    if (auto watch = app.state<EscapeWatch>()) watch->shut_down();
    // The bar ends before the windows are destroyed: once its job thread is joined, no queued
    // run_windows can make them again. Parts that were not registered are skipped.
    if (auto bar = app.state<PersonaBar>()) bar->shut_down();
    if (auto talk = app.state<TalkState>()) shut_down_talk_back(*talk);
    destroy_persona_windows(app.shell());
}

}  // namespace qv
