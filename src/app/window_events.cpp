#include "app/window_events.h"

#include "agents/claude_launch.h"
#include "agents/engine_state.h"
#include "apps/skills_registry.h"

#include "commands/window_commands.h"
#include "core/app.h"
#include "core/attachments.h"
#include "core/windows.h"
#include "remote/device_server.h"
#include "schedule/updates.h"
#include "screen/bar/bar_start.h"
#include "screen/bar/bar_windows.h"
#include "util/runtime.h"
#include "voice/listen_mode.h"
#include "voice/whisper_helper.h"

namespace qv {

namespace {

namespace asio = boost::asio;

void emit_over(AppContext& app, const std::string& label, bool flag) {
    app.shell().emit_to(label, "over", json::value(flag));
}

void read_dropped_files(AppContext& app, std::string label, std::vector<std::filesystem::path> paths) {
    app.runtime().spawn("read dropped files",
                        [](AppContext& app, std::string label,
                           std::vector<std::filesystem::path> paths) -> asio::awaitable<void> {
                            emit_over(app, label, false);
                            auto store = app.state<App>()->store;
                            json::array records = co_await app.runtime().run_blocking([&] {
                                json::array out;
                                for (const auto& path : paths) out.push_back(read_attachment(*store, path));
                                return out;
                            });
                            app.shell().emit_to(label, "dropped", records);
                        }(app, std::move(label), std::move(paths)));
}

void forget_closed_window(AppContext& app, std::string label) {
    app.runtime().spawn("forget closed window", [](AppContext& app, std::string label) -> asio::awaitable<void> {
        co_await sleep_for(kForgetClosedWindow);
        app.state<Windows>()->forget(label);
        list_own_windows(app);
    }(app, std::move(label)));
}

}  // namespace

CloseAnswer on_window_event(AppContext& app, const WindowEvent& event) {
    switch (event.kind) {
    case WindowEventKind::DragEnter:
        emit_over(app, event.label, true);
        break;
    case WindowEventKind::DragOver:
        break;
    case WindowEventKind::DragLeave:
        emit_over(app, event.label, false);
        break;
    case WindowEventKind::Drop:
        read_dropped_files(app, event.label, event.paths);
        break;
    case WindowEventKind::CloseRequested:
        app.shell().emit_to(event.label, "closing", nullptr);
        close_window_later(app, event.label);
        return CloseAnswer::Keep;
    case WindowEventKind::Destroyed:
        if (event.label.starts_with("chat-")) forget_closed_window(app, event.label);
        // The persona's windows go with the main window.
        if (event.label == "main") app.shell().post_to_main([&app] { destroy_persona_windows(app.shell()); });
        // The program ends with its last window.
        app.shell().post_to_main([&app] {
            if (app.shell().window_labels().empty()) app.shell().quit(0);
        });
        break;
    }
    return CloseAnswer::Close;
}

std::function<void()> quit_request_handler(AppContext& app) {
    // The shell calls it on the main thread only, so `asked` needs no lock.
    return [&app, asked = false]() mutable {
        Shell& shell = app.shell();
        if (std::exchange(asked, true) || shell.window_labels().empty()) {
            shell.quit(0);
            return;
        }
        // The main window's page saves, ends its window and so closes the others.
        if (shell.has_window("main")) (void)shell.request_close("main");
        // Its own grace ended it before and left the others open.
        else close_other_windows(app);
        app.runtime().spawn("quit deadline", [](AppContext& app) -> asio::awaitable<void> {
            co_await sleep_for(kQuitDeadline);
            app.shell().post_to_main([&app] { app.shell().quit(0); });
        }(app));
    };
}

namespace {

// Takes a table's contents out under its own lock, so that the children are
// ended with no lock held.
template <class Table>
Table take_out(std::mutex& lock, Table& table) {
    std::lock_guard guard(lock);
    return std::exchange(table, Table{});
}

}  // namespace

void on_app_exit(AppContext& app) {
    // Listening ends (and speech is hushed) before the Whisper helper goes.
    end_persona_bar(app);
    if (auto mode = app.state<Mode>()) stop_listening(*mode);
    if (auto voice = app.state<Voice>()) stop_whisper_helper(*voice);
    // A download in progress must not hold up the end.
    if (auto updates = app.state<UpdateState>()) updates->stop();
    end_remote_access_at_exit(app);
    auto state = app.state<App>();
    if (!state || !state->engine_state) return;
    EngineState& engines = *state->engine_state;
    for (auto& warm : take_out(engines.reviewers_lock, engines.reviewers)) stop_claude_process(*warm.process);
    if (auto helper = take_out(engines.screen_helper_lock, engines.screen_helper)) stop_claude_process(**helper);
    if (auto skills = app.state<SkillsState>()) close_all_servers(*skills);
    for (auto& [pane, process] : take_out(engines.claude_lock, engines.claude)) stop_claude_process(*process);
    // The key agent's slot is only tried: a task holding it must not stall the exit.
    if (auto held = engines.key_agent_lock.try_lock())
        if (auto key_agent = std::exchange(engines.key_agent, std::nullopt)) stop_rpc_agent(*key_agent->second);
    // The router's child has no answer to end.
    if (auto router = take_out(engines.router_lock, engines.router)) kill_child_group(*(*router)->child);
    // The JSON-RPC agents' answers are not ended here; their children are killed.
    for (auto& [name, agent] : take_out(engines.agents_lock, engines.agents)) stop_rpc_agent(*agent);
}

}  // namespace qv
