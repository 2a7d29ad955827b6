#include "library/mac_library.h"

#include "library/library_texts.h"
#include "util/uuid.h"

namespace qv {

std::vector<CachedMac> macs_cache() {
    return {};
}

std::vector<KnownMac> list_macs() {
    return {};
}

std::optional<std::pair<std::string, std::string>> parse_mac_chat_id(std::string_view id) {
    constexpr std::string_view prefix = "mac:";
    if (!id.starts_with(prefix)) return std::nullopt;
    id.remove_prefix(prefix.size());
    const auto colon = id.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view session = id.substr(colon + 1);
    if (!session.starts_with("local_")) return std::nullopt;
    if (!is_uuid(session.substr(6))) return std::nullopt;
    return std::pair(std::string(id.substr(0, colon)), std::string(session));
}

}  // namespace qv
