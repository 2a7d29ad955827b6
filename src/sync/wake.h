// The wake-up of the sync task: a signal that holds at most one pending
// wake-up, so that several before the next wait count as one.
#pragma once

#include "util/cancel.h"
#include "util/runtime.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace qv {

class WakeSignal {
public:
    // Callable from any thread.
    void signal() {
        std::optional<CancelToken> waiter;
        {
            std::lock_guard guard(m_lock);
            m_pending = true;
            waiter = std::move(m_waiter);
            m_waiter.reset();
        }
        if (waiter) waiter->cancel();
    }

    // Ends when signalled (also by a signal given before the wait) or when
    // `limit` has passed. One waiter at a time.
    asio::awaitable<void> wait_for(std::chrono::steady_clock::duration limit) {
        using namespace asio::experimental::awaitable_operators;
        CancelToken wake;
        {
            std::lock_guard guard(m_lock);
            if (m_pending) {
                m_pending = false;
                co_return;
            }
            m_waiter = wake;
        }
        co_await (wake.wait() || sleep_for(limit));
        std::lock_guard guard(m_lock);
        m_pending = false;
        m_waiter.reset();
    }

private:
    std::mutex m_lock;
    bool m_pending = false;
    std::optional<CancelToken> m_waiter;
};

}  // namespace qv
