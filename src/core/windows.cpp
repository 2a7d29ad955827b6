/*
 * Keeps the table of window labels and the chat keys each one holds, with every access to it under
 * one lock, while fresh labels come from an atomic counter that needs no lock.
 */
#include "core/windows.h"

#include <algorithm>

namespace qv {

std::string Windows::next_label() {
    // fetch_add returns the count before the addition, so a fresh counter of 0 gives "chat-1".
    return "chat-" + std::to_string(m_counter.fetch_add(1) + 1);
}

std::optional<std::string> Windows::window_holding(const std::string& key) const {
    std::lock_guard guard(m_map_lock);
    for (const auto& [label, keys] : m_map)
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) return label;
    return std::nullopt;
}

void Windows::put(const std::string& label, std::vector<std::string> keys) {
    std::lock_guard guard(m_map_lock);
    m_map[label] = std::move(keys);
}

void Windows::forget(const std::string& label) {
    std::lock_guard guard(m_map_lock);
    m_map.erase(label);
}

std::set<std::string> Windows::chats_in_own_windows() const {
    std::lock_guard guard(m_map_lock);
    std::set<std::string> keys;
    for (const auto& [label, list] : m_map) keys.insert(list.begin(), list.end());
    return keys;
}

}  // namespace qv
