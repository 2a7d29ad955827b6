// Answer drawing in WebKitGTK: the time to draw and lay out a chat whose
// answer is one unbroken line of 200,000 characters, beside the same
// characters split in lines of 100. The page is the program's own, in a bare
// web view whose shell answers the page's first commands with that chat.
#include "support/page_files.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 5;
constexpr int kAnswerChars = 200'000;
constexpr int kLineChars = 100;
constexpr auto kPageLimit = std::chrono::seconds(60);
constexpr auto kDrawLimit = std::chrono::seconds(300);

// Runs before the page's scripts: a shell that answers `load` with two chats
// holding the same characters, "one" in one line and "lines" in lines.
std::string fake_shell_script() {
    return R"JS(
(function () {
  const letters = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  let text = '';
  for (let i = 0; i < )JS" + std::to_string(kAnswerChars) + R"JS(; i++) text += letters[(i * 7919) % 64];
  const lines = text.replace(/(.{)JS" + std::to_string(kLineChars) + R"JS(})/g, '$1\n');
  const chat = (id, answer) => ({ id, title: id, panes: [{ id: id + '-pane', pick: { kind: 'claude', model: 'opus' },
    messages: [{ id: id + '-q', role: 'user', text: 'Show me the data' }, { id: id + '-a', role: 'assistant', text: answer, who: 'Opus' }] }] });
  const answers = {
    load: { chats: [chat('one', text), chat('lines', lines)], models: [], settings: { last: null, layout: null }, folders: [], shelf: {}, claudeKey: false },
    profile: { name: 'bench', quiet: true }, newer: false, away: [], models: [],
  };
  window.__SHELL__ = {
    label: 'main',
    core: { invoke(name) { return Promise.resolve(Object.prototype.hasOwnProperty.call(answers, name) ? answers[name] : null); } },
    event: { listen() { return Promise.resolve(() => {}); } },
    window: { startDragging() {} },
  };
})();
)JS";
}

struct Page {
    WebKitWebView* view = nullptr;
    std::optional<std::string> answer;  // the last script's value as JSON text, or its error
};

// Runs `script` (a function body) in the page and waits for its value.
std::optional<std::string> run(Page& page, const std::string& script, Clock::duration limit) {
    page.answer.reset();
    webkit_web_view_call_async_javascript_function(
        page.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* page = static_cast<Page*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (!value) {
                page->answer = std::string("error: ") + (error ? error->message : "unknown");
                if (error) g_error_free(error);
                return;
            }
            char* json = jsc_value_to_json(value, 0);
            page->answer = json ? json : "null";
            g_free(json);
            g_object_unref(value);
        },
        &page);
    const auto deadline = Clock::now() + limit;
    while (!page.answer && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    return page.answer;
}

// Milliseconds to draw the chat `id` from nothing and lay it out, or none.
std::optional<double> draw_ms(Page& page, const std::string& id) {
    auto answer = run(page,
                      "const v = all()[0]; const c = chats.find((x) => x.id === '" + id +
                          "'); if (v.chat !== c) show(c); v.drawn = null; v.log.replaceChildren();"
                          " document.body.offsetHeight; const t0 = performance.now(); drawView(v);"
                          " document.body.offsetHeight; return performance.now() - t0;",
                      kDrawLimit);
    if (!answer || answer->starts_with("error")) {
        std::printf("answer_drawing: %s failed: %s\n", id.c_str(), answer ? answer->c_str() : "it took too long");
        return std::nullopt;
    }
    return std::strtod(answer->c_str(), nullptr);
}

struct Spread {
    double min = 0;
    double median = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

}  // namespace

int main() {
    if (!std::getenv("DISPLAY")) {
        std::puts("answer_drawing: no display; skipped (run under Xvfb or a desktop)");
        return 0;
    }
    qv::bench::use_software_rendering_without_a_gpu();
    gtk_init(nullptr, nullptr);
    WebKitWebContext* context = qv::bench::page_files_context();
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    const std::string shell = fake_shell_script();
    WebKitUserScript* script =
        webkit_user_script_new(shell.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 840);
    Page page;
    page.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                             scripts, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(page.view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(page.view, "quorvane://app/index.html");

    const auto deadline = Clock::now() + kPageLimit;
    bool ready = false;
    while (!ready && Clock::now() < deadline) {
        auto answer = run(page, "return typeof all === 'function' && all().length > 0 && chats.length === 2;",
                          std::chrono::seconds(5));
        ready = answer && *answer == "true";
    }
    if (!ready) {
        std::puts("answer_drawing: the page did not start");
        return 1;
    }

    std::vector<double> one, lines, ratios;
    for (int round = 0; round < kRounds; ++round) {
        auto a = draw_ms(page, "one");
        auto b = draw_ms(page, "lines");
        if (!a || !b) return 1;
        one.push_back(*a);
        lines.push_back(*b);
        ratios.push_back(*b > 0 ? *a / *b : 0);
    }
    const Spread o = spread(one), l = spread(lines), r = spread(ratios);
    std::printf("answer_drawing: one line of %d characters: min %.1f ms, median %.1f ms\n", kAnswerChars, o.min,
                o.median);
    std::printf("answer_drawing: the same in lines of %d: min %.1f ms, median %.1f ms\n", kLineChars, l.min, l.median);
    std::printf("ratio one line / lines = min %.2f, median %.2f\n", r.min, r.median);
    return 0;
}
