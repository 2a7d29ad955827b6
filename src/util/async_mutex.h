// A mutex that a coroutine waits for without blocking its thread, and that
// may be held across a `co_await`:
//     auto locking = mutex.lock();
//     auto guard = co_await std::move(locking);
#pragma once

#include "util/cancel.h"

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

namespace asio = boost::asio;

class AsyncMutex {
public:
    // Holds the mutex until it is destroyed or moved from.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_mutex(std::exchange(other.m_mutex, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (m_mutex) m_mutex->unlock();
        }

    private:
        friend class AsyncMutex;
        explicit Guard(AsyncMutex* mutex) : m_mutex(mutex) {}
        AsyncMutex* m_mutex;
    };

    AsyncMutex() = default;
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Waits until the mutex is free and takes it. Raceable: a wait that loses
    // takes nothing and ends with `operation_aborted`.
    [[nodiscard]] asio::awaitable<Guard> lock() {
        for (;;) {
            CancelToken wake;
            {
                std::lock_guard guard(m_lock);
                if (!m_locked) {
                    m_locked = true;
                    co_return Guard(this);
                }
                m_waiters.push_back(wake);
            }
            co_await wake.wait();
        }
    }

    // The mutex when it is free at this moment; never waits.
    [[nodiscard]] std::optional<Guard> try_lock() {
        std::lock_guard guard(m_lock);
        if (m_locked) return std::nullopt;
        m_locked = true;
        return Guard(this);
    }

private:
    // Every waiter tries again, so a waiter that gave up meanwhile cannot
    // leave the others asleep.
    void unlock() {
        std::vector<CancelToken> waiters;
        {
            std::lock_guard guard(m_lock);
            m_locked = false;
            waiters.swap(m_waiters);
        }
        for (auto& waiter : waiters) waiter.cancel();
    }

    std::mutex m_lock;
    bool m_locked = false;
    std::vector<CancelToken> m_waiters;
};

}  // namespace qv
