#include "sync/sync.h"

namespace qv {

std::shared_ptr<Sync> load_sync_state(const std::filesystem::path&, StoreRef store) {
    return std::make_shared<Sync>(std::move(store));
}

std::expected<void, std::string> sync_chat_list(Sync& sync, const json::value& chats) {
    if (!chats.is_array()) return std::unexpected("Nothing to save");
    std::lock_guard guard(sync.chat_list_lock());
    return save_store_file_locked(sync.store(), "chats", chats);
}

}  // namespace qv
