// `Windows`: the chats shown in windows of their own.
#pragma once

#include "platform/shell.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv {

// The colour of every window of the program and of its web view.
inline constexpr Rgba kWindowBackground{28, 28, 27, 255};

class Windows {
public:
    // Held for the whole of one save of the chat list, so that no two overlap.
    std::mutex& save_lock() { return m_save_lock; }

    // "chat-1", "chat-2", ...; never reused while the program runs.
    std::string next_label();

    // The first window whose list holds `key`.
    std::optional<std::string> window_holding(const std::string& key) const;
    void put(const std::string& label, std::vector<std::string> keys);
    void forget(const std::string& label);

    // Runs `decide` on the map of label -> chat keys under the map's lock; it
    // must not wait or take another lock.
    template <class Decide>
    auto with_map(Decide&& decide) {
        std::lock_guard guard(m_map_lock);
        return decide(m_map);
    }

    // Every key held by a chat window, once each, in byte order.
    std::set<std::string> chats_in_own_windows() const;

private:
    mutable std::mutex m_map_lock;
    std::unordered_map<std::string, std::vector<std::string>> m_map;
    std::mutex m_save_lock;
    std::atomic<std::uint32_t> m_counter{0};
};

}  // namespace qv
