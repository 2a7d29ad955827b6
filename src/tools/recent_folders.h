// The folders the user worked in lately, kept in settings.json newest first:
// the main window lists them, a device's page is given them, and picking a
// folder puts it on top.
#pragma once

#include "core/store.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace qv {

inline constexpr std::size_t kRecentFolders = 8;

// The settings key "folders" when it is a list of texts; else an empty list.
[[nodiscard]] json::array recent_folder_list(const std::optional<json::value>& folders);

// Checks the folder and puts its canonical path first in the recent folders;
// gives that path, or the check's sentence or "Could not save: {}".
[[nodiscard]] std::expected<std::string, std::string> remember_folder(Store& store,
                                                                      const std::filesystem::path& folder);

}  // namespace qv
