// The chat list of a long history in WebKitGTK: a chat changed by sync, a
// Send and an answer's end, each until the frame that shows it, with 15,000
// chats in the list beside the same with 100. Each costs the processor time
// of the page's main thread, where the page's scripts, styles and layout run;
// the goal is that a long list costs at most twice a short one. The save of
// the whole list that follows an answer's end is timed apart and printed
// beside the ratios. The page is the program's own with its own bridge, in a
// bare web view whose shell answers the page's commands as the backend would.
#include "support/chat_list.h"
#include "support/page_view.h"
#include "support/ratios.h"
#include "util/json.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace json = qv::json;
using Clock = std::chrono::steady_clock;

constexpr int kShort = 100;
constexpr int kLong = 15'000;
constexpr int kMessagesPerChat = 4;
// Steps timed in one run; a single step is too short to time alone.
constexpr int kStepsPerRun = 10;
// The synced changes go to the chats in these places near the top, which show.
constexpr int kChangedPlaces = 10;
// Send goes from the chat in this place, so that it moves to the top.
constexpr int kSendPlace = 5;
constexpr auto kOpenLimit = std::chrono::seconds(120);
constexpr auto kStepLimit = std::chrono::seconds(60);
// What the page does once after it starts (models, projects, the first
// fetches) is over by then.
constexpr int kSettleMs = 1500;
// The frame that shows what the last event changed, and the work it took.
constexpr const char* kNextFrame =
    "document.body.offsetHeight;"
    " await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));"
    " return true;";

struct Bench {
    int chats = 0;             // the size of the list the page has loaded
    std::string asked_pane;    // the pane of the last `ask`
    int changes = 0;           // synced changes sent so far
    std::map<int, std::vector<double>> save_seconds;  // each save after an answer's end, by list size
    std::unique_ptr<qv::bench::PageView> page;
};

Bench g;

json::value command_answer(const std::string& name, const json::object& args) {
    if (name == "load")
        return qv::bench::PageView::start_answer(name, qv::bench::make_chat_list(g.chats, kMessagesPerChat));
    if (name == "ask")
        if (const auto* pane = args.if_contains("pane"); pane && pane->is_string())
            g.asked_pane = std::string(pane->get_string());
    return qv::bench::PageView::start_answer(name);
}

// The page with a list of `chats`, loaded afresh when it holds another size.
bool page_with(benchmark::State& state, int chats) {
    if (g.chats == chats) return true;
    g.chats = chats;
    const std::string ready = "return typeof all === 'function' && all().length > 0 && typeof window.answer === 'function'"
                              " && chats.length === " + std::to_string(chats) + ";";
    if (!g.page->open(ready, kOpenLimit) ||
        !g.page->run("await new Promise((r) => setTimeout(r, " + std::to_string(kSettleMs) + ")); return true;",
                     kStepLimit)) {
        g.chats = 0;
        state.SkipWithError(("the page did not start with " + std::to_string(chats) + " chats").c_str());
        return false;
    }
    auto rows = g.page->run("return document.querySelectorAll('#chats .row').length;", kStepLimit);
    std::printf("chatlist_drawing: %d chats in the list, %s rows built\n", chats, rows ? rows->c_str() : "?");
    return true;
}

// Runs `script` untimed; false, with the reason given, when it does not answer true.
bool step(benchmark::State& state, const std::string& script, const char* what) {
    auto answer = g.page->run(script, kStepLimit);
    if (answer && *answer == "true") return true;
    state.SkipWithError((std::string(what) + ": " + answer.value_or("it took too long")).c_str());
    return false;
}

// The main thread's seconds spent on `work` until the frame after it.
template <class Work>
std::optional<double> timed(Work work) {
    const auto before = g.page->main_thread_seconds();
    if (!work()) return std::nullopt;
    const auto after = g.page->main_thread_seconds();
    if (!before || !after) return std::nullopt;
    return *after - *before;
}

// The chat as another computer changed it: a new title and one more message.
json::value changed_chat(int place, int change) {
    json::value chat = qv::bench::make_chat_list(place + 1, kMessagesPerChat).as_array().back();
    chat.as_object()["title"] = "Changed elsewhere " + std::to_string(change);
    chat.as_object()["panes"].as_array()[0].as_object()["messages"].as_array().push_back(
        json::object{{"id", "elsewhere-" + std::to_string(change)}, {"role", "user"}, {"text", "Written on the laptop"}});
    return chat;
}

void synced_change(benchmark::State& state, int chats) {
    if (!page_with(state, chats)) return;
    for (auto _ : state) {
        double seconds = 0;
        for (int i = 0; i < kStepsPerRun; ++i) {
            const int change = ++g.changes;
            const int place = 1 + change % kChangedPlaces;
            const json::value chat = changed_chat(place, change);
            auto spent = timed([&] {
                g.page->deliver("synced", json::object{{"chats", json::array{chat}}, {"gone", json::array{}}});
                auto answer = g.page->run(kNextFrame, kStepLimit);
                return answer && *answer == "true";
            });
            if (!spent) {
                state.SkipWithError("the synced change was not drawn");
                return;
            }
            seconds += *spent;
            const std::string shown = "const row = document.querySelector('#chats .row[data-chat=\"chat-" +
                                      std::to_string(place) + "\"] .t'); return !!row && row.textContent === " +
                                      qv::write_json(chat.at("title")) + ";";
            if (!step(state, shown, "the changed chat's row does not show its new title")) return;
        }
        state.SetIterationTime(seconds);
    }
}

// Opens the chat in the place that Send goes from and puts a question in its box.
bool ready_to_send(benchmark::State& state) {
    g.asked_pane.clear();
    return step(state,
                "const c = chats[" + std::to_string(kSendPlace) +
                    "]; const v = show(c); v.text.value = 'One more question'; " + kNextFrame,
                "the chat could not be opened");
}

bool send_now() {
    auto answer = g.page->run("view.form.requestSubmit(); " + std::string(kNextFrame), kStepLimit);
    return answer && *answer == "true" && !g.asked_pane.empty();
}

bool end_now() {
    g.page->deliver("reply", json::object{{"pane", g.asked_pane}, {"end", json::object{{"text", "Done."}}}});
    auto answer = g.page->run("if (busy[" + qv::write_json(json::string(g.asked_pane)) + "]) return false; " + kNextFrame,
                              kStepLimit);
    return answer && *answer == "true";
}

// The answer's end saves the list 600 ms later; that save is written at once
// here, outside the time, so that it never falls into the next step.
bool saved(benchmark::State& state) { return step(state, "await saveNow(); return true;", "the list was not saved"); }

void send(benchmark::State& state, int chats) {
    if (!page_with(state, chats)) return;
    for (auto _ : state) {
        double seconds = 0;
        for (int i = 0; i < kStepsPerRun; ++i) {
            if (!ready_to_send(state)) return;
            auto spent = timed(send_now);
            if (!spent) {
                state.SkipWithError("Send did not ask for an answer");
                return;
            }
            seconds += *spent;
            if (!end_now()) {
                state.SkipWithError("the answer did not end");
                return;
            }
            if (!saved(state)) return;
        }
        state.SetIterationTime(seconds);
    }
}

void answer_end(benchmark::State& state, int chats) {
    if (!page_with(state, chats)) return;
    for (auto _ : state) {
        double seconds = 0;
        for (int i = 0; i < kStepsPerRun; ++i) {
            if (!ready_to_send(state)) return;
            if (!send_now()) {
                state.SkipWithError("Send did not ask for an answer");
                return;
            }
            auto spent = timed(end_now);
            if (!spent) {
                state.SkipWithError("the answer did not end");
                return;
            }
            seconds += *spent;
            bool wrote = false;
            auto save = timed([&] { return wrote = saved(state); });
            if (!wrote) return;
            if (save) g.save_seconds[chats].push_back(*save);
        }
        state.SetIterationTime(seconds);
    }
}

// The whole list goes to the backend 600 ms after an answer's end; that save
// is not part of drawing, so it is shown beside the ratios, not as one.
void print_saves() {
    for (const auto& [chats, seconds] : g.save_seconds) {
        std::vector<double> sorted = seconds;
        std::sort(sorted.begin(), sorted.end());
        std::printf("chatlist_drawing: the list's save after an answer's end at %d chats = %.1f ms fastest, %.1f ms median "
                    "(%zu saves)\n",
                    chats, sorted.front() * 1000, sorted[sorted.size() / 2] * 1000, sorted.size());
    }
}

std::string named(const char* what, int chats) { return std::string(what) + "_" + std::to_string(chats); }

// Every step at one size, then at the other, so the page loads once for each.
void register_steps() {
    for (int chats : {kShort, kLong}) {
        benchmark::RegisterBenchmark(named("synced_change", chats).c_str(), synced_change, chats)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(named("send", chats).c_str(), send, chats)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(named("answer_end", chats).c_str(), answer_end, chats)
            ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        std::puts("chatlist_drawing: no display; skipped (run under Xvfb or a desktop)");
        return 0;
    }
    g.page = std::make_unique<qv::bench::PageView>(command_answer);
    register_steps();
    const int code = qv::bench::run_and_print_ratios(argc, argv,
                                                     {{named("synced_change", kLong), named("synced_change", kShort)},
                                                      {named("send", kLong), named("send", kShort)},
                                                      {named("answer_end", kLong), named("answer_end", kShort)}});
    print_saves();
    return code;
}
