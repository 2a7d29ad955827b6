// The program's own temporary folders: private to the user, never the
// shared /tmp, since agents and helpers leave chats and speech in them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

// The private per-user temporary folder ($XDG_RUNTIME_DIR, else
// ~/.cache/quorvane): owned by the user and closed to everyone else.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_folder();
// The neutral folder that every chat agent works in.
[[nodiscard]] std::expected<std::filesystem::path, std::string> chat_work_folder();

inline constexpr std::string_view kHomeFolderUnknownText = "The home folder is not known";

}  // namespace qv
