// A cell filled once by asynchronous work: the first caller runs the work,
// callers that come meanwhile wait for it, later callers get the stored
// outcome at once.
#pragma once

#include "util/cancel.h"
#include "util/scope_guard.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace qv {

namespace asio = boost::asio;

// What a failed run leaves: kept for every later caller, or forgotten so
// that the next caller runs the work again.
enum class OnceFailure { Keep, Retry };

template <class T>
class AsyncOnce {
public:
    using Outcome = std::expected<T, std::string>;

    explicit AsyncOnce(OnceFailure failure) : m_failure(failure) {}
    AsyncOnce(const AsyncOnce&) = delete;
    AsyncOnce& operator=(const AsyncOnce&) = delete;

    // The stored outcome, or the outcome of `work` (a callable giving an
    // awaitable of Outcome) run now by this caller or by the one already
    // running it. A run that is abandoned midway stores nothing; a waiter
    // then runs the work itself. Waits on a strand.
    template <class Work>
    asio::awaitable<Outcome> get(Work work) {
        for (;;) {
            CancelToken done;
            {
                std::lock_guard guard(m_lock);
                if (m_outcome) co_return *m_outcome;
                if (!m_running) {
                    m_running = true;
                    break;
                }
                done = m_done;
            }
            co_await done.wait();
        }
        ScopeGuard release([this] { settle(std::nullopt); });
        Outcome outcome = co_await work();
        release.dismiss();
        settle(outcome.has_value() || m_failure == OnceFailure::Keep ? std::optional<Outcome>(outcome) : std::nullopt);
        co_return outcome;
    }

    // The stored value, without waiting; none while unset or after a failure.
    [[nodiscard]] std::optional<T> value() const {
        std::lock_guard guard(m_lock);
        if (m_outcome && m_outcome->has_value()) return **m_outcome;
        return std::nullopt;
    }

private:
    void settle(std::optional<Outcome> outcome) noexcept {
        CancelToken done;
        {
            std::lock_guard guard(m_lock);
            if (outcome) m_outcome = std::move(outcome);
            m_running = false;
            done = std::exchange(m_done, CancelToken());
        }
        done.cancel();
    }

    const OnceFailure m_failure;
    mutable std::mutex m_lock;
    std::optional<Outcome> m_outcome;
    bool m_running = false;
    CancelToken m_done;
};

}  // namespace qv
