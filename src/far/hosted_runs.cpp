/*
 * Runs answers on this computer for chats of other devices and keeps their news until the asker
 * fetches it. start_hosted_run records the run and spawns its stream, which stops the pane's
 * earlier runs, works the answer and sets the end. Meanwhile the news sink appends items to the
 * run, and hand_out_news gives them out from a position the asker names, waiting when there are
 * none yet. The table's lock may be held while a run's lock is taken, so code holding a run's lock
 * must not reach for the table.
 */
#include "far/hosted_runs.h"

#include "answer/answer_runner.h"
#include "answer/pane_answer.h"
#include "core/app.h"
#include "core/app_context.h"
#include "core/store.h"
#include "far/far_cards.h"
#include "far/far_pictures.h"
#include "sync/sync.h"
#include "util/json_member.h"
#include "util/runtime.h"
#include "util/scope_guard.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace qv {

namespace {

using namespace std::chrono_literals;

// Counts for each part alone, so a whole key may be longer.
constexpr std::size_t kPanePartMost = 80;
// How long a new run of a pane waits for each earlier one to end.
constexpr int kEarlierRunLooks = 100;
// 100 looks of 100 ms make about 10 seconds at most for each earlier run.
constexpr auto kEarlierRunLook = 100ms;
// How long a stop keeps at it.
constexpr int kCancelRounds = 50;
// 50 rounds of 200 ms give a stop about 10 seconds.
constexpr auto kCancelRound = 200ms;

// Colons are refused, so the two parts of a pane key can't run into each other: "a:b" with "c" and
// "a" with "b:c" would otherwise make the same key.
bool pane_part_fits(std::string_view part) {
    if (part.empty() || part.size() > kPanePartMost) return false;
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::shared_ptr<App> app_of(const Far& far) { return far.app ? far.app->state<App>() : nullptr; }

// Wakes every waiting watch; the run must be locked.
void wake_watchers(HostedRun& run) {
    // A cancelled token stays cancelled, so a fresh one is put in place first. Watches that come
    // later then wait on the new one instead of waking at once.
    CancelToken woken = std::exchange(run.wake, CancelToken());
    woken.cancel();
}

// Every text `path` of the item's step pictures and of its made picture.
void run_picture_paths(const json::value& item, std::set<std::string, std::less<>>& paths) {
    for (std::string& path : far_item_pictures(item)) paths.insert(std::move(path));
}

// Drops the ended runs beyond the newest kKeptEndedRuns and those that ended
// more than kEndedRunLife ago.
void let_go_of_ended_runs(HostedRuns& runs, std::chrono::steady_clock::time_point now) {
    // The caller holds the table's lock. Ended runs are gathered first and erased afterwards, as
    // erasing inside the loop over the table would break it.
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> ended;
    for (const auto& [id, run] : runs) {
        std::lock_guard guard(run->lock);
        if (run->finished) ended.emplace_back(*run->finished, id);
    }
    std::stable_sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // If the limit were 3 and five runs had ended, this gives 2: the two oldest go, whatever their
    // age. The test keeps the unsigned subtraction from wrapping when fewer have ended.
    const std::size_t kept_from = ended.size() > kKeptEndedRuns ? ended.size() - kKeptEndedRuns : 0;
    for (std::size_t i = 0; i < ended.size(); ++i)
        if (i < kept_from || now - ended[i].first > kEndedRunLife) runs.erase(ended[i].second);
}

// The end and the wake happen under one lock, so a woken watch finds the end already set. Clearing
// the cards leaves none waiting for an answer.
void finish_run(Far& far, HostedRun& run, json::value end) {
    std::lock_guard guard(run.lock);
    run.end = std::move(end);
    run.finished = far.now();
    run.cards.clear();
    wake_watchers(run);
}

// What `ask` does for a local pane, with the pane key as the pane.
asio::awaitable<json::object> far_answer_body(std::shared_ptr<Far> far, std::shared_ptr<HostedRun> run,
                                              HostedAsk ask) {
    auto app = app_of(*far);
    if (!app) co_return json::object{{"error", kStillStarting}};
    // The pane's entry holds this run's own stop token, by which far_cancel_task later tells
    // whether the pane's turn is still this run's.
    register_pane_answer(*app, run->pane, run->stop);
    // Takes the entry away however the coroutine is left, by a result or an exception.
    ScopeGuard forget([&] { forget_pane_answer(*app, run->pane, run->stop); });
    // Reads the approval and messages, so it must come before the request moves the messages away.
    ready_pane_answer(*app, far->app->runtime(), run->pane, ask.approve, ask.messages);
    AnswerRequest request{.messages = std::move(ask.messages),
                          .folder = std::move(ask.folder),
                          .app = app,
                          .reply = far_news_sink(far, run),
                          .pane = run->pane,
                          .pick = std::move(ask.pick),
                          .use_key = ask.use_key,
                          .stop = run->stop};
    auto answering = run_answer(std::move(request));
    co_return co_await std::move(answering);
}

asio::awaitable<void> far_answer_stream(std::shared_ptr<Far> far, std::shared_ptr<HostedRun> run,
                                        std::vector<std::shared_ptr<HostedRun>> earlier, HostedAsk ask) {
    // One working answer per pane: the earlier ones are stopped first.
    for (const auto& other : earlier) {
        cancel_hosted_run(far, other);
        // A run that has already ended costs no wait. One that outlasts the 10 seconds is no
        // longer waited for, and the new answer starts all the same.
        for (int look = 0; look < kEarlierRunLooks && !run_finished(*other); ++look) co_await sleep_for(kEarlierRunLook);
    }
    auto answering = far_answer_body(far, run, std::move(ask));
    // An answer that fails yields no value here instead of ending this task, so finish_run is
    // still reached and watches are not left without an end.
    auto settling = far->app->runtime().settle("far answer", std::move(answering));
    auto settled = co_await std::move(settling);
    json::value end = settled ? json::value(std::move(*settled)) : json::value(json::object{{"error", kAnswerStoppedThereText}});
    finish_run(*far, *run, std::move(end));
}

// Cancelling the token comes first and reaches a run that has not registered its pane yet. The
// rounds then repeat the pane's stop until the run has an end.
asio::awaitable<void> far_cancel_task(std::shared_ptr<Far> far, std::shared_ptr<HostedRun> run) {
    run->stop.cancel();
    for (int round = 0; round < kCancelRounds; ++round) {
        if (run_finished(*run)) co_return;
        if (auto app = app_of(*far)) {
            bool ours = false;
            {
                std::lock_guard guard(app->answers_lock);
                auto found = app->answers.find(run->pane);
                // Equal tokens mean the pane's entry was made by this very run.
                ours = found != app->answers.end() && found->second == run->stop;
            }
            // A later run of the pane owns the pane's turn once this one let go.
            if (ours) stop_pane_answer(*app, run->pane);
        }
        co_await sleep_for(kCancelRound);
    }
}

}  // namespace

// For example, asker "ab1" and pane "p-2" give "far:ab1:p-2". An empty, overlong or otherwise
// unfit part gives no key.
std::optional<std::string> far_pane_key(std::string_view asker, std::string_view pane) {
    if (!pane_part_fits(asker) || !pane_part_fits(pane)) return std::nullopt;
    std::string key = "far:";
    key.append(asker).append(":").append(pane);
    return key;
}

std::string far_closed_note(Far& far) {
    return "Quorvane was closed on " + this_device(*far.sync).second + " while it worked, so this answer stopped there.";
}

// A missing id, an unknown run and a run of another device all get the same refusal.
std::expected<std::shared_ptr<HostedRun>, WorkRefusal> find_hosted_run(Far& far, const json::value& body,
                                                                       std::string_view asker) {
    if (const json::string* id = json_text(body, "run")) {
        auto runs = far.hosted_runs().lock();
        if (auto found = runs->find(*id); found != runs->end() && found->second->owner == asker)
            return found->second;
    }
    return std::unexpected(WorkRefusal{410, far_closed_note(far)});
}

WorkAnswer start_hosted_run(const std::shared_ptr<Far>& far, std::string_view asker, std::string run_id,
                            std::string pane_key, HostedAsk ask) {
    auto app = app_of(*far);
    if (!app) return std::unexpected(WorkRefusal{500, std::string(kStillStarting)});
    enum class Outcome { started, again, not_yours, closed };
    Outcome outcome = Outcome::started;
    std::shared_ptr<HostedRun> run;
    std::vector<std::shared_ptr<HostedRun>> earlier;
    {
        // The table stays locked from this look until the run is added, the store write included,
        // so two requests with the same id can't both start it.
        auto runs = far->hosted_runs().lock();
        if (auto found = runs->find(run_id); found != runs->end()) {
            outcome = found->second->owner == asker ? Outcome::again : Outcome::not_yours;
        } else {
            // The id is written to disk before the run exists, so after a restart a repeated
            // request is recognised and not worked a second time.
            auto recorded = update_store_file(*app->store, kFarStore, [&](json::object& store) {
                json::value& runs = store["runs"];
                // A missing or malformed entry is replaced by an empty one.
                if (!runs.is_object()) runs = json::object();
                json::object& ids = runs.get_object();
                // Ids trimmed away here no longer count as started before.
                trim_to_newest(ids, kKeptRuns);
                const bool before = ids.contains(run_id);
                ids[run_id] = json::string(asker);
                return before;
            });
            // Without the record nothing is started.
            if (!recorded) return std::unexpected(WorkRefusal{500, std::move(recorded.error())});
            if (*recorded) {
                outcome = Outcome::closed;
            } else {
                let_go_of_ended_runs(*runs, far->now());
                // Gathered before the new run is added, or the run would stop itself and wait for
                // its own end. It also reads the pane key, which the next line moves away.
                earlier = open_runs_of_pane(*runs, pane_key);
                run = std::make_shared<HostedRun>(std::string(asker), std::move(pane_key));
                runs->emplace(run_id, run);
            }
        }
    }
    switch (outcome) {
    case Outcome::again: return json::object{{"again", true}};
    case Outcome::not_yours: return std::unexpected(WorkRefusal{403, std::string(kNotYoursText)});
    // Started here before: a restart or a let-go run.
    case Outcome::closed: return std::unexpected(WorkRefusal{410, far_closed_note(*far)});
    case Outcome::started: break;
    }
    // Spawned after the table is unlocked. The empty object tells a fresh start from a repeated
    // request, which gets "again".
    far->app->runtime().spawn("far answer stream", far_answer_stream(far, run, std::move(earlier), std::move(ask)));
    return json::object();
}

// The sink shares ownership of the run, so news can still be added after the run has left the
// table. Values without "news" are dropped, as the end comes through finish_run.
NewsSink far_news_sink(const std::shared_ptr<Far>& far, std::shared_ptr<HostedRun> run) {
    return [far, run = std::move(run)](json::value value) {
        json::object* wrapper = value.if_object();
        json::value* found = wrapper ? wrapper->if_contains("news") : nullptr;
        if (!found) return;
        json::value item = std::move(*found);
        const json::value* change = json_member(item, "change");
        std::optional<std::string> card_id;
        // Copied out because the item that holds the id is moved into the news below.
        if (const json::string* id = change ? json_text(*change, "id") : nullptr) card_id = std::string(*id);
        // A card's first news records its owner in the store before the item is added, so no asker
        // can see a card that is not recorded yet.
        if (card_id) {
            bool known = false;
            {
                std::lock_guard guard(run->lock);
                known = run->cards.contains(*card_id);
            }
            // The card store is written with the run unlocked.
            if (!known)
                if (auto app = app_of(*far)) remember_card(*app->store, *card_id, run->owner);
        }
        std::lock_guard guard(run->lock);
        run_picture_paths(item, run->pictures);
        if (card_id) {
            const bool waiting = json_text_or_empty(*change, "state") == "waiting";
            // A card no longer waiting keeps its entry without a hash, so later news about it is
            // still known and does not write the store again.
            run->cards[*card_id] = waiting ? card_hash(*change) : std::string();
        }
        run->news.push_back(std::move(item));
        wake_watchers(*run);
    };
}

asio::awaitable<json::value> hand_out_news(std::shared_ptr<HostedRun> run, std::size_t from) {
    // Set once, so wakes that bring nothing new don't lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + kWatchWait;
    for (;;) {
        CancelToken wake;
        {
            // The wake is copied with the look, so an item after the look still wakes.
            std::lock_guard guard(run->lock);
            wake = run->wake;
            if (run->news.size() > from) {
                // If ten items were there, `from` were 4 and the limit 3, items 4 to 6 would go
                // out and the asker would go on from 7.
                const std::size_t until = std::min(run->news.size(), from + kWatchItems);
                json::array items(run->news.begin() + static_cast<std::ptrdiff_t>(from),
                                  run->news.begin() + static_cast<std::ptrdiff_t>(until));
                // The end goes out only with the last item; sent earlier, it would let the asker
                // leave before the rest.
                json::value end = until == run->news.size() && run->end ? *run->end : json::value(nullptr);
                co_return json::object{{"news", std::move(items)}, {"end", std::move(end)}};
            }
            if (run->end) co_return json::object{{"news", json::array()}, {"end", *run->end}};
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        auto sleeping = sleep_for(left);
        const bool slept = co_await race_cancel(wake, std::move(sleeping));
        // A finished sleep means time is up; otherwise the wake came first and the loop looks
        // again.
        if (slept) break;
    }
    // No news and a null end: the run still works, and the asker can ask again from the same
    // position.
    co_return json::object{{"news", json::array()}, {"end", nullptr}};
}

void cancel_hosted_run(const std::shared_ptr<Far>& far, std::shared_ptr<HostedRun> run) {
    // Without the app no task can be spawned, so only the token is cancelled.
    if (!far->app) {
        run->stop.cancel();
        return;
    }
    far->app->runtime().spawn("far stop", far_cancel_task(far, std::move(run)));
}

// Takes the run's lock itself, so call it with that lock free.
bool run_finished(HostedRun& run) {
    std::lock_guard guard(run.lock);
    return run.end.has_value();
}

// The caller keeps the table locked during the search; the returned pointers stay good after it is
// unlocked.
std::vector<std::shared_ptr<HostedRun>> open_runs_of_pane(const HostedRuns& runs, std::string_view pane_key) {
    std::vector<std::shared_ptr<HostedRun>> open;
    for (const auto& [id, run] : runs)
        if (run->pane == pane_key && !run_finished(*run)) open.push_back(run);
    return open;
}

void stop_far_runs_of(const std::shared_ptr<Far>& far, std::string_view device) {
    // Collected first and cancelled once the table is free; the shared pointers keep each run
    // alive even if it is dropped from the table in between.
    std::vector<std::shared_ptr<HostedRun>> open;
    {
        auto runs = far->hosted_runs().lock();
        for (const auto& [id, run] : *runs)
            if (run->owner == device && !run_finished(*run)) open.push_back(run);
    }
    for (auto& run : open) cancel_hosted_run(far, std::move(run));
}

}  // namespace qv
