// An unbounded queue from any thread to one coroutine. Only for what the
// program itself puts in (lines for a child's input): outside input needs a
// bounded queue.
#pragma once

#include "util/cancel.h"

#include <deque>
#include <mutex>
#include <optional>

namespace qv {

template <class T>
class AsyncQueue {
public:
    // False when the queue is closed; the item is then dropped.
    bool push(T item) {
        CancelToken wake;
        {
            std::lock_guard guard(m_lock);
            if (m_closed) return false;
            m_items.push_back(std::move(item));
            if (!m_waiter) return true;
            wake = *m_waiter;
            m_waiter.reset();
        }
        wake.cancel();
        return true;
    }

    // Items already queued stay readable; after them pop gives none.
    void close() {
        std::optional<CancelToken> wake;
        {
            std::lock_guard guard(m_lock);
            m_closed = true;
            wake = std::move(m_waiter);
            m_waiter.reset();
        }
        if (wake) wake->cancel();
    }

    bool closed() const {
        std::lock_guard guard(m_lock);
        return m_closed;
    }

    // The next item, or none once the queue is closed and empty. One reader
    // at a time, on a strand.
    asio::awaitable<std::optional<T>> pop() {
        for (;;) {
            CancelToken wake;
            {
                std::lock_guard guard(m_lock);
                if (!m_items.empty()) {
                    T item = std::move(m_items.front());
                    m_items.pop_front();
                    co_return std::optional<T>(std::move(item));
                }
                if (m_closed) co_return std::optional<T>();
                m_waiter = wake;
            }
            co_await wake.wait();
        }
    }

private:
    mutable std::mutex m_lock;
    std::deque<T> m_items;
    std::optional<CancelToken> m_waiter;
    bool m_closed = false;
};

}  // namespace qv
