// The check that a folder the user chose may become a chat's or a project's
// folder: it must exist, be a folder, and be neither the home folder or a
// folder above it, nor a system folder, nor a folder of account settings
// and sign-ins (or one that holds such a folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// The chosen folder's canonical path (links and relative parts resolved),
// or one sentence for the user. Paths are compared exactly, letter case
// included. Reads USERPROFILE, else HOME, for the home folder.
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_folder_choice(
    const std::filesystem::path& chosen);

}  // namespace qv
