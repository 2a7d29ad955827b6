// A long answer while it streams, in WebKitGTK: a 200,000-character answer
// comes into a chat in 1,000 pieces, as `reply` news through the program's
// own page bridge, until the page has drawn it; beside it, the same answer
// drawn once from nothing. Each costs the processor time of the page's main
// thread (the web process's first thread), so that the stream's pace, which
// leaves that thread idle in between, does not count. Meanwhile keys are
// typed into the message box as key events to the window, and each one's
// delay until a frame shows it in the box is measured. The page is the
// program's own, in a bare web view whose shell answers the page's commands.
#include "support/page_view.h"
#include "support/ratios.h"
#include "util/json.h"

#include <benchmark/benchmark.h>
#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAnswerChars = 200'000;
constexpr int kPieces = 1'000;
// A fast model's pace (the whole answer in about a second) and a quick typist's.
constexpr auto kPieceEvery = std::chrono::microseconds(1000);
constexpr auto kKeyEvery = std::chrono::milliseconds(80);
constexpr auto kPageLimit = std::chrono::seconds(60);
constexpr auto kRunLimit = std::chrono::seconds(300);
constexpr const char* kQuestion = "Walk me through the whole module";

// An answer as models write them: headings, paragraphs with inline marks and
// links, lists, tables and code blocks, cut to the exact length.
std::string long_answer() {
    std::string text;
    for (int n = 1; static_cast<int>(text.size()) < kAnswerChars; ++n) {
        const std::string k = std::to_string(n);
        text += "## Step " + k + "\n\nThis part explains step " + k +
                " with **bold words**, `inline code` and a link https://example.com/docs/" + k +
                " for the details.\nIt goes on for a second line, *leaning* a little.\n\n"
                "- the first thing to check\n- the second, with `code`\n- the third\n\n"
                "| name | value |\n|---|---|\n| a | " + k + " |\n| b | " + std::to_string(2 * n) +
                " |\n\n```cpp\nint step_" + k + "(int x) {\n    return x * " + k +
                " < 100 ? x : -x;\n}\n```\n\n";
    }
    text.resize(kAnswerChars);
    return text;
}

// Runs in the page before its scripts: records, for each change of the
// message box, its length and the wall-clock time of the frame that shows it.
constexpr const char* kKeyRecorder = R"JS(
(function () {
  window.__keys = [];
  document.addEventListener('input', (e) => {
    if (!e.target.matches || !e.target.matches('textarea.text')) return;
    const n = e.target.value.length;
    requestAnimationFrame(() => window.__keys.push([n, performance.timeOrigin + performance.now()]));
  }, true);
})();
)JS";

struct Bench {
    std::unique_ptr<qv::bench::PageView> page;
    std::string asked_pane;  // the pane of the last `ask`
};

Bench g;

// The page's commands, answered as the backend would for a fresh profile.
qv::json::value command_answer(const std::string& name, const qv::json::object& args) {
    if (name == "ask")
        if (const auto* pane = args.if_contains("pane"); pane && pane->is_string())
            g.asked_pane = std::string(pane->get_string());
    return qv::bench::PageView::start_answer(name);
}

// One key typed on the keyboard: its press and release, as the window gets them.
void type_key(guint keyval) {
    GdkWindow* window = gtk_widget_get_window(g.page->window());
    GdkDisplay* display = gdk_window_get_display(window);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = TRUE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        event->key.group = count > 0 ? static_cast<guint8>(keys[0].group) : 0;
        const gunichar letter = gdk_keyval_to_unicode(keyval);
        char utf8[8] = {};
        event->key.length = g_unichar_to_utf8(letter, utf8);
        event->key.string = g_strdup(utf8);
        gdk_event_set_device(event, keyboard);
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

double wall_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

struct KeyDelays {
    double largest = 0;
    double median = 0;
};

std::vector<double> g_largest_key_ms;
std::vector<double> g_median_key_ms;

// Matches each key with the first frame that showed the box at least that long.
std::optional<KeyDelays> key_delays(const std::vector<double>& sent, std::size_t start_length) {
    // The last key may still be on its way.
    auto answer = g.page->run("const want = " + std::to_string(start_length + sent.size()) +
                          "; const until = Date.now() + 10000;"
                          " while (!window.__keys.some(([n]) => n >= want) && Date.now() < until)"
                          "   await new Promise((r) => setTimeout(r, 10));"
                          " return window.__keys.splice(0);",
                      std::chrono::seconds(20));
    if (!answer || answer->starts_with("error")) return std::nullopt;
    auto parsed = qv::parse_json(*answer);
    if (!parsed || !parsed->is_array()) return std::nullopt;
    std::vector<double> delays;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const std::size_t wanted = start_length + i + 1;
        std::optional<double> shown;
        for (const auto& entry : parsed->get_array()) {
            const auto& pair = entry.as_array();
            if (static_cast<std::size_t>(pair.at(0).to_number<double>()) >= wanted) {
                shown = pair.at(1).to_number<double>();
                break;
            }
        }
        if (!shown) {
            std::fprintf(stderr, "answer_streaming: key %zu of %zu never showed; the box showed: %s\n", i + 1,
                         sent.size(), answer->substr(0, 400).c_str());
            return std::nullopt;
        }
        delays.push_back(*shown - sent[i]);
    }
    std::sort(delays.begin(), delays.end());
    return KeyDelays{delays.back(), delays[delays.size() / 2]};
}

// Starts an answer in a new chat, streams it in, and waits until the page
// has drawn the finished answer. Seconds, or none with the reason given.
std::optional<double> stream_once(benchmark::State& state, const std::string& text) {
    g.asked_pane.clear();
    auto started = g.page->run("const v = fresh(all()[0]); v.text.value = " + qv::write_json(qv::json::string(kQuestion)) +
                           "; v.form.requestSubmit(); document.body.offsetHeight; return v.text.value.length;",
                       std::chrono::seconds(10));
    g.page->spin_until([] { return !g.asked_pane.empty(); }, std::chrono::seconds(10));
    if (!started || started->starts_with("error") || g.asked_pane.empty()) {
        state.SkipWithError(("the page did not ask for an answer: " + started.value_or("no answer")).c_str());
        return std::nullopt;
    }
    gtk_widget_grab_focus(GTK_WIDGET(g.page->view()));
    auto focused = g.page->run("const v = all()[0]; v.text.focus(); window.__keys.length = 0; return document.activeElement === v.text;",
                       std::chrono::seconds(10));
    if (!focused || *focused != "true") {
        state.SkipWithError("the message box could not take the keys");
        return std::nullopt;
    }

    // The pieces go as the shell hands over news, without waiting for the page.
    const std::string pane = g.asked_pane;
    const std::size_t piece = text.size() / kPieces;
    std::vector<double> sent;
    const auto t0 = Clock::now();
    const auto busy0 = g.page->main_thread_seconds();
    auto next_key = t0 + kKeyEvery / 2;
    // Each turn of the window's main loop first takes what came in (the
    // answers the view's keys wait for), as the program's own loop does.
    for (int i = 0; i < kPieces;) {
        bool busy = false;
        while (g_main_context_iteration(nullptr, FALSE)) busy = true;
        const auto now = Clock::now();
        if (now >= next_key) {
            sent.push_back(wall_ms());
            type_key(GDK_KEY_a + static_cast<guint>(sent.size() % 26));
            next_key += kKeyEvery;
            busy = true;
        }
        for (; i < kPieces && now >= t0 + i * kPieceEvery; ++i, busy = true) {
            const std::size_t from = static_cast<std::size_t>(i) * piece;
            const std::size_t size = i == kPieces - 1 ? text.size() - from : piece;
            g.page->deliver("reply",
                            qv::json::object{{"pane", pane}, {"news", qv::json::object{{"text", text.substr(from, size)}}}});
        }
        if (!busy) g_usleep(50);
    }
    g.page->deliver("reply", qv::json::object{{"pane", pane}, {"end", qv::json::object{}}});
    // Drawn: the answer has its whole text and no clock, and a frame has laid it out.
    auto drawn = g.page->run("const want = " + std::to_string(text.size()) +
                         ";"
                         " for (;;) {"
                         "   const a = all()[0].log.querySelector('article.m:not(.user)');"
                         "   const w = a && a.querySelector('.words');"
                         "   if (w && !a.querySelector('.clock') && !busy[paneOf(all()[0].chat).id]) break;"
                         "   await new Promise((r) => requestAnimationFrame(r));"
                         " }"
                         " document.body.offsetHeight;"
                         " return paneOf(all()[0].chat).messages[1].text.length === want;",
                     kRunLimit);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto busy1 = g.page->main_thread_seconds();
    if (!busy0 || !busy1) {
        state.SkipWithError("the page's main thread could not be read");
        return std::nullopt;
    }
    if (!drawn || *drawn != "true") {
        state.SkipWithError(("the answer was not drawn: " + drawn.value_or("it took too long")).c_str());
        return std::nullopt;
    }
    auto delays = key_delays(sent, 0);
    if (!delays) {
        state.SkipWithError("a typed key never showed in the box");
        return std::nullopt;
    }
    g_largest_key_ms.push_back(delays->largest);
    g_median_key_ms.push_back(delays->median);
    state.counters["key_largest_ms"] = delays->largest;
    state.counters["key_median_ms"] = delays->median;
    state.counters["wall_ms"] = wall * 1000;
    return *busy1 - *busy0;
}

void streaming(benchmark::State& state) {
    const std::string text = long_answer();
    for (auto _ : state) {
        auto seconds = stream_once(state, text);
        if (!seconds) return;
        state.SetIterationTime(*seconds);
    }
}

// The same finished answer drawn once from nothing, as a chat that opens,
// until the frame that shows it.
void drawing_once(benchmark::State& state) {
    for (auto _ : state) {
        if (!g.page->run("const v = all()[0]; v.drawn = null; v.log.replaceChildren(); document.body.offsetHeight;"
                 " return true;", kRunLimit)) {
            state.SkipWithError("the chat could not be emptied");
            return;
        }
        const auto busy0 = g.page->main_thread_seconds();
        auto answer = g.page->run("const v = all()[0]; const t0 = performance.now(); drawView(v); document.body.offsetHeight;"
                          " await new Promise((r) => requestAnimationFrame(r)); return performance.now() - t0;",
                          kRunLimit);
        const auto busy1 = g.page->main_thread_seconds();
        if (!answer || answer->starts_with("error") || !busy0 || !busy1) {
            state.SkipWithError(("drawing failed: " + answer.value_or("it took too long")).c_str());
            return;
        }
        state.counters["wall_ms"] = std::strtod(answer->c_str(), nullptr);
        state.SetIterationTime(*busy1 - *busy0);
    }
}

BENCHMARK(streaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(drawing_once)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

std::pair<double, double> fastest_and_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2]};
}

bool open_page() {
    g.page = std::make_unique<qv::bench::PageView>(command_answer, std::vector<std::string>{kKeyRecorder});
    return g.page->open(
        "return typeof all === 'function' && all().length > 0 && typeof window.answer === 'function';", kPageLimit);
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::puts("answer_streaming: no display; skipped (run under Xvfb or a desktop)");
        return 0;
    }
    if (!open_page()) {
        std::puts("answer_streaming: the page did not start");
        return 1;
    }
    const int code = qv::bench::run_and_print_ratios(argc, argv, {{"streaming", "drawing_once"}});
    if (g_largest_key_ms.empty()) {
        std::puts("no key delay: no streaming run finished");
        return 1;
    }
    const auto [largest_fastest, largest_median] = fastest_and_median(g_largest_key_ms);
    const auto [median_fastest, median_median] = fastest_and_median(g_median_key_ms);
    std::printf("key delay while streaming, largest = %.1f ms fastest, %.1f ms median; each run's median key = "
                "%.1f ms fastest, %.1f ms median (%zu runs)\n",
                largest_fastest, largest_median, median_fastest, median_median, g_largest_key_ms.size());
    return code;
}
