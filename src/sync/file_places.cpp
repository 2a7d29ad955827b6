/*
 * Answers with one field moved out of what parse_file_key or resolve_item gives for the key, and
 * with none when they give none.
 */
#include "sync/file_places.h"

#include "sync/gather.h"

namespace qv {

std::optional<std::string> file_key_relative(Sync& sync, std::string_view key) {
    auto parsed = parse_file_key(sync, key);
    if (!parsed) return std::nullopt;
    return std::move(parsed->rel);
}

std::optional<std::filesystem::path> file_key_path(Sync& sync, std::string_view key) {
    auto resolved = resolve_item(sync, key);
    if (!resolved) return std::nullopt;
    return std::move(resolved->path);
}

}  // namespace qv
