// Commands from the pages and events to them.
#include "platform/linux/gtk_shell_impl.h"
#include "platform/linux/main_thread.h"
#include "platform/linux/page_bridge.h"
#include "platform/linux/page_context.h"

#include <exception>

namespace qv::gtk {

namespace {

constexpr std::string_view kForeignPage = "Commands are taken only from the program's own pages.";

constexpr std::string_view kStartDrag = "__start_drag";

void begin_window_drag(ShellWindow& window) {
    GdkDisplay* display = gtk_widget_get_display(window.window.get());
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window.gtk_window(), 1, x, y, GDK_CURRENT_TIME);
}

bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page_address(uri);
}

}  // namespace

void GtkShell::handle_command(ShellWindow& window, JSCValue* message, WebKitScriptMessageReply* reply) {
    ResponderPtr responder = make_reply_responder(reply, jsc_value_get_context(message));
    // The channel exists in every page a view shows; only ours may use it.
    if (!shows_own_page(window.web_view())) return responder->reject(std::string(kForeignPage));
    g_autofree char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
    auto parsed = parse_command_message(text ? text : "");
    if (!parsed) return responder->reject(parsed.error());

    if (parsed->name == kStartDrag) {
        // Only the main window and chat windows may move themselves.
        if (window.label == "main" || window.label.starts_with("chat-")) begin_window_drag(window);
        return responder->resolve(nullptr);
    }

    CommandCall call{.name = std::move(parsed->name),
                     .args = std::move(parsed->args),
                     .window = window.label,
                     .responder = std::move(responder)};
    // The handler may close this very window; `window` is not used after it.
    // An exception must not unwind through WebKit's C frames.
    bool taken = false;
    try {
        taken = m_command_handler && m_command_handler(call);
    } catch (const std::exception& error) {
        if (call.responder) call.responder->reject("Command " + call.name + " failed: " + error.what());
        return;
    }
    if (!taken && call.responder) call.responder->reject(unknown_command_text(call.name));
}

void GtkShell::emit(std::string_view event, const json::value& payload) {
    send_event(std::nullopt, std::string(event), payload);
}

void GtkShell::emit_to(std::string_view label, std::string_view event, const json::value& payload) {
    send_event(std::string(label), std::string(event), payload);
}

void GtkShell::send_event(std::optional<std::string> target, std::string event, json::value payload) {
#ifdef QUORVANE_TEST_BUILD
    if (m_event_observer) m_event_observer(target ? *target : std::string_view(), event, payload);
#endif
    // Events leave in the order they were sent: one sent on the main thread
    // waits behind those that other threads have already posted.
    if (on_main_thread() && m_events_posted.load() == 0) return deliver_event(target, event, payload);
    m_events_posted.fetch_add(1);
    run_on_main([target = std::move(target), event = std::move(event), payload = std::move(payload)](GtkShell& shell) {
        shell.m_events_posted.fetch_sub(1);
        shell.deliver_event(target, event, payload);
    });
}

void GtkShell::deliver_event(const std::optional<std::string>& target, std::string_view event,
                             const json::value& payload) {
    const std::string script = delivery_script(event, target, write_json(payload));
    for (const auto& window : m_windows) {
        if (target && window->label != *target) continue;
        if (!shows_own_page(window->web_view())) continue;
        webkit_web_view_evaluate_javascript(window->web_view(), script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
        // What the page draws for the event decides what it shows.
        if (window->shape_from_page) reshape_from_page(*window);
    }
}

#ifdef QUORVANE_TEST_BUILD

namespace {

// The page turns the result into JSON text itself: WebKit hands objects to
// the UI process as dictionaries that lose the order of their keys.
constexpr std::string_view kScriptStart = "const __quorvaneResult = await (async () => {\n";
constexpr std::string_view kScriptEnd = "\n})();\nreturn JSON.stringify(__quorvaneResult) ?? null;";

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Shell::ScriptDone> done(static_cast<Shell::ScriptDone*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(JSCValue) value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) return (*done)(std::unexpected(error ? std::string(error->message) : std::string(kScriptFailedText)));
    if (!jsc_value_is_string(value)) return (*done)(json::value());
    g_autofree char* text = jsc_value_to_string(value);
    auto parsed = parse_json(text);
    if (!parsed) return (*done)(std::unexpected("The script's result is not JSON: " + parsed.error()));
    (*done)(std::move(*parsed));
}

}  // namespace

void GtkShell::evaluate_script(std::string_view label, std::string script, ScriptDone done) {
    ShellWindow* window = find_window(label);
    if (!window) return done(std::unexpected(no_window_called(label)));
    const std::string body = std::string(kScriptStart) + script + std::string(kScriptEnd);
    webkit_web_view_call_async_javascript_function(window->web_view(), body.c_str(), static_cast<gssize>(body.size()),
                                                   nullptr, nullptr, nullptr, nullptr, on_script_done,
                                                   new ScriptDone(std::move(done)));
}

void GtkShell::set_event_observer(EventObserver observer) { m_event_observer = std::move(observer); }

#endif

}  // namespace qv::gtk
