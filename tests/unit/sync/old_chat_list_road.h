// The chat-list save before it kept a hash of each chat the page sent, so
// that tests can run it beside sync_chat_list on the same saves.
#pragma once

#include "sync/sync.h"
#include "util/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

namespace qv::testing {

class OldChatListRoad {
public:
    struct Cache {
        struct Built {
            std::uint64_t revision = 0;
            std::optional<std::string> text;
            std::uint64_t used = 0;
        };
        std::uint64_t marks = 0;
        std::optional<std::uint64_t> save_mark;
        std::string context_key;
        std::uint64_t folder_revision = 0;
        std::unordered_map<std::string, Built, TextHash, std::equal_to<>> chats;
    };

    // Saves as sync_chat_list did, over `sync`, which no other road saves to;
    // gives the `synced` payload it would send instead of sending it.
    [[nodiscard]] std::expected<std::optional<json::value>, std::string> save(Sync& sync, const json::value& chats);

private:
    Cache m_cache;
};

}  // namespace qv::testing
