// Where a file item lives on this computer, as the gathering step names
// file keys; the wire, the routes and the rounds ask through these.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

class Sync;

// The relative path of a file key ("x/" + root + "/" + path), none when the key does not parse.
[[nodiscard]] std::optional<std::string> file_key_relative(Sync& sync, std::string_view key);
// The local path of a file key, none when its root is not here or the path is not wanted.
[[nodiscard]] std::optional<std::filesystem::path> file_key_path(Sync& sync, std::string_view key);

}  // namespace qv
