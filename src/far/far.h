// `Far`: the shared record of chats that work on another of the user's
// computers. As a host it keeps the runs other computers started here; as
// a client it keeps the answers of this computer's chats that run elsewhere.
// Made once at start-up, after `Sync`.
#pragma once

#include "core/news.h"
#include "util/cancel.h"
#include "util/guarded.h"
#include "util/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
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

// The host's runs, by hyphenated lower-case run id.
using HostedRuns = std::map<std::string, std::shared_ptr<HostedRun>, std::less<>>;
// Running far answers, by pane.
using FarAnswers = std::map<std::string, FarAnswer, std::less<>>;
// Pane -> the computer id its chat works on.
using FarChats = std::map<std::string, std::string, std::less<>>;
// Card id -> its far answer.
using FarCards = std::map<std::string, FarCard, std::less<>>;
// (computer id, local picture path) -> the host's path of that picture.
using FarUploads = std::map<std::pair<std::string, std::string>, std::string>;
// (computer id, run id, the host's picture path) -> the path of the copy
// stored here, so that news handled again reuse it.
using FarFetched = std::map<std::tuple<std::string, std::string, std::string>, std::string, std::less<>>;

class Far {
public:
    Far(AppContext* app_, std::shared_ptr<Sync> sync_) : app(app_), sync(std::move(sync_)) {}
    Far(const Far&) = delete;
    Far& operator=(const Far&) = delete;

    AppContext* const app;  // null only in tests without a program
    const std::shared_ptr<Sync> sync;

    // Lock order: the host's runs, then the store lock or a run's own lock.
    Guarded<HostedRuns>& hosted_runs() { return m_hosted_runs; }

    // The client's tables; no two are held together.
    Guarded<FarAnswers>& answers() { return m_answers; }
    Guarded<FarChats>& chats() { return m_chats; }
    Guarded<FarCards>& cards() { return m_cards; }
    // Kept for the life of the program.
    Guarded<FarUploads>& uploads() { return m_uploads; }
    Guarded<FarFetched>& fetched() { return m_fetched; }

    // A test's stand-in for the clock that lets go of ended runs.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };

private:
    Guarded<HostedRuns> m_hosted_runs;
    Guarded<FarAnswers> m_answers;
    Guarded<FarChats> m_chats;
    Guarded<FarCards> m_cards;
    Guarded<FarUploads> m_uploads;
    Guarded<FarFetched> m_fetched;
};

}  // namespace qv
