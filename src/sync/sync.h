// `Sync`: the device sync's shared state as the chat list uses it.
#pragma once

#include "core/store.h"

#include <expected>
#include <mutex>
#include <string>

namespace qv {

class Sync {
public:
    explicit Sync(StoreRef store) : m_store(std::move(store)) {}

    Store& store() const { return *m_store; }
    // Serialises the work on the stored chat list; taken before the Store lock.
    std::mutex& chat_list_lock() { return m_chat_list_lock; }

private:
    StoreRef m_store;
    std::mutex m_chat_list_lock;
};

[[nodiscard]] std::shared_ptr<Sync> load_sync_state(const std::filesystem::path& data_folder, StoreRef store);

// Stores the whole chat list as chats.json. "Nothing to save" when `chats`
// is not a list. The caller must not hold the chat-list lock.
[[nodiscard]] std::expected<void, std::string> sync_chat_list(Sync& sync, const json::value& chats);

}  // namespace qv
