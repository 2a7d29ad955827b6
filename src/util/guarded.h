// A value that can only be reached through its own mutex.
#pragma once

#include <mutex>
#include <utility>

namespace qv {

template <class T>
class Guarded {
public:
    template <class... Args>
    explicit Guarded(Args&&... args) : m_value(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // The value with the mutex held for as long as the handle lives.
    class Locked {
    public:
        T* operator->() const { return m_value; }
        T& operator*() const { return *m_value; }

    private:
        friend class Guarded;
        Locked(std::mutex& mutex, T& value) : m_lock(mutex), m_value(&value) {}
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    [[nodiscard]] Locked lock() { return Locked(m_mutex, m_value); }

private:
    std::mutex m_mutex;
    T m_value;
};

}  // namespace qv
