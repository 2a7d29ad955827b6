// `Far`: the shared record of chats that work on another of the user's
// computers. As a host it keeps the runs other computers started here; as
// a client it keeps the answers of this computer's chats that run elsewhere.
// Made once at start-up, after `Sync`.
#pragma once

#include "core/news.h"
#include "util/cancel.h"
#include "util/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class AppContext;
class Sync;

// One answer another computer started here. Shared by the table, the answer
// task, its news sink, stop tasks and requests in progress.
struct HostedRun {
    HostedRun(std::string owner_, std::string pane_) : owner(std::move(owner_)), pane(std::move(pane_)) {}

    const std::string owner;  // the asking computer's device id
    const std::string pane;   // "far:{owner}:{pane id}", the pane the answer runs under here

    std::mutex lock;  // guards everything below
    std::vector<json::value> news;  // only ever appended to
    std::optional<json::value> end;  // set once
    std::optional<std::chrono::steady_clock::time_point> finished;
    // Card id -> its hash while it waits, the empty text once it no longer
    // does. Emptied when the run ends.
    std::map<std::string, std::string, std::less<>> cards;
    std::set<std::string, std::less<>> pictures;  // paths the news named
    // Cancelled (and replaced) at every new item and at the end: every
    // waiting watch holds a copy taken under `lock`.
    CancelToken wake;
    // The answer's own stop, registered as its pane's answer token: a stop
    // reaches the run before its answer has started, and never another run's.
    const CancelToken stop;
};

// A far answer of this computer, by pane.
struct FarAnswer {
    std::string computer;
    std::string run;
    CancelToken stop;
};

// A waiting card of a far answer, by card id.
struct FarCard {
    std::string computer;
    std::string run;
    std::string hash;
    std::string pane;
    NewsSink sink;
};

class Far {
public:
    Far(AppContext* app_, std::shared_ptr<Sync> sync_) : app(app_), sync(std::move(sync_)) {}
    Far(const Far&) = delete;
    Far& operator=(const Far&) = delete;

    AppContext* const app;  // null only in tests without a program
    const std::shared_ptr<Sync> sync;

    // The host's runs, by hyphenated lower-case run id. Lock order: this
    // table, then the store lock or a run's own lock.
    std::mutex hosted_runs_lock;
    std::map<std::string, std::shared_ptr<HostedRun>, std::less<>> hosted_runs;

    // The client's tables, each under its own lock; no two are held together.
    std::mutex answers_lock;
    std::map<std::string, FarAnswer, std::less<>> answers;  // running far answers by pane
    std::mutex chats_lock;
    std::map<std::string, std::string, std::less<>> chats;  // pane -> computer id
    std::mutex cards_lock;
    std::map<std::string, FarCard, std::less<>> cards;  // card id -> its far answer
    std::mutex uploads_lock;
    // (computer id, local picture path) -> the host's path of that picture.
    std::map<std::pair<std::string, std::string>, std::string> uploads;

    // A test's stand-in for the clock that lets go of ended runs.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

}  // namespace qv
