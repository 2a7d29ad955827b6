// Opening a file or folder with the program the user's desktop picks for it
// (the file manager for a folder).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// Hands `path`, as a file address, to the desktop's default handler and
// returns once the handler has started; what it does afterwards is not
// looked at. The error is the system's own text.
[[nodiscard]] std::expected<void, std::string> open_in_default_app(const std::filesystem::path& path);

}  // namespace qv
