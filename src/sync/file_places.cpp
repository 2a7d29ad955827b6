#include "sync/file_places.h"

#include "sync/paths.h"

namespace qv {

// Until the gathering step's key helpers are here: keys parse plainly and
// no file has a local place.
std::optional<std::string> file_key_relative(Sync&, std::string_view key) {
    if (!key.starts_with("x/")) return std::nullopt;
    std::string_view rest = key.substr(2);
    const auto slash = rest.starts_with("f:") ? rest.find('/', 2) : rest.find('/');
    if (slash == rest.npos || !safe_relative_name(rest.substr(slash + 1))) return std::nullopt;
    return std::string(rest.substr(slash + 1));
}

std::optional<std::filesystem::path> file_key_path(Sync&, std::string_view) { return std::nullopt; }

}  // namespace qv
