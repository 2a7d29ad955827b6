#include "app/window_events.h"

#include "commands/window_commands.h"
#include "core/app.h"
#include "core/attachments.h"
#include "core/windows.h"
#include "util/runtime.h"

namespace qv {

namespace {

namespace asio = boost::asio;

void emit_over(AppContext& app, const std::string& label, bool flag) {
    app.shell().emit_to(label, "over", json::value(flag));
}

// Destroys the window after the grace; a window its page ended sooner is gone already.
void close_window_later(AppContext& app, std::string label) {
    app.runtime().spawn("close window", [](AppContext& app, std::string label) -> asio::awaitable<void> {
        co_await sleep_for(kCloseGrace);
        app.shell().post_to_main([&app, label] { (void)app.shell().destroy_window(label); });
    }(app, std::move(label)));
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
    // The in-app browser's views are left alone and close at once.
    if (event.label.starts_with("browser-")) return CloseAnswer::Close;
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
        // The program ends with its last window.
        app.shell().post_to_main([&app] {
            if (app.shell().window_labels().empty()) app.shell().quit(0);
        });
        break;
    }
    return CloseAnswer::Close;
}

void close_other_windows(AppContext& app) {
    for (const auto& label : app.shell().window_labels()) {
        if (label == "main") continue;
        app.shell().emit_to(label, "closing", nullptr);
        close_window_later(app, label);
    }
}

void on_app_exit(AppContext&) {
    // Each shared record that owns child processes or running answers ends
    // them here, in this order: listen mode and speech, the Whisper process,
    // then the engines' processes and the user's MCP servers. None of those
    // records exists in this build yet.
}

}  // namespace qv
