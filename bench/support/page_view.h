// The program's own page in a bare WebKitGTK window with the program's own
// page bridge, for benchmarks that time the page itself: the page's commands
// go to the benchmark's answer function, events reach the page as the shell
// delivers them, and the processor time of the page's main thread (the web
// process's first thread) can be read around a step.
#pragma once

#include "platform/linux/page_bridge.h"
#include "support/page_files.h"
#include "support/process_tree.h"
#include "util/json.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::bench {

class PageView {
public:
    using Clock = std::chrono::steady_clock;
    // The answer to one command of the page, by its name and arguments.
    using Answer = std::function<json::value(const std::string& name, const json::object& args)>;

    // Opens the window (1280 by 840) with the page's bridge; nothing is
    // loaded yet. `start_scripts` run at each document's start after the
    // bridge, before the page's own scripts.
    explicit PageView(Answer answer, const std::vector<std::string>& start_scripts = {})
        : m_answer(std::move(answer)) {
        use_software_rendering_without_a_gpu();
        gtk_init(nullptr, nullptr);
        WebKitWebContext* context = page_files_context();
        WebKitUserContentManager* scripts = webkit_user_content_manager_new();
        add_start_script(scripts, gtk::bridge_script("main"));
        for (const std::string& source : start_scripts) add_start_script(scripts, source);
        webkit_user_content_manager_register_script_message_handler_with_reply(scripts, gtk::kCommandChannel, nullptr);
        const std::string signal = std::string("script-message-with-reply-received::") + gtk::kCommandChannel;
        g_signal_connect(scripts, signal.c_str(), G_CALLBACK(on_command), this);

        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 1280, 840);
        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", scripts, nullptr));
        gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
        gtk_widget_show_all(m_window);
        gtk_window_present(GTK_WINDOW(m_window));
    }
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    // The answer to the commands a page sends as it starts, for a profile
    // holding `chats` and nothing else; null for every other command.
    static json::value start_answer(const std::string& name, json::value chats = json::array{}) {
        if (name == "load")
            return json::object{{"chats", std::move(chats)},
                                {"models", json::array{}},
                                {"settings", json::object{{"last", nullptr}, {"layout", nullptr}}},
                                {"folders", json::array{}},
                                {"shelf", json::object{}},
                                {"claudeKey", false}};
        if (name == "profile") return json::object{{"name", "bench"}, {"quiet", true}};
        if (name == "newer") return false;
        if (name == "away" || name == "models") return json::array{};
        return nullptr;
    }

    GtkWidget* window() const { return m_window; }
    WebKitWebView* view() const { return m_view; }

    // Loads index.html afresh and waits until `ready` (a function body) is true.
    bool open(const std::string& ready, Clock::duration limit) {
        m_web_process = 0;
        webkit_web_view_load_uri(m_view, "quorvane://app/index.html");
        const auto deadline = Clock::now() + limit;
        // The old page may still answer true before the new one replaces it.
        while (Clock::now() < deadline && webkit_web_view_is_loading(m_view)) g_main_context_iteration(nullptr, TRUE);
        while (Clock::now() < deadline) {
            auto answer = run(ready, std::chrono::seconds(5));
            if (answer && *answer == "true") return true;
        }
        return false;
    }

    // Runs `script` (a function body, which may await) in the page and waits
    // for its value as JSON text, or "error: " and the reason.
    std::optional<std::string> run(const std::string& script, Clock::duration limit) {
        m_result.reset();
        webkit_web_view_call_async_javascript_function(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                                        nullptr, nullptr, nullptr, nullptr, on_result, this);
        const auto deadline = Clock::now() + limit;
        while (!m_result && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
        return m_result;
    }

    // Hands one event to every listener of the page, as the shell does.
    void deliver(std::string_view event, const json::value& payload) {
        const std::string script = gtk::delivery_script(event, std::nullopt, write_json(payload));
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }

    // Turns the window's main loop until `done` is true; false at the limit.
    template <class Done>
    bool spin_until(Done done, Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() >= deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
        }
        return true;
    }

    // Seconds the page's main thread has run so far, or none when its process cannot be read.
    std::optional<double> main_thread_seconds() {
        if (!m_web_process) m_web_process = web_process();
        std::ifstream stat("/proc/" + std::to_string(m_web_process) + "/schedstat");
        double nanoseconds = 0;
        if (!m_web_process || !(stat >> nanoseconds)) return std::nullopt;
        return nanoseconds / 1e9;
    }

private:
    static void add_start_script(WebKitUserContentManager* scripts, const std::string& source) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
    }

    static pid_t web_process() {
        for (pid_t pid : process_tree(::getpid()))
            if (pid != ::getpid() && process_name(pid).starts_with("WebKitWebProces")) return pid;
        return 0;
    }

    static gboolean on_command(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<PageView*>(data);
        auto responder = gtk::make_reply_responder(reply, jsc_value_get_context(message));
        g_autofree char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : nullptr;
        auto call = gtk::parse_command_message(text ? text : "");
        if (!call) {
            responder->reject(call.error());
            return TRUE;
        }
        responder->resolve(self->m_answer(call->name, call->args ? *call->args : json::object{}));
        return TRUE;
    }

    static void on_result(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<PageView*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
            self->m_result = std::string("error: ") + (error ? error->message : "unknown");
            if (error) g_error_free(error);
            return;
        }
        char* json = jsc_value_to_json(value, 0);
        self->m_result = json ? json : "null";
        g_free(json);
        g_object_unref(value);
    }

    Answer m_answer;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::optional<std::string> m_result;
    pid_t m_web_process = 0;
};

}  // namespace qv::bench
