// Showing a file in the user's file manager, selected in its folder.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace qv {

// How long the file manager may take to take the request.
inline constexpr std::chrono::milliseconds kFileManagerAnswerLimit{5000};

// Asks the session's file manager (org.freedesktop.FileManager1 on the
// session bus) to show `path`; when none takes it, opens the path's folder
// with the desktop's default handler. The error is the system's own text.
[[nodiscard]] std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path);

}  // namespace qv
