// One Claude Code child and the state its reader and its turns share: the
// run slot of the turn in progress, the control requests waiting for an
// answer, the agent's task list and the cost it has reported.
#pragma once

#include "agents/news.h"
#include "core/turn_error.h"
#include "core/usage_book.h"
#include "platform/proc.h"
#include "util/json.h"
#include "util/oneshot.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qv {

// A control request's answer: the response value, or an error text.
using ControlAnswer = std::expected<json::value, std::string>;
// A run's result: success, or the error with its kind.
using RunOutcome = std::expected<void, TurnError>;

// A run's sink, shared rather than copied: the reader takes it out of the
// run's lock for every line it reads, and sharing costs no allocation.
class RunSink {
public:
    RunSink() = default;
    explicit RunSink(NewsSink sink) : m_sink(sink ? std::make_shared<const NewsSink>(std::move(sink)) : nullptr) {}
    explicit operator bool() const { return m_sink != nullptr; }
    void operator()(json::value news) const {
        if (m_sink) (*m_sink)(std::move(news));
    }

private:
    std::shared_ptr<const NewsSink> m_sink;
};

// One turn of a child, from its user line to its end.
struct ClaudeRun {
    ClaudeRun(std::string model, NewsSink sink_, OneshotSender<RunOutcome> outcome_) :
        meter(std::move(model), nullptr), sink(std::move(sink_)), outcome(std::move(outcome_)) {}

    // Without a sink of its own: the run decides when its usage is reported.
    UsageMeter meter;
    RunSink sink;
    OneshotSender<RunOutcome> outcome;
    // Told of each call of our tools that the child announces, once per tool use id.
    std::shared_ptr<NewsOrder> order;
    std::set<std::string, std::less<>> announced_calls;
    std::uint64_t thinking_blocks = 0;
    std::uint64_t shown_tokens = 0;
    std::uint64_t estimated_tokens = 0;
    bool text_seen = false;
    bool cost_reported = false;
};

struct ClaudeTask {
    std::string id;
    std::string subject;
    std::string status;
};

struct ClaudeShared {
    ClaudeShared(std::optional<double> budget_, std::string model_) :
        pays_with_key(budget_.has_value()), budget(budget_), model(std::move(model_)) {}

    const bool pays_with_key;
    const std::optional<double> budget;  // the key's dollars left when the child started
    const std::string model;

    std::mutex run_lock;
    std::optional<ClaudeRun> run;

    std::mutex waiters_lock;
    std::map<std::string, OneshotSender<ControlAnswer>, std::less<>> waiters;

    std::mutex tasks_lock;
    std::vector<ClaudeTask> tasks;

    std::mutex cost_lock;
    double reported_cost = 0;

    // The child itself, so that the reader can answer it and stop a child
    // that started on the wrong payment before any turn. Set after the
    // reader has started, hence its lock.
    void set_child(const ChildRef& guard) {
        std::lock_guard lock(m_child_lock);
        m_child = guard;
    }
    ChildRef child() {
        std::lock_guard lock(m_child_lock);
        return m_child.lock();
    }
    // Set when the child was stopped for its payment; later turns fail with it.
    std::mutex refusal_lock;
    std::optional<std::string> refusal;
    // The API key, which never appears in a text shown to the user.
    std::optional<std::string> api_key;

private:
    std::mutex m_child_lock;
    std::weak_ptr<ChildGuard> m_child;
};

class ClaudeProcess {
public:
    ClaudeProcess(std::string setup_key_, std::optional<std::string> api_key_, std::shared_ptr<ClaudeShared> shared_,
                  ChildRef child_) :
        setup_key(std::move(setup_key_)), api_key(std::move(api_key_)), shared(std::move(shared_)),
        child(std::move(child_)), m_last_used(std::chrono::steady_clock::now()) {}

    const std::string setup_key;
    const std::optional<std::string> api_key;
    const std::shared_ptr<ClaudeShared> shared;
    const ChildRef child;
    std::atomic<std::uint64_t> seen_messages = 0;

    std::chrono::steady_clock::time_point last_used() const {
        std::lock_guard guard(m_lock);
        return m_last_used;
    }
    void touch() {
        std::lock_guard guard(m_lock);
        m_last_used = std::chrono::steady_clock::now();
    }
    // The pending answer to the "initialize" request, once.
    std::optional<OneshotReceiver<ControlAnswer>> take_init_answer() {
        std::lock_guard guard(m_lock);
        return std::exchange(m_init_answer, std::nullopt);
    }
    void set_init_answer(OneshotReceiver<ControlAnswer> answer) {
        std::lock_guard guard(m_lock);
        m_init_answer.emplace(std::move(answer));
    }

private:
    mutable std::mutex m_lock;
    std::chrono::steady_clock::time_point m_last_used;
    std::optional<OneshotReceiver<ControlAnswer>> m_init_answer;
};
using ClaudeRef = std::shared_ptr<ClaudeProcess>;

struct WarmClaude {
    std::chrono::steady_clock::time_point made_at;
    ClaudeRef process;
};

// Every occurrence of the key in `text` replaced by "[key]".
[[nodiscard]] std::string hide_key(std::string text, const std::optional<std::string>& key);

}  // namespace qv
