// Moving a file or folder to the user's Trash.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// Moves one item to the current user's Trash and waits until that is done.
// Fails with linux_words::kNotTrashed, ": " and the reason.
[[nodiscard]] std::expected<void, std::string> move_to_trash(const std::filesystem::path& path);

}  // namespace qv
