// The shared records of the program, looked up by their type. The first
// record registered for a type stays; a later one is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qv {

class StateRegistry {
public:
    // False when a record of that type was registered already.
    template <class T>
    bool put(std::shared_ptr<T> record) {
        std::lock_guard guard(m_lock);
        return m_records.try_emplace(std::type_index(typeid(T)), std::move(record)).second;
    }

    // The record of that type, or null when none was registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard guard(m_lock);
        auto found = m_records.find(std::type_index(typeid(T)));
        if (found == m_records.end()) return nullptr;
        return std::static_pointer_cast<T>(found->second);
    }

private:
    mutable std::mutex m_lock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_records;
};

}  // namespace qv
