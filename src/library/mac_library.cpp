/*
 * Keeps one in-memory set of chat-list records, one per other computer, behind a single mutex.
 * Access goes through with_macs_cache or macs_cache, which take the lock and fill the records from
 * macs-cache.json before use. Callers change and save the records inside with_macs_cache, while
 * macs_cache hands out copies joined with the Macs listed now. Chat ids that name a Mac are also
 * taken apart here.
 */
#include "library/mac_library.h"

#include "core/store.h"
#include "library/desktop_sessions.h"
#include "library/library_texts.h"
#include "library/mac_listing.h"
#include "util/json_member.h"
#include "util/uuid.h"

#include <mutex>

namespace qv {

namespace {

constexpr std::string_view kCacheFileName = "macs-cache.json";
// The name of a cached computer whose file member has none.
constexpr std::string_view kUnnamedMac = "Mac";

struct MacsCache {
    std::mutex lock;
    std::vector<MacCacheRecord> records;
};

MacsCache& cache() {
    static MacsCache kept;
    return kept;
}

// A member's key is the host. Records come out offline and without a fetch time, so
// mac_list_is_fresh turns them down and the first listing after start-up goes over ssh.
std::vector<MacCacheRecord> records_of_file(const json::value& file) {
    std::vector<MacCacheRecord> records;
    const auto* members = file.if_object();
    if (!members) return records;
    for (const auto& member : *members) {
        MacCacheRecord record{.host = std::string(member.key()), .name = std::string(kUnnamedMac)};
        if (const auto* name = json_text(member.value(), "name")) record.name = std::string(*name);
        if (const auto* groups = json_member(member.value(), "groups"); groups && groups->is_array())
            record.groups = groups->get_array();
        records.push_back(std::move(record));
    }
    return records;
}

// Fills the records from the file the first time; an empty file still
// leaves a marker, so that the file is read at most once a run.
void load_once(std::vector<MacCacheRecord>& records) {
    if (!records.empty()) return;
    if (auto file = read_json_file(data_folder() / kCacheFileName)) records = records_of_file(*file);
    // The marker has no groups, so macs_cache_text leaves it out of the file.
    if (records.empty()) records.push_back(MacCacheRecord{});
}

}  // namespace

void with_macs_cache(const std::function<void(std::vector<MacCacheRecord>&)>& work) {
    auto& kept = cache();
    std::lock_guard guard(kept.lock);
    load_once(kept.records);
    work(kept.records);
}

std::vector<CachedMac> macs_cache() {
    auto& kept = cache();
    std::lock_guard guard(kept.lock);
    load_once(kept.records);
    std::vector<CachedMac> macs;
    // Walking the listed Macs on the outside gives their order and current names; a record whose
    // host is no longer listed stays in the cache but is not returned.
    for (const auto& mac : list_macs()) {
        for (const auto& record : kept.records) {
            if (record.host != mac.host) continue;
            macs.push_back(CachedMac{std::string(mac.host), std::string(mac.name), record.groups, record.online});
            break;
        }
    }
    return macs;
}

std::string macs_cache_text(const std::vector<MacCacheRecord>& records) {
    json::object file;
    for (const auto& record : records) {
        if (record.groups.empty()) continue;
        json::array groups;
        for (const auto& group : record.groups) groups.push_back(cached_group(group));
        file[record.host] = json::object{{"name", record.name}, {"groups", std::move(groups)}};
    }
    return write_json(file);
}

std::expected<void, std::string> save_macs_cache(const std::vector<MacCacheRecord>& records) {
    return write_file_atomically(data_folder() / kCacheFileName, macs_cache_text(records));
}

std::optional<std::pair<std::string, std::string>> parse_mac_chat_id(std::string_view id) {
    constexpr std::string_view prefix = "mac:";
    if (!id.starts_with(prefix)) return std::nullopt;
    id.remove_prefix(prefix.size());
    // The host ends at the first colon, so a host holding a colon itself fails the local_ check
    // below: mac:mini:local_{uuid} gives mini and local_{uuid}.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view session = id.substr(colon + 1);
    if (!session.starts_with("local_")) return std::nullopt;
    if (!is_uuid(session.substr(6))) return std::nullopt;
    return std::pair(std::string(id.substr(0, colon)), std::string(session));
}

}  // namespace qv
