// A sync state over a fresh data folder, built without a shell.
#pragma once

#include "core/store.h"
#include "support/temp_dir.h"
#include "sync/sync.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::testing {

// Locks a token by reversing it behind a marker, so that tests can see a
// locked form without the desktop's keeper.
inline TokenLock reversing_token_lock() {
    return TokenLock{
        .lock = [](std::string_view token) -> std::expected<std::string, std::string> {
            return "R" + std::string(token.rbegin(), token.rend());
        },
        .unlock = [](std::string_view bytes) -> std::expected<std::string, std::string> {
            if (!bytes.starts_with("R")) return std::unexpected(std::string("not ours"));
            return std::string(bytes.rbegin(), bytes.rend() - 1);
        },
    };
}

inline std::shared_ptr<Sync> make_sync(const std::filesystem::path& data, Cfg cfg = {}) {
    if (cfg.id.empty()) cfg.id = "00000000-0000-4000-8000-000000000001";
    if (cfg.name.empty()) cfg.name = "Desk";
    return std::make_shared<Sync>(SyncParts{.data_dir = data,
                                            .store = std::make_shared<Store>(data),
                                            .cfg = std::move(cfg),
                                            .token_lock = reversing_token_lock()});
}

// "key" or "key gone" of every journal item recorded after `since`, in key order.
inline std::vector<std::string> recorded_since(Sync& sync, std::uint64_t since) {
    std::vector<std::string> out;
    auto journal = sync.index().lock();
    for (const auto& [key, item] : journal->items())
        if (item.seq > since) out.push_back(key + (item.gone ? " gone" : ""));
    return out;
}

// chats.json of `data` as "id[message ids]" joined by spaces; "(none)" without one.
inline std::string stored_chat_list(const std::filesystem::path& data) {
    auto list = read_store_file(data, "chats");
    if (!list) return "(none)";
    std::string out;
    for (const auto& chat : list->as_array()) {
        out += (out.empty() ? "" : " ") + std::string(chat.at("id").as_string()) + "[";
        std::string ids;
        for (const auto& m : chat.at("panes").at(0).at("messages").as_array())
            ids += (ids.empty() ? "" : ",") + std::string(m.at("id").as_string());
        out += ids + "]";
    }
    return out;
}

}  // namespace qv::testing
