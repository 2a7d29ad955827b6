#include "sync/gather.h"

#include "sync/sync.h"

namespace qv {

bool walk_files(const std::filesystem::path& base, const std::filesystem::path& folder, std::vector<WalkedFile>& list,
                std::size_t limit) {
    (void)base, (void)folder, (void)list, (void)limit;
    return false;
}

bool gather_items(Sync& sync, bool force) {
    return gather_items(sync, force, std::chrono::steady_clock::now());
}

bool gather_items(Sync& sync, bool force, std::chrono::steady_clock::time_point now) {
    (void)sync, (void)force, (void)now;
    return false;
}

std::optional<RootPlace> root_place(Sync& sync, std::string_view root) {
    (void)sync, (void)root;
    return std::nullopt;
}

bool is_wanted(std::string_view root, std::string_view rel, bool full) {
    (void)root, (void)rel, (void)full;
    return false;
}

std::string file_item_key(const Sync& sync, std::string_view root, std::string_view rel) {
    return file_item_key(sync.home(), root, rel);
}

std::string file_item_key(const std::optional<std::filesystem::path>& home, std::string_view root,
                          std::string_view rel) {
    (void)home;
    return "x/" + std::string(root) + "/" + std::string(rel);
}

std::optional<FileKey> parse_file_key(const Sync& sync, std::string_view key) {
    return parse_file_key(sync.home(), key);
}

std::optional<FileKey> parse_file_key(const std::optional<std::filesystem::path>& home, std::string_view key) {
    (void)home, (void)key;
    return std::nullopt;
}

std::optional<ResolvedItem> resolve_item(Sync& sync, std::string_view key) {
    (void)sync, (void)key;
    return std::nullopt;
}

std::optional<std::string> file_hash(const std::filesystem::path& path) {
    (void)path;
    return std::nullopt;
}

bool setting_never_synced(std::string_view name) {
    (void)name;
    return true;
}

}  // namespace qv
