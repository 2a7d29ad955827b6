// Work that must happen however a scope is left: on return, on an exception,
// and when a suspended coroutine's frame is destroyed because the race it
// waited in was lost or the run time shut down.
#pragma once

#include <type_traits>
#include <utility>

namespace qv {

template<class F>
class ScopeGuard {
public:
    [[nodiscard]] explicit ScopeGuard(F callback) : m_callback(std::move(callback)) {}

    // The moved-from guard is disarmed, so the callback still runs once.
    ScopeGuard(ScopeGuard&& other) noexcept(std::is_nothrow_move_constructible_v<F>) :
        m_callback(std::move(other.m_callback)), m_armed(std::exchange(other.m_armed, false)) {}

    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard& operator=(ScopeGuard&&) = delete;

    // Cleanup often runs while an exception is already unwinding the stack,
    // where a second one would end the program: an exception from the
    // callback is dropped.
    ~ScopeGuard() {
        if (!m_armed) return;
        try {
            m_callback();
        } catch (...) {
        }
    }

    // For the success path: the work the guard would undo is now kept.
    void dismiss() noexcept { m_armed = false; }

private:
    F m_callback;
    bool m_armed = true;
};

}  // namespace qv
